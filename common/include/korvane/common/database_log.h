#pragma once
// The database log: one row per check result of the service, drive, host,
// process, ODBC, file, web-site and script checks, in table Log of the SQLite
// database "Log/log.db" of the installation folder. The installation creates
// the database from its empty template "Log/log_template.db"; the writer
// never creates or alters it.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

// The table of the database log; every column holds text.
inline constexpr std::string_view kLogTableSchema =
    "CREATE TABLE Log (Host TEXT, Ressource TEXT, CheckTime TEXT, CheckStatus TEXT, CheckType TEXT)";

// How long a row waits for a database that another writer holds locked.
inline constexpr std::chrono::milliseconds kDatabaseBusyWait{5000};

// GetAppDir() + "Log/log.db". Raises RegistryError as GetAppDir does.
std::string GetLogDatabaseFileName();

// EnableDBLogging of section General of "Korvane.ini"; True when missing.
// Read afresh at every call.
bool IsDatabaseLoggingEnabled();

// Inserts one row (Host, Ressource, CheckTime, CheckStatus, CheckType) into
// table Log when database logging is enabled; the values are bound to the
// statement, never joined into it. Waits up to BusyWait for a locked
// database. Every failure (no installation folder, missing or corrupt
// database, missing table, a lock held too long) is swallowed and the row is
// dropped; nothing is created. True when the row was written.
// `loggingEnabled`: the setting as the caller read it (the engine: once per
// pass); empty reads it now.
bool WriteCheckToDatabase(std::string_view host, std::string_view resource, std::string_view checkTime,
                          std::string_view checkStatus, std::string_view checkType,
                          std::chrono::milliseconds busyWait = kDatabaseBusyWait,
                          std::optional<bool> loggingEnabled = std::nullopt);

// Rows that a locked database keeps waiting are held in memory up to this
// many; beyond it the oldest are given up.
inline constexpr std::size_t kMaxHeldDatabaseRows = 100000;

// How long after a try that found the database locked the held rows are tried
// again when grouping has been turned off meanwhile (with it on: the grouping
// delay).
inline constexpr std::chrono::milliseconds kHeldRowsRetryDelay{1000};

// The grouped writer inserts a group's rows by blocks of this many in one
// statement (each run of a statement costs more than a row); the rest one
// by one.
inline constexpr std::size_t kDatabaseRowsPerInsert = 32;

// Turns row grouping on for this process (delay > 0) or off (0). With it on,
// WriteCheckToDatabase only queues its row (True when queued) and one
// writer thread inserts the queued rows in one transaction at most `delay`
// after the first of them. A database that is locked or busy (another
// connection's transaction, a backup) delays rows, never loses them: the
// group is kept and written with the next one, oldest first, and the text
// log says once that rows are held back and once when they got through.
// Beyond `maxHeldRows` waiting rows the oldest are given up, and the text log
// names how many. Rows of a transaction that fails for another reason (no
// database, no table, a corrupt file) are given up with one line in the text
// log until rows are written again.
void SetDatabaseRowGrouping(std::chrono::milliseconds delay, std::size_t maxHeldRows = kMaxHeldDatabaseRows);

// Inserts the queued rows now, trying for at most the busy wait of the last
// queued row (in all, with a try of the writer thread that is under way).
// The number of rows queued since the previous flush that are not written:
// those still waiting after the try (they stay queued) and those given up;
// 0 when all are written or none waits. Rows given up and not yet named in
// the text log are named there now. Never raises.
std::size_t FlushDatabaseRows();

// Creates an empty database log (the table Log) as FileName. False when the
// file exists already or cannot be made; a half-made file is removed.
bool CreateLogDatabase(const std::string& fileName);

}  // namespace korvane
