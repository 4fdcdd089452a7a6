#include "korvane/common/database_log.h"

#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "korvane/common/file_utils.h"
#include "korvane/common/paths.h"
#include "korvane/common/settings_keys.h"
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
  return db;
}

constexpr char kInsert[] =
    "INSERT INTO Log (Host, Ressource, CheckTime, CheckStatus, CheckType) VALUES (?1, ?2, ?3, ?4, ?5)";

struct Row {
  std::string values[5];
};

// Inserts Rows into the open database Db; False at the first failure.
bool InsertRows(sqlite3* db, const std::vector<Row>& rows) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, kInsert, -1, &raw, nullptr) != SQLITE_OK) return false;
  Statement stmt(raw);
  for (const Row& row : rows) {
    for (int i = 0; i < 5; ++i)
      if (sqlite3_bind_text(stmt.get(), i + 1, row.values[i].c_str(), static_cast<int>(row.values[i].size()),
                            SQLITE_STATIC) != SQLITE_OK)
        return false;
    if (sqlite3_step(stmt.get()) != SQLITE_DONE) return false;
    sqlite3_reset(stmt.get());
  }
  return true;
}

// Writes Rows in one transaction: all of them or none.
bool WriteRows(const std::vector<Row>& rows, std::chrono::milliseconds busyWait) {
  // Opened for writing only: a missing database is never created.
  Database db = Open(GetLogDatabaseFileName(), SQLITE_OPEN_READWRITE);
  if (!db) return false;
  sqlite3_busy_timeout(db.get(), static_cast<int>(busyWait.count()));
  if (rows.size() == 1) return InsertRows(db.get(), rows);
  if (sqlite3_exec(db.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
  if (!InsertRows(db.get(), rows)) {
    sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
  }
  return sqlite3_exec(db.get(), "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
}

// The rows waiting for the grouped writer's next transaction.
class RowQueue {
 public:
  void SetDelay(std::chrono::milliseconds delay) { delayMs_ = delay.count(); }
  // Read with every row: no lock.
  std::chrono::milliseconds Delay() const {
    return std::chrono::milliseconds(delayMs_.load(std::memory_order_relaxed));
  }
  void Add(Row row, std::chrono::milliseconds busyWait) {
    std::lock_guard lock(mutex_);
    const bool first = rows_.empty();
    if (first) due_ = std::chrono::steady_clock::now() + Delay();
    rows_.push_back(std::move(row));
    busyWait_ = busyWait;
    if (!started_) {
      started_ = true;
      std::thread([this] { Loop(); }).detach();
    }
    // The writer waits for the first row of a group only; waking it for
    // every row would cost a switch per check.
    if (first) wake_.notify_all();
  }
  bool Flush() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return !busy_; });
    return WriteTaken(lock);
  }

 private:
  // Takes the waiting rows and writes them with the mutex released.
  bool WriteTaken(std::unique_lock<std::mutex>& lock) {
    if (rows_.empty()) return true;
    std::vector<Row> rows;
    rows.swap(rows_);
    // The next group goes into the room the last one left, not into a
    // vector grown anew row by row.
    rows_.swap(spare_);
    const auto busyWait = busyWait_;
    busy_ = true;
    lock.unlock();
    bool ok = false;
    try {
      ok = WriteRows(rows, busyWait);
    } catch (...) {
      ok = false;  // rows that cannot be written are dropped, as single rows are
    }
    rows.clear();
    lock.lock();
    if (rows.capacity() > spare_.capacity()) spare_.swap(rows);
    busy_ = false;
    idle_.notify_all();
    return ok;
  }
  void Loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (rows_.empty()) {
        wake_.wait(lock);
      } else if (std::chrono::steady_clock::now() < due_) {
        wake_.wait_until(lock, due_);
      } else {
        WriteTaken(lock);
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, idle_;
  std::vector<Row> rows_;
  std::chrono::steady_clock::time_point due_;
  std::vector<Row> spare_;  // emptied, with its room kept
  std::atomic<std::int64_t> delayMs_{0};
  std::chrono::milliseconds busyWait_{kDatabaseBusyWait};
  bool started_ = false;
  bool busy_ = false;
};

RowQueue& TheRowQueue() {
  static RowQueue* queue = new RowQueue();  // lives for the whole process, as its thread does
  return *queue;
}

}  // namespace

void SetDatabaseRowGrouping(std::chrono::milliseconds delay) { TheRowQueue().SetDelay(delay); }

bool FlushDatabaseRows() { return TheRowQueue().Flush(); }

std::string GetLogDatabaseFileName() { return GetAppDir() + "Log/log.db"; }

bool IsDatabaseLoggingEnabled() {
  return ReadSettingFlag(IniFile(GetIniFileName()), settings::kEnableDBLogging);
}

bool WriteCheckToDatabase(std::string_view host, std::string_view resource, std::string_view checkTime,
                          std::string_view checkStatus, std::string_view checkType,
                          std::chrono::milliseconds busyWait, std::optional<bool> loggingEnabled) {
  try {
    if (!(loggingEnabled ? *loggingEnabled : IsDatabaseLoggingEnabled())) return false;
    Row row{{std::string(host), std::string(resource), std::string(checkTime), std::string(checkStatus),
             std::string(checkType)}};
    if (TheRowQueue().Delay().count() > 0) {
      TheRowQueue().Add(std::move(row), busyWait);
      return true;
    }
    return WriteRows({std::move(row)}, busyWait);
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
