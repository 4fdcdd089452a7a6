// The event-log store of our own: one SQLite file, records numbered in the
// order they were written.

#include <fcntl.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>

#include "korvane/platform/clock.h"
#include "korvane/platform/event_log.h"

namespace korvane {

namespace {

// Milliseconds a statement waits for another connection's lock before failing as busy.
constexpr int kBusyWaitMs = 10000;

// AUTOINCREMENT: a number is never given out twice, so a position saved
// before a clear never names a later record.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS records ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " log TEXT NOT NULL COLLATE NOCASE,"
    " type INTEGER NOT NULL,"
    " source TEXT NOT NULL,"
    " event_id INTEGER NOT NULL,"
    " category INTEGER NOT NULL,"
    " user TEXT NOT NULL,"
    " message TEXT NOT NULL,"
    " time_written INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS records_by_log ON records (log, id);";

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;

struct StmtFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// sqlite3_open_v2 can leave the handle null when memory runs out, hence the fixed text.
std::string ErrorOf(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

// Opens the store, making it (owner-only) with its folder when missing.
// Raises EventLogError.
Db Open(const std::string& fileName) {
  // Folder errors land in ec and are not raised; if the folder is missing, the open below then
  // fails and reports it.
  std::error_code ec;
  const auto folder = std::filesystem::path(fileName).parent_path();
  if (!folder.empty()) std::filesystem::create_directories(folder, ec);
  // Made here first, so that SQLite finds it and its journal takes its mode.
  const int fd = ::open(fileName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::close(fd);
  sqlite3* raw = nullptr;
  // No SQLITE_OPEN_CREATE: the file must already exist. NOMUTEX is enough because every call opens
  // its own connection and drops it on return.
  const int rc = sqlite3_open_v2(fileName.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  // Taken into Db before rc is checked, because a failed open can still return a handle that must
  // be closed.
  Db db(raw);
  if (rc != SQLITE_OK) throw EventLogError("the event-log store \"" + fileName + "\" cannot be opened: " + ErrorOf(raw));
  sqlite3_busy_timeout(db.get(), kBusyWaitMs);
  char* message = nullptr;
  // The schema runs on every open; IF NOT EXISTS makes repeats harmless.
  if (sqlite3_exec(db.get(), kSchema, nullptr, nullptr, &message) != SQLITE_OK) {
    const std::string text = message ? message : ErrorOf(db.get());
    sqlite3_free(message);
    throw EventLogError("the event-log store \"" + fileName + "\" cannot be used: " + text);
  }
  return db;
}

Stmt Prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK)
    throw EventLogError("the event-log store cannot be queried: " + ErrorOf(db));
  return Stmt(raw);
}

void BindText(sqlite3_stmt* s, int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, since the view may end before the statement
  // steps.
  sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

std::string ColumnText(sqlite3_stmt* s, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
  // The byte count keeps embedded NULs; a NULL column reads as "".
  return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(s, column))) : std::string();
}

// Binds the log to ?1 and `arg` to ?2 only when the statement has a second parameter. Returns the
// first column of the first row; a NULL value (MAX over no rows) reads as 0, and no row at all
// gives 0.
std::int64_t QueryNumber(sqlite3* db, const char* sql, std::string_view log, std::int64_t arg = 0) {
  Stmt s = Prepare(db, sql);
  BindText(s.get(), 1, log);
  if (sqlite3_bind_parameter_count(s.get()) > 1) sqlite3_bind_int64(s.get(), 2, arg);
  const int rc = sqlite3_step(s.get());
  if (rc == SQLITE_ROW) return sqlite3_column_int64(s.get(), 0);
  if (rc == SQLITE_DONE) return 0;
  throw EventLogError("the event-log store cannot be read: " + ErrorOf(db));
}

// Falls back to the numeric effective uid when it has no passwd entry.
std::string UserName() {
  if (const passwd* pw = ::getpwuid(::geteuid())) return pw->pw_name;
  return std::to_string(::geteuid());
}

// "" is position 0, the start; negative or non-numeric text is refused.
std::optional<std::int64_t> ParsePosition(std::string_view text) {
  if (text.empty()) return 0;
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 0) return std::nullopt;
  return n;
}

}  // namespace

// Nothing is opened here: each call opens the file anew and closes it on return.
BuiltinEventLog::BuiltinEventLog(std::string fileName) : fileName_(std::move(fileName)) {}

std::vector<std::string> BuiltinEventLog::ListLogs() {
  return {std::string(kEventLogApplication), std::string(kEventLogSecurity), std::string(kEventLogSystem)};
}

std::optional<std::string> BuiltinEventLog::EndPosition(std::string_view log) {
  const auto name = FindLog(log);
  if (!name) return std::nullopt;
  try {
    Db db = Open(fileName_);
    const auto last = QueryNumber(db.get(), "SELECT MAX(id) FROM records WHERE log = ?1", *name);
    // MAX(id) over no rows reads as 0, so an empty log gives the empty position.
    return last > 0 ? std::to_string(last) : std::string();
  } catch (const EventLogError&) {
    return std::nullopt;  // the reader reports the log as unreadable
  }
}

EventReadResult BuiltinEventLog::ReadAfter(std::string_view log, std::string_view position, std::size_t limit) {
  EventReadResult result;
  result.nextPosition = std::string(position);
  const auto name = FindLog(log);
  if (!name) {
    result.error = "there is no event log \"" + std::string(log) + "\"";
    return result;
  }
  try {
    Db db = Open(fileName_);
    auto after = ParsePosition(position);
    // E.g. position "42" whose record was cleared: the COUNT is 0, so it is lost. sqlite_sequence
    // keeps the highest id ever handed out.
    if (after && *after > 0) {
      result.positionLost =
          QueryNumber(db.get(), "SELECT COUNT(*) FROM records WHERE log = ?1 AND id = ?2", *name, *after) == 0;
      // A position beyond every number ever given out belongs to another
      // store (the file was made anew): read this one from its start.
      const auto highest = QueryNumber(db.get(), "SELECT COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'records'), 0) WHERE ?1 IS NOT NULL", *name);
      // The ?1 clause only gives the statement the parameter QueryNumber always binds. E.g.
      // highest 100 and position 150: read from the start. A lost position of 30 still reads only
      // ids above 30.
      if (result.positionLost && *after > highest) after = 0;
    }
    // Text that is not a position is lost too, and reading restarts at the start.
    if (!after) {
      result.positionLost = true;
      after = 0;
    }
    Stmt s = Prepare(db.get(),
                     "SELECT id, type, source, event_id, category, user, message, time_written FROM records"
                     " WHERE log = ?1 AND id > ?2 ORDER BY id LIMIT ?3");
    BindText(s.get(), 1, *name);
    sqlite3_bind_int64(s.get(), 2, *after);
    // LIMIT is bound as a signed 64-bit value, so a larger limit is clamped.
    sqlite3_bind_int64(s.get(), 3, static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX)));
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
      EventRecord r;
      r.log = *name;
      r.position = std::to_string(sqlite3_column_int64(s.get(), 0));
      // Columns are cast back to the widths Append stored them from.
      r.type = static_cast<EventRecordType>(sqlite3_column_int(s.get(), 1));
      r.source = ColumnText(s.get(), 2);
      r.eventId = static_cast<std::uint32_t>(sqlite3_column_int64(s.get(), 3));
      r.category = static_cast<std::uint16_t>(sqlite3_column_int(s.get(), 4));
      r.user = ColumnText(s.get(), 5);
      r.message = ColumnText(s.get(), 6);
      r.timeWritten = sqlite3_column_int64(s.get(), 7);
      result.nextPosition = r.position;
      result.records.push_back(std::move(r));
    }
    // The loop also stops on an error code; only SQLITE_DONE means every row was read.
    if (rc != SQLITE_DONE) throw EventLogError("the event-log store cannot be read: " + ErrorOf(db.get()));
    result.ok = true;
  } catch (const EventLogError& e) {
    // On any failure no records are returned and the position is unchanged, so the caller can
    // retry from the same point.
    result.records.clear();
    result.nextPosition = std::string(position);
    result.error = e.what();
  }
  return result;
}

std::optional<std::uint64_t> BuiltinEventLog::CountRecords(std::string_view log) {
  const auto name = FindLog(log);
  if (!name) return std::nullopt;
  try {
    Db db = Open(fileName_);
    return static_cast<std::uint64_t>(QueryNumber(db.get(), "SELECT COUNT(*) FROM records WHERE log = ?1", *name));
  } catch (const EventLogError&) {
    return std::nullopt;
  }
}

// The user recorded is this process's effective user, and the time is in whole seconds.
void BuiltinEventLog::Append(std::string_view log, const NewEventRecord& record) {
  const auto name = FindLog(log);
  if (!name) throw EventLogError("there is no event log \"" + std::string(log) + "\"");
  Db db = Open(fileName_);
  Stmt s = Prepare(db.get(),
                   "INSERT INTO records (log, type, source, event_id, category, user, message, time_written)"
                   " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  BindText(s.get(), 1, *name);
  sqlite3_bind_int(s.get(), 2, static_cast<int>(record.type));
  BindText(s.get(), 3, record.source);
  sqlite3_bind_int64(s.get(), 4, record.eventId);
  sqlite3_bind_int(s.get(), 5, record.category);
  BindText(s.get(), 6, UserName());
  BindText(s.get(), 7, record.message);
  sqlite3_bind_int64(s.get(), 8,
                     std::chrono::duration_cast<std::chrono::seconds>(CurrentClock().Now().time_since_epoch()).count());
  if (sqlite3_step(s.get()) != SQLITE_DONE)
    throw EventLogError("the event log \"" + *name + "\" cannot be written in \"" + fileName_ + "\": " + ErrorOf(db.get()));
}

// Deleting rows leaves sqlite_sequence as it was, so later ids keep climbing past every cleared
// one.
void BuiltinEventLog::ClearLog(std::string_view log) {
  const auto name = FindLog(log);
  if (!name) throw EventLogError("there is no event log \"" + std::string(log) + "\"");
  Db db = Open(fileName_);
  Stmt s = Prepare(db.get(), "DELETE FROM records WHERE log = ?1");
  BindText(s.get(), 1, *name);
  if (sqlite3_step(s.get()) != SQLITE_DONE)
    throw EventLogError("the event log \"" + *name + "\" cannot be cleared: " + ErrorOf(db.get()));
}

}  // namespace korvane
