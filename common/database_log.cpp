#include "korvane/common/database_log.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "korvane/common/file_utils.h"
#include "korvane/common/paths.h"
#include "korvane/common/settings_keys.h"
#include "korvane/common/text_log.h"
#include "korvane/platform/ini_file.h"

namespace korvane {

namespace {

struct CloseDatabase {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct FinalizeStatement {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Database = std::unique_ptr<sqlite3, CloseDatabase>;
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

Database Open(const std::string& fileName, int flags) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(fileName.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  Database db(raw);
  if (rc != SQLITE_OK) return Database();
  // The extended codes tell a failed write (a full disk) from a failed read.
  sqlite3_extended_result_codes(raw, 1);
  return db;
}

constexpr char kInsert[] =
    "INSERT INTO Log (Host, Ressource, CheckTime, CheckStatus, CheckType) VALUES (?1, ?2, ?3, ?4, ?5)";

constexpr int kColumns = 5;

// A row's five values in one block: their lengths (7 bits a byte, the high
// bit telling that more follow), then the values one after the other. A
// large installation queues a row per check, and the writer keeps the room
// of the largest group twice (its waiting rows and the spare): five strings
// would take 160 bytes of that room a row, and a block of their own for
// every value longer than 15 characters (a host's resource, the time); this
// is 8 bytes of room and one block of some 60 bytes. An empty Row holds
// nothing (a row given up).
class Row {
 public:
  Row() = default;
  Row(std::string_view host, std::string_view resource, std::string_view checkTime, std::string_view checkStatus,
      std::string_view checkType) {
    const std::string_view values[kColumns] = {host, resource, checkTime, checkStatus, checkType};
    std::size_t bytes = 0;
    for (const std::string_view v : values) bytes += LengthBytes(v.size()) + v.size();
    block_ = std::make_unique_for_overwrite<char[]>(bytes);
    char* out = block_.get();
    for (const std::string_view v : values)
      for (std::size_t n = v.size();; n >>= 7) {
        *out++ = static_cast<char>((n & 0x7f) | (n > 0x7f ? 0x80 : 0));
        if (n <= 0x7f) break;
      }
    for (const std::string_view v : values) out = std::copy(v.begin(), v.end(), out);
  }
  // The values, in the order of the columns.
  void Values(std::string_view (&values)[kColumns]) const {
    for (std::string_view& v : values) v = {};
    if (!block_) return;
    const char* in = block_.get();
    std::size_t lengths[kColumns] = {};
    for (std::size_t& n : lengths)
      for (int shift = 0;; shift += 7) {
        const auto byte = static_cast<unsigned char>(*in++);
        n |= static_cast<std::size_t>(byte & 0x7f) << shift;
        if (!(byte & 0x80)) break;
      }
    for (int i = 0; i < kColumns; ++i) {
      values[i] = std::string_view(in, lengths[i]);
      in += lengths[i];
    }
  }

 private:
  static std::size_t LengthBytes(std::size_t n) {
    std::size_t bytes = 1;
    while (n >>= 7) ++bytes;
    return bytes;
  }
  std::unique_ptr<char[]> block_;
};

// A database that another connection holds (a transaction, a backup) is
// worth waiting for; any other failure will not go away by itself.
bool IsBusy(int rc) {
  const int primary = rc & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// A disk that has no room now may have some later: SQLite says so as
// SQLITE_FULL (ENOSPC), or as an I/O error of a write or a sync (a quota, a
// file system that finds out late).
bool IsOutOfRoom(int rc) {
  switch (rc) {
    case SQLITE_FULL:
    case SQLITE_IOERR_WRITE:
    case SQLITE_IOERR_FSYNC:
    case SQLITE_IOERR_DIR_FSYNC:
    case SQLITE_IOERR_TRUNCATE:
      return true;
    default:
      return false;
  }
}

enum class WriteOutcome { kWritten, kBusy, kFull, kFailed };

struct WriteResult {
  WriteOutcome outcome = WriteOutcome::kFailed;
  std::string reason;  // the file and SQLite's message when not written
};

// The insert of kDatabaseRowsPerInsert rows in one statement: each statement
// run costs more than a row, so a group goes in by such blocks.
std::string BlockInsert() {
  std::string sql = "INSERT INTO Log (Host, Ressource, CheckTime, CheckStatus, CheckType) VALUES ";
  for (std::size_t i = 0; i < kDatabaseRowsPerInsert; ++i) sql += i ? ",(?,?,?,?,?)" : "(?,?,?,?,?)";
  return sql;
}

// Binds Row to the parameters First .. First + 4 of Stmt.
int BindRow(sqlite3_stmt* stmt, int first, const Row& row) {
  std::string_view values[kColumns];
  row.Values(values);
  int rc = SQLITE_OK;
  for (int i = 0; i < kColumns && rc == SQLITE_OK; ++i)
    rc = sqlite3_bind_text(stmt, first + i, values[i].data(), static_cast<int>(values[i].size()), SQLITE_STATIC);
  return rc;
}

// Runs Stmt once; SQLITE_OK, else the code of the failure. Stmt is left
// reset, so it holds no lock afterwards.
int RunOnce(sqlite3_stmt* stmt, int bound) {
  const int rc = bound == SQLITE_OK ? sqlite3_step(stmt) : bound;
  sqlite3_reset(stmt);
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// Inserts Rows, in their order, with the prepared insert of one row One and,
// when given, that of a block of rows Block; SQLITE_OK, else the code of the
// first failure.
int InsertRows(sqlite3_stmt* one, sqlite3_stmt* block, const std::vector<Row>& rows) {
  std::size_t next = 0;
  for (; block && next + kDatabaseRowsPerInsert <= rows.size(); next += kDatabaseRowsPerInsert) {
    int rc = SQLITE_OK;
    for (std::size_t k = 0; k < kDatabaseRowsPerInsert && rc == SQLITE_OK; ++k)
      rc = BindRow(block, static_cast<int>(k) * kColumns + 1, rows[next + k]);
    if ((rc = RunOnce(block, rc)) != SQLITE_OK) return rc;
  }
  for (; next < rows.size(); ++next)
    if (const int rc = RunOnce(one, BindRow(one, 1, rows[next])); rc != SQLITE_OK) return rc;
  return SQLITE_OK;
}

// The grouped writer's connection, kept from one group to the next: opening
// the database, reading its schema and preparing the insert cost more than
// writing a pass's rows. Its rule: it stands for the file that had the name
// when it was opened, so it is opened anew when the name changes (another
// installation) or names another file now (the window's reset puts a new
// database in place of the old), and after any try that failed for another
// reason than a lock. Used by one try at a time (the Writer's busy_).
class KeptConnection {
 public:
  // The open database named FileName, or nullptr when it cannot be opened.
  sqlite3* For(const std::string& fileName) {
    struct stat st{};
    if (::stat(fileName.c_str(), &st) != 0) {
      Close();
      return nullptr;
    }
    if (db_ && fileName == name_ && st.st_dev == dev_ && st.st_ino == ino_) return db_.get();
    Close();
    db_ = Open(fileName, SQLITE_OPEN_READWRITE);
    if (!db_) return nullptr;
    name_ = fileName;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    return db_.get();
  }
  // Its prepared inserts of a row and of a block of rows; nullptr until
  // Keep gives them.
  sqlite3_stmt* Insert() const { return insert_.get(); }
  sqlite3_stmt* BlockInsert() const { return block_.get(); }
  void Keep(Statement insert, Statement block) {
    insert_ = std::move(insert);
    block_ = std::move(block);
  }
  void Close() {
    insert_.reset();
    block_.reset();
    db_.reset();
    name_.clear();
  }

 private:
  Database db_;
  Statement insert_;  // finalized before db_ closes
  Statement block_;   // likewise
  std::string name_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// Writes Rows in one transaction, all of them or none (a COMMIT that fails,
// for a full disk too, is rolled back), through Kept when given (else a
// connection of its own for this call). Raises RegistryError as
// GetLogDatabaseFileName does.
WriteResult WriteRows(const std::vector<Row>& rows, std::chrono::milliseconds busyWait,
                      KeptConnection* kept = nullptr) {
  const std::string fileName = GetLogDatabaseFileName();
  // Opened for writing only: a missing database is never created.
  Database own;
  Statement ownInsert, ownBlock;
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* block = nullptr;
  if (kept) {
    db = kept->For(fileName);
    insert = kept->Insert();
    block = kept->BlockInsert();
  } else {
    own = Open(fileName, SQLITE_OPEN_READWRITE);
    db = own.get();
  }
  if (!db) return {WriteOutcome::kFailed, fileName + ": the database cannot be opened"};
  sqlite3_busy_timeout(db, static_cast<int>(std::max<std::int64_t>(busyWait.count(), 0)));
  const auto failed = [&](int rc) {
    const WriteOutcome outcome =
        IsBusy(rc) ? WriteOutcome::kBusy : IsOutOfRoom(rc) ? WriteOutcome::kFull : WriteOutcome::kFailed;
    return WriteResult{outcome, fileName + ": " + sqlite3_errmsg(db)};
  };
  if (!insert) {
    // The block's insert only where blocks come: the grouped writer's.
    const auto prepare = [db](const std::string& sql, Statement& into) {
      sqlite3_stmt* raw = nullptr;
      const int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr);
      into.reset(raw);
      return rc;
    };
    int rc = prepare(kInsert, ownInsert);
    if (rc == SQLITE_OK && kept) rc = prepare(BlockInsert(), ownBlock);
    if (rc != SQLITE_OK) {
      const WriteResult result = failed(rc);
      if (kept && result.outcome != WriteOutcome::kBusy) kept->Close();
      return result;
    }
    insert = ownInsert.get();
    block = ownBlock.get();
    if (kept) kept->Keep(std::move(ownInsert), std::move(ownBlock));
  }
  WriteResult result{WriteOutcome::kWritten, {}};
  if (rows.size() == 1) {
    const int rc = InsertRows(insert, block, rows);
    if (rc != SQLITE_OK) result = failed(rc);
  } else {
    int rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) {
      rc = InsertRows(insert, block, rows);
      // A COMMIT that finds readers still busy leaves the transaction open:
      // it is rolled back, so the rows tried again later are never stored
      // twice.
      if (rc == SQLITE_OK) rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
      if (rc != SQLITE_OK) {
        result = failed(rc);
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      }
    } else {
      result = failed(rc);
    }
  }
  if (kept) {
    // A file that failed for another reason than a lock is looked at afresh
    // (after a failed write SQLite may have left the connection unable to
    // go on). Between groups the kept connection holds no more memory than a
    // new one would: the pages it read go, the next group reads the few it
    // needs.
    if (result.outcome == WriteOutcome::kFull || result.outcome == WriteOutcome::kFailed)
      kept->Close();
    else
      sqlite3_db_release_memory(db);
  }
  return result;
}

struct LogEntry {
  std::string message, detail;
};

// A text log that cannot be written must not keep rows from the database:
// its line goes to standard error instead.
void LogNoThrow(const LogEntry& entry) { WriteLogLineOrStderr(entry.message, entry.detail); }

}  // namespace

// The rows waiting for the grouped writer's next transaction, with those a
// locked database or a full disk held back ahead of them.
class DatabaseRowQueue::Writer {
 public:
  Writer(std::chrono::milliseconds delay, std::size_t maxHeldRows)
      : delay_(delay), maxHeld_(std::max<std::size_t>(maxHeldRows, 1)) {
    thread_ = std::thread([this] { Loop(); });
  }
  ~Writer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    idle_.notify_all();
    thread_.join();
    std::unique_lock lock(mutex_);
    WriteTaken(lock, busyWait_);
    std::vector<LogEntry> entries;
    if (givenUp_ > 0) entries.push_back(GivenUpEntry());
    if (const std::size_t held = Held())
      entries.push_back(
          {"Database rows given up", std::to_string(held) + " rows still held back when the writer ended"});
    lock.unlock();
    for (const LogEntry& entry : entries) LogNoThrow(entry);
  }
  void Add(Row row, std::chrono::milliseconds busyWait) {
    std::lock_guard lock(mutex_);
    const bool first = rows_.size() == head_;
    if (first) due_ = std::chrono::steady_clock::now() + delay_;
    rows_.push_back(std::move(row));
    busyWait_ = busyWait;
    GiveUpBeyondBound();
    // The writer waits for the first row of a group only; waking it for
    // every row would cost a switch per check.
    if (first) wake_.notify_all();
  }
  std::size_t Flush(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // Rows given up before this flush are not its failure (a stop that saves
    // everything it finds waiting has lost nothing).
    const std::size_t lostBefore = lost_;
    for (;;) {
      // A try of the writer under way ends within its own busy wait; what is
      // left of the bound after it goes to our tries.
      idle_.wait(lock, [this] { return !busy_; });
      const auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     deadline - std::chrono::steady_clock::now()),
                                 std::chrono::milliseconds(0));
      WriteTaken(lock, left);
      // A lock is waited out inside the try (SQLite's busy wait); a full
      // disk answers at once, so it is asked again until the bound.
      if (Held() == 0 || lastOutcome_ != WriteOutcome::kFull) break;
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      idle_.wait_until(lock, std::min(deadline, now + kHeldRowsFlushRetry));
    }
    const std::size_t notWritten = Held() + (lost_ - lostBefore);
    // The process may end with the database still locked or the disk full:
    // rows given up are named now, not only once the rows get through.
    if (givenUp_ > 0) {
      const LogEntry entry = GivenUpEntry();
      lock.unlock();
      LogNoThrow(entry);
    }
    return notWritten;
  }

 private:
  // Rows kept: those of the try under way that are not given up, and those
  // waiting behind them.
  std::size_t Held() const { return inFlight_ - inFlightGivenUp_ + rows_.size() - head_; }

  // The oldest rows beyond the bound are given up. While a try is under way
  // its rows are the oldest: they are given up only should the try fail.
  void GiveUpBeyondBound() {
    while (Held() > maxHeld_) {
      if (inFlightGivenUp_ < inFlight_) {
        ++inFlightGivenUp_;
      } else {
        rows_[head_++] = Row{};  // its room stays until the next try; its text goes now
        ++givenUp_;
        ++lost_;
      }
    }
  }

  LogEntry GivenUpEntry() {
    LogEntry entry{"Database rows given up", std::to_string(givenUp_) + " rows, the oldest: more than " +
                                                 std::to_string(maxHeld_) + " rows waited for the database"};
    givenUp_ = 0;
    return entry;
  }

  // Takes the waiting rows and writes them with the mutex released; what the
  // text log must say is written before the writer counts as idle again, so a
  // flush returns after it.
  void WriteTaken(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds busyWait) {
    if (rows_.size() == head_) return;
    rows_.erase(rows_.begin(), rows_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
    std::vector<Row> rows;
    rows.swap(rows_);
    // The next group goes into the room the last one left, not into a
    // vector grown anew row by row.
    rows_.swap(spare_);
    inFlight_ = rows.size();
    inFlightGivenUp_ = 0;
    busy_ = true;
    lock.unlock();
    WriteResult result;
    try {
      result = WriteRows(rows, busyWait, &connection_);
    } catch (const std::exception& e) {
      result = {WriteOutcome::kFailed, e.what()};
    } catch (...) {
      result = {WriteOutcome::kFailed, "unknown error"};
    }
    lock.lock();
    lastOutcome_ = result.outcome;
    std::vector<LogEntry> entries = Settle(rows, result);
    inFlight_ = 0;
    inFlightGivenUp_ = 0;
    rows.clear();
    if (rows.capacity() > spare_.capacity()) spare_.swap(rows);
    if (!entries.empty()) {
      lock.unlock();
      for (const LogEntry& entry : entries) LogNoThrow(entry);
      lock.lock();
    }
    busy_ = false;
    idle_.notify_all();
  }

  // Accounts for the try of Rows; the lines the text log gets for it.
  std::vector<LogEntry> Settle(std::vector<Row>& rows, const WriteResult& result) {
    std::vector<LogEntry> entries;
    switch (result.outcome) {
      case WriteOutcome::kWritten:
        // The oldest rows of this try that the bound marked got through after
        // all; those it took from the waiting ones are named now.
        if (givenUp_ > 0) entries.push_back(GivenUpEntry());
        if (heldBack_) entries.push_back({"Held-back database rows written", {}});
        heldBack_ = false;
        failedLogged_ = false;
        break;
      case WriteOutcome::kBusy:
      case WriteOutcome::kFull: {
        const auto givenUp = static_cast<std::ptrdiff_t>(inFlightGivenUp_);
        rows.erase(rows.begin(), rows.begin() + givenUp);
        givenUp_ += inFlightGivenUp_;
        lost_ += inFlightGivenUp_;
        // Held rows go ahead of those queued meanwhile, so the table keeps
        // the order of the checks.
        rows.insert(rows.end(), std::make_move_iterator(rows_.begin() + static_cast<std::ptrdiff_t>(head_)),
                    std::make_move_iterator(rows_.end()));
        rows_.clear();
        head_ = 0;
        rows_.swap(rows);
        due_ = std::chrono::steady_clock::now() + (delay_.count() > 0 ? delay_ : kHeldRowsRetryDelay);
        if (!heldBack_) {
          heldBack_ = true;
          entries.push_back({result.outcome == WriteOutcome::kBusy
                                 ? "Database rows held back, the database is busy; tried again shortly"
                                 : "Database rows held back, the disk is full; tried again shortly",
                             result.reason});
        }
        break;
      }
      case WriteOutcome::kFailed:
        lost_ += rows.size();
        if (!failedLogged_) {
          failedLogged_ = true;
          entries.push_back({"Database rows given up", std::to_string(rows.size()) + " rows: " + result.reason});
        }
        break;
    }
    return entries;
  }

  void Loop() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      if (busy_) {
        idle_.wait(lock);  // a flush is writing: one try at a time keeps the rows in order
      } else if (rows_.size() == head_) {
        wake_.wait(lock);
      } else if (std::chrono::steady_clock::now() < due_) {
        wake_.wait_until(lock, due_);
      } else {
        WriteTaken(lock, busyWait_);
      }
    }
  }

  const std::chrono::milliseconds delay_;
  const std::size_t maxHeld_;
  // Guards every member below it but connection_ and thread_; never held
  // while rows are written or a text-log line is.
  std::mutex mutex_;
  std::condition_variable wake_, idle_;
  // Waiting rows, oldest first, from head_ on; the bound gives up rows by
  // moving head_.
  std::vector<Row> rows_;
  std::size_t head_ = 0;
  std::chrono::steady_clock::time_point due_;
  std::vector<Row> spare_;  // emptied, with its room kept
  KeptConnection connection_;  // no lock: only the one try under way (busy_) uses it
  std::chrono::milliseconds busyWait_{kDatabaseBusyWait};
  std::size_t inFlight_ = 0;         // rows of the try under way
  std::size_t inFlightGivenUp_ = 0;  // the oldest of them, given up should the try fail
  std::size_t givenUp_ = 0;          // by the bound, not yet named in the text log
  std::size_t lost_ = 0;             // given up for any reason, ever (a flush counts its own)
  WriteOutcome lastOutcome_ = WriteOutcome::kWritten;
  bool heldBack_ = false;            // the text log said rows are held back
  bool failedLogged_ = false;        // the text log named a failure other than a lock or a full disk
  bool stopping_ = false;
  bool busy_ = false;
  std::thread thread_;  // last: it starts once everything above is made; set once, joined by the destructor
};

DatabaseRowQueue::DatabaseRowQueue(std::chrono::milliseconds delay, std::size_t maxHeldRows)
    : writer_(std::make_unique<Writer>(delay, maxHeldRows)) {}

DatabaseRowQueue::~DatabaseRowQueue() = default;

void DatabaseRowQueue::Add(std::string_view host, std::string_view resource, std::string_view checkTime,
                           std::string_view checkStatus, std::string_view checkType,
                           std::chrono::milliseconds busyWait) {
  try {
    writer_->Add(Row(host, resource, checkTime, checkStatus, checkType), busyWait);
  } catch (...) {
    // Only memory can run out here; the row is dropped, the check goes on.
  }
}

std::size_t DatabaseRowQueue::Flush(std::chrono::milliseconds bound) { return writer_->Flush(bound); }

std::string GetLogDatabaseFileName() { return GetAppDir() + "Log/log.db"; }

bool IsDatabaseLoggingEnabled() {
  return ReadSettingFlag(IniFile(GetIniFileName()), settings::kEnableDBLogging);
}

bool WriteCheckToDatabase(std::string_view host, std::string_view resource, std::string_view checkTime,
                          std::string_view checkStatus, std::string_view checkType,
                          std::chrono::milliseconds busyWait, std::optional<bool> loggingEnabled,
                          DatabaseRowQueue* queue) {
  try {
    if (!(loggingEnabled ? *loggingEnabled : IsDatabaseLoggingEnabled())) return false;
    if (queue) {
      queue->Add(host, resource, checkTime, checkStatus, checkType, busyWait);
      return true;
    }
    std::vector<Row> rows;
    rows.emplace_back(host, resource, checkTime, checkStatus, checkType);
    return WriteRows(rows, busyWait).outcome == WriteOutcome::kWritten;
  } catch (...) {
    return false;
  }
}

bool CreateLogDatabase(const std::string& fileName) {
  if (::access(fileName.c_str(), F_OK) == 0) return false;
  bool ok = false;
  {
    Database db = Open(fileName, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ok = db && sqlite3_exec(db.get(), std::string(kLogTableSchema).c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  if (!ok) ::unlink(fileName.c_str());
  return ok;
}

}  // namespace korvane
