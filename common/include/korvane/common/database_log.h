#pragma once
// The database log: one row per check result of the service, drive, host,
// process, ODBC, file, web-site and script checks, in table Log of the SQLite
// database "Log/log.db" of the installation folder. The installation creates
// the database from its empty template "Log/log_template.db"; the writer
// never creates or alters it.

#include <chrono>
#include <cstddef>
#include <memory>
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

class DatabaseRowQueue;

// Inserts one row (Host, Ressource, CheckTime, CheckStatus, CheckType) into
// table Log when database logging is enabled; the values are bound to the
// statement, never joined into it. With `queue` the row only joins it (True
// when queued) and the queue's writer puts it in. Without, the row is
// written now, waiting up to `busyWait` for a locked database; every failure
// (no installation folder, missing or corrupt database, missing table, a
// lock held too long, a full disk) is swallowed and the row is dropped;
// nothing is created. True when the row was written.
// `loggingEnabled`: the setting as the caller read it (the engine: once per
// pass); empty reads it now. Never raises.
bool WriteCheckToDatabase(std::string_view host, std::string_view resource, std::string_view checkTime,
                          std::string_view checkStatus, std::string_view checkType,
                          std::chrono::milliseconds busyWait = kDatabaseBusyWait,
                          std::optional<bool> loggingEnabled = std::nullopt, DatabaseRowQueue* queue = nullptr);

// How long after a try that found the database locked or its disk full the
// held rows are tried again when the queue's delay is 0 (else: its delay).
inline constexpr std::chrono::milliseconds kHeldRowsRetryDelay{1000};

// While a flush waits for a full disk to take the held rows, it tries again
// this often (a full disk answers at once; a lock is waited out by SQLite).
inline constexpr std::chrono::milliseconds kHeldRowsFlushRetry{100};

// The grouped writer inserts a group's rows by blocks of this many in one
// statement (each run of a statement costs more than a row); the rest one
// by one.
inline constexpr std::size_t kDatabaseRowsPerInsert = 32;

// Rows grouped for the database log: Add only queues a row, and one writer
// thread of the queue inserts the queued rows in one transaction at most
// `delay` after the first of them. The owner (the engine) holds the queue;
// two queues share nothing but the database file.
//
// A write that cannot happen for now delays rows, never loses them: a
// database locked or busy (another connection's transaction, a backup) and a
// full disk (SQLITE_FULL, or an I/O error of a write or a sync) keep the
// group, which is written with the next one, oldest first; the text log says
// once that rows are held back and once when they got through. Beyond
// `maxHeldRows` waiting rows the oldest are given up, and the text log names
// how many, once. Rows of a transaction that fails for another reason (no
// database, no table, a corrupt file) are given up with one line in the text
// log until rows are written again. A line the text log cannot take (its own
// disk full) goes to standard error (WriteLogLineOrStderr).
class DatabaseRowQueue {
 public:
  // Starts the writer thread. Raises std::system_error when it cannot start.
  DatabaseRowQueue(std::chrono::milliseconds delay, std::size_t maxHeldRows);
  // Gives the waiting rows one more try (the busy wait of the last row),
  // names what is still held as given up, and ends the writer thread.
  ~DatabaseRowQueue();
  DatabaseRowQueue(const DatabaseRowQueue&) = delete;
  DatabaseRowQueue& operator=(const DatabaseRowQueue&) = delete;

  // Queues one row; a try of it waits up to `busyWait` for a locked
  // database. Never raises (a row that cannot be queued is dropped).
  void Add(std::string_view host, std::string_view resource, std::string_view checkTime,
           std::string_view checkStatus, std::string_view checkType, std::chrono::milliseconds busyWait);

  // Inserts the queued rows now, trying again while the database is locked
  // or its disk full, for at most `bound` in all (with a try of the writer
  // thread that is under way). The number of rows this flush failed to
  // save: those still held after the bound (they stay queued) and those
  // given up while it ran; 0 when all are written or none waits. Rows given
  // up before it began are not counted again: they were the text log's to
  // name, and those it has not named yet are named there now. Never raises.
  std::size_t Flush(std::chrono::milliseconds bound);

 private:
  class Writer;
  std::unique_ptr<Writer> writer_;
};

// Creates an empty database log (the table Log) as FileName. False when the
// file exists already or cannot be made; a half-made file is removed.
bool CreateLogDatabase(const std::string& fileName);

}  // namespace korvane
