#include "korvane/common/database_log.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "korvane/common/paths.h"
#include "korvane/common/text_log.h"
#include "korvane/platform/ini_file.h"
#include "test_support.h"

namespace korvane {
namespace {

using Row = std::vector<std::string>;

std::vector<Row> ReadRows(const std::string& file) {
  std::vector<Row> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT Host, Ressource, CheckTime, CheckStatus, CheckType FROM Log ORDER BY rowid",
                           -1, &stmt, nullptr) == SQLITE_OK) {
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        Row row;
        for (int i = 0; i < 5; ++i) row.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)));
        rows.push_back(row);
      }
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return rows;
}

// A full disk for SQLite without mounting anything: the process's default
// file layer, with every write failing as ENOSPC makes it fail (SQLITE_FULL)
// while the disk is "full". Reads, locks and everything else go to the real
// file layer, on the real file.
class FullDisk {
 public:
  FullDisk() {
    real_ = sqlite3_vfs_find(nullptr);
    vfs_ = *real_;
    vfs_.zName = "korvane-test-full-disk";
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
    vfs_.pAppData = this;
    vfs_.xOpen = &FullDisk::Open;
    methods_ = {};
    EXPECT_EQ(sqlite3_vfs_register(&vfs_, 1), SQLITE_OK);
  }
  ~FullDisk() { sqlite3_vfs_unregister(&vfs_); }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

  void Fill() { full_ = true; }
  void Free() { full_ = false; }

 private:
  struct File {
    sqlite3_file base;
    FullDisk* disk;
    sqlite3_file* real;  // in the room after this struct
  };
  static sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

  static int Open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
    auto* disk = static_cast<FullDisk*>(vfs->pAppData);
    auto* file = reinterpret_cast<File*>(f);
    file->disk = disk;
    file->real = reinterpret_cast<sqlite3_file*>(file + 1);
    file->base.pMethods = nullptr;
    const int rc = disk->real_->xOpen(disk->real_, name, file->real, flags, outFlags);
    if (rc != SQLITE_OK || !file->real->pMethods) return rc;
    disk->Methods(file->real->pMethods);
    file->base.pMethods = &disk->methods_;
    return rc;
  }
  // The real file's methods with writes that fail while the disk is full;
  // made from the first file opened (every file of the layer has the same).
  void Methods(const sqlite3_io_methods* real) {
    std::call_once(methodsMade_, [&] {
      methods_ = *real;
      methods_.xClose = [](sqlite3_file* f) {
        const int rc = Real(f)->pMethods->xClose(Real(f));
        f->pMethods = nullptr;
        return rc;
      };
      methods_.xRead = [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
        return Real(f)->pMethods->xRead(Real(f), b, n, o);
      };
      methods_.xWrite = [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
        if (reinterpret_cast<File*>(f)->disk->full_) return SQLITE_FULL;
        return Real(f)->pMethods->xWrite(Real(f), b, n, o);
      };
      methods_.xTruncate = [](sqlite3_file* f, sqlite3_int64 size) {
        return Real(f)->pMethods->xTruncate(Real(f), size);
      };
      methods_.xSync = [](sqlite3_file* f, int flags) { return Real(f)->pMethods->xSync(Real(f), flags); };
      methods_.xFileSize = [](sqlite3_file* f, sqlite3_int64* size) {
        return Real(f)->pMethods->xFileSize(Real(f), size);
      };
      methods_.xLock = [](sqlite3_file* f, int level) { return Real(f)->pMethods->xLock(Real(f), level); };
      methods_.xUnlock = [](sqlite3_file* f, int level) { return Real(f)->pMethods->xUnlock(Real(f), level); };
      methods_.xCheckReservedLock = [](sqlite3_file* f, int* out) {
        return Real(f)->pMethods->xCheckReservedLock(Real(f), out);
      };
      methods_.xFileControl = [](sqlite3_file* f, int op, void* arg) {
        return Real(f)->pMethods->xFileControl(Real(f), op, arg);
      };
      methods_.xSectorSize = [](sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); };
      methods_.xDeviceCharacteristics = [](sqlite3_file* f) {
        return Real(f)->pMethods->xDeviceCharacteristics(Real(f));
      };
      // Shared memory and mapped pages belong to the write-ahead log and to
      // memory-mapped reading, which the log database uses neither of.
      methods_.iVersion = 1;
      methods_.xShmMap = nullptr;
      methods_.xShmLock = nullptr;
      methods_.xShmBarrier = nullptr;
      methods_.xShmUnmap = nullptr;
      methods_.xFetch = nullptr;
      methods_.xUnfetch = nullptr;
    });
  }

  sqlite3_vfs* real_ = nullptr;
  sqlite3_vfs vfs_{};
  sqlite3_io_methods methods_{};
  std::once_flag methodsMade_;
  std::atomic<bool> full_{false};
};

// An installation whose "Log/log.db" is a copy of the template the build made.
class DatabaseLog : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(inst_.File("Log"));
    std::filesystem::copy_file(KORVANE_LOG_TEMPLATE, Db());
  }
  std::string Db() const { return inst_.File("Log/log.db"); }
  void SetLogging(const char* value) { IniFile(GetIniFileName()).WriteString("General", "EnableDBLogging", value); }
  // How many lines of the text log hold Text.
  int LogLinesWith(const std::string& text) const {
    const std::string log = test::FileExists(GetLogFileName()) ? test::ReadFileBytes(GetLogFileName()) : "";
    int count = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++count;
    return count;
  }

  test::Installation inst_;
};

TEST_F(DatabaseLog, RowsAreStoredUnchanged) {
  EXPECT_EQ(GetLogDatabaseFileName(), inst_.AppPath() + "Log/log.db");
  EXPECT_TRUE(IsDatabaseLoggingEnabled()) << "on when the key is missing";
  const std::string tricky = "O'Brien \"quoted\"'); DROP TABLE Log; --";
  EXPECT_TRUE(WriteCheckToDatabase("127.0.0.1", tricky, "05.03.2024 14:07:09", "2", "6"));
  EXPECT_TRUE(WriteCheckToDatabase("server1", "Dienst \xC3\xA4", "05.03.2024 14:08:00", "1", "1"));
  EXPECT_EQ(ReadRows(Db()), (std::vector<Row>{{"127.0.0.1", tricky, "05.03.2024 14:07:09", "2", "6"},
                                              {"server1", "Dienst \xC3\xA4", "05.03.2024 14:08:00", "1", "1"}}));
}

TEST_F(DatabaseLog, EmptyValuesAreStoredAsEmptyText) {
  ASSERT_TRUE(WriteCheckToDatabase(std::string_view{}, "", std::string_view{}, "1", "6"));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(Db().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "SELECT typeof(Host), typeof(Ressource), typeof(CheckTime), Host || Ressource || "
                               "CheckTime FROM Log",
                               -1, &stmt, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  for (int i = 0; i < 3; ++i)
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)), "text") << "column " << i;
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3)), "");
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

TEST_F(DatabaseLog, LoggingOffLeavesTheFileUntouched) {
  SetLogging("0");
  EXPECT_FALSE(IsDatabaseLoggingEnabled());
  const std::string before = test::ReadFileBytes(Db());
  const auto mtime = std::filesystem::last_write_time(Db());
  EXPECT_FALSE(WriteCheckToDatabase("h", "r", "t", "1", "1"));
  EXPECT_EQ(test::ReadFileBytes(Db()), before);
  EXPECT_EQ(std::filesystem::last_write_time(Db()), mtime);
  EXPECT_EQ(test::ListDir(inst_.File("Log")), std::vector<std::string>{"log.db"});
  SetLogging("1");
  EXPECT_TRUE(IsDatabaseLoggingEnabled());
}

TEST_F(DatabaseLog, BrokenDatabasesDropTheRowQuietly) {
  std::filesystem::remove(Db());
  EXPECT_FALSE(WriteCheckToDatabase("h", "r", "t", "1", "1"));
  EXPECT_FALSE(test::FileExists(Db())) << "a missing database is not created";

  test::WriteFileBytes(Db(), std::string(4096, 'x'));
  EXPECT_FALSE(WriteCheckToDatabase("h", "r", "t", "1", "1"));
  EXPECT_EQ(test::ReadFileBytes(Db()), std::string(4096, 'x')) << "a corrupt database is left as it is";

  std::filesystem::remove(Db());
  ASSERT_TRUE(CreateLogDatabase(Db()));
  EXPECT_FALSE(CreateLogDatabase(Db())) << "an existing database is kept";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(Db().c_str(), &db), SQLITE_OK);
  sqlite3_exec(db, "DROP TABLE Log", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  EXPECT_FALSE(WriteCheckToDatabase("h", "r", "t", "1", "1")) << "no table";

  inst_.DeleteValue("AppPath");
  EXPECT_FALSE(WriteCheckToDatabase("h", "r", "t", "1", "1")) << "no installation folder";
}

TEST_F(DatabaseLog, LockedDatabaseWaitsThenDropsTheRow) {
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(Db().c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  bool written = true;
  EXPECT_NO_THROW(written = WriteCheckToDatabase("h", "r", "t", "1", "1", std::chrono::milliseconds(100)));
  EXPECT_FALSE(written);
  ASSERT_EQ(sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(holder);
  EXPECT_TRUE(ReadRows(Db()).empty());
  EXPECT_TRUE(WriteCheckToDatabase("h", "r", "t", "1", "1", std::chrono::milliseconds(100)));
}

// A second connection that holds the database in an exclusive transaction,
// as a report or an administrator's query may.
class DatabaseHolder {
 public:
  explicit DatabaseHolder(const std::string& file) {
    EXPECT_EQ(sqlite3_open(file.c_str(), &db_), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ~DatabaseHolder() {
    sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }

 private:
  sqlite3* db_ = nullptr;
};

// Grouped rows, as the engine writes them, with the text log on.
class GroupedDatabaseLog : public DatabaseLog {
 protected:
  static constexpr std::chrono::milliseconds kBusyWait{50};
  static constexpr std::chrono::milliseconds kDelay{20};
  static constexpr std::size_t kMostHeldRows = 100000;

  void SetUp() override {
    DatabaseLog::SetUp();
    IniFile(GetIniFileName()).WriteString("General", "UseLog", "1");
    Group(kMostHeldRows);
  }
  void TearDown() override {
    queue_.reset();
    DatabaseLog::TearDown();
  }
  // A new queue for the rows from now on, holding at most `maxHeldRows`
  // (with a long `delay`, only a flush tries to write them).
  void Group(std::size_t maxHeldRows, std::chrono::milliseconds delay = kDelay) {
    queue_.reset();
    queue_ = std::make_unique<DatabaseRowQueue>(delay, maxHeldRows);
  }
  std::size_t Flush(std::chrono::milliseconds bound = kBusyWait) { return queue_->Flush(bound); }
  // Queues the rows "r<from>" .. "r<to - 1>", Pause apart; the rows.
  std::vector<Row> WriteRows(int from, int to, std::chrono::milliseconds pause = {}) {
    std::vector<Row> rows;
    for (int i = from; i < to; ++i) {
      rows.push_back({"h", "r" + std::to_string(i), "t", "1", "6"});
      EXPECT_TRUE(WriteCheckToDatabase("h", rows.back()[1], "t", "1", "6", kBusyWait, std::nullopt, queue_.get()));
      std::this_thread::sleep_for(pause);
    }
    return rows;
  }
  // Waits (at most a generous while) until the database holds Count rows.
  void WaitForRows(std::size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ReadRows(Db()).size() < count && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  FullDisk disk_;  // outlives the queue's connections through it
  std::unique_ptr<DatabaseRowQueue> queue_;
};

TEST_F(GroupedDatabaseLog, RowsWaitForALockedDatabaseAndArriveInOrderOnce) {
  std::vector<Row> rows;
  {
    DatabaseHolder holder(Db());
    // Several groups and several tries of the writer meet the lock.
    rows = WriteRows(0, 40, std::chrono::milliseconds(10));
    EXPECT_EQ(Flush(), 40u) << "none written while the lock is held, all still waiting";
  }
  // Released: the writer gets them through by itself.
  WaitForRows(rows.size());
  EXPECT_EQ(ReadRows(Db()), rows);
  EXPECT_EQ(Flush(), 0u);
  const std::vector<Row> more = WriteRows(40, 42);
  EXPECT_EQ(Flush(), 0u);
  rows.insert(rows.end(), more.begin(), more.end());
  EXPECT_EQ(ReadRows(Db()), rows) << "each row exactly once";

  EXPECT_EQ(LogLinesWith("Database rows held back"), 1) << "once, not once per try";
  EXPECT_EQ(LogLinesWith("database is locked"), 1);
  EXPECT_EQ(LogLinesWith("Held-back database rows written"), 1);
  EXPECT_EQ(LogLinesWith("given up"), 0);
}

// A full disk (every write fails as ENOSPC makes it) holds rows as a lock
// does: kept in memory, written once there is room again.
TEST_F(GroupedDatabaseLog, RowsMadeWhileTheDiskIsFullArriveInOrderOnceThereIsRoom) {
  disk_.Fill();
  std::vector<Row> rows = WriteRows(0, 40, std::chrono::milliseconds(10));
  EXPECT_EQ(Flush(), 40u) << "none written while the disk is full, all still waiting";
  disk_.Free();
  WaitForRows(rows.size());
  EXPECT_EQ(ReadRows(Db()), rows);
  EXPECT_EQ(Flush(), 0u);
  const std::vector<Row> more = WriteRows(40, 42);
  EXPECT_EQ(Flush(), 0u);
  rows.insert(rows.end(), more.begin(), more.end());
  EXPECT_EQ(ReadRows(Db()), rows) << "each row exactly once";

  EXPECT_EQ(LogLinesWith("Database rows held back"), 1) << "once, not once per try";
  EXPECT_EQ(LogLinesWith("the disk is full"), 1);
  EXPECT_EQ(LogLinesWith("database or disk is full"), 1) << "SQLite's reason";
  EXPECT_EQ(LogLinesWith("Held-back database rows written"), 1);
  EXPECT_EQ(LogLinesWith("given up"), 0);
}

TEST_F(GroupedDatabaseLog, HeldRowsBeyondTheBoundGiveUpTheOldest) {
  for (const bool full : {false, true}) {
    SCOPED_TRACE(full ? "a full disk" : "a locked database");
    std::filesystem::remove(GetLogFileName());
    Group(10);
    const std::size_t before = ReadRows(Db()).size();
    const int first = full ? 100 : 0;
    std::vector<Row> rows;
    {
      std::unique_ptr<DatabaseHolder> holder;
      if (full)
        disk_.Fill();
      else
        holder = std::make_unique<DatabaseHolder>(Db());
      rows = WriteRows(first, first + 25);
      EXPECT_EQ(Flush(), 10u) << "10 still waiting; the 15 given up before the flush are the text log's";
      EXPECT_EQ(LogLinesWith("Database rows given up (15 rows, the oldest"), 1) << "named while the rows wait";
      disk_.Free();
    }
    EXPECT_EQ(Flush(), 0u);
    const std::vector<Row> stored = ReadRows(Db());
    EXPECT_EQ(std::vector<Row>(stored.begin() + static_cast<std::ptrdiff_t>(before), stored.end()),
              std::vector<Row>(rows.begin() + 15, rows.end()));
    EXPECT_EQ(LogLinesWith("Database rows held back"), 1);
    EXPECT_EQ(LogLinesWith("given up"), 1) << "the count is said once";
    EXPECT_EQ(LogLinesWith("Held-back database rows written"), 1);
  }
}

// The stop's flush waits out a full disk as it does a lock, within its bound.
TEST_F(GroupedDatabaseLog, AFlushKeepsTryingAFullDiskWithinItsBound) {
  disk_.Fill();
  const std::vector<Row> rows = WriteRows(0, 5);
  EXPECT_EQ(Flush(std::chrono::milliseconds(100)), 5u) << "the bound passed with the disk still full";
  std::thread freer([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    disk_.Free();
  });
  EXPECT_EQ(Flush(std::chrono::seconds(60)), 0u);
  freer.join();
  EXPECT_EQ(ReadRows(Db()), rows);
  EXPECT_EQ(LogLinesWith("given up"), 0);
}

// A flush (the stop's) counts only what it failed to save itself: rows the
// writer gave up before it began were named in the text log then, and a
// flush that writes every row it finds waiting has lost nothing.
TEST_F(GroupedDatabaseLog, AFlushDoesNotCountRowsGivenUpBeforeIt) {
  Group(10);
  disk_.Fill();
  const std::vector<Row> rows = WriteRows(0, 25);  // the oldest 15 given up at once
  disk_.Free();
  WaitForRows(10);
  EXPECT_EQ(Flush(), 0u) << "every row it found waiting is written";
  EXPECT_EQ(ReadRows(Db()), std::vector<Row>(rows.begin() + 15, rows.end()));
  EXPECT_EQ(LogLinesWith("Database rows given up (15 rows, the oldest"), 1);
  EXPECT_EQ(LogLinesWith("given up"), 1) << "named once";
}

// With the text log itself on the full disk (here: a folder in the log
// file's place), the lines about the rows go to standard error.
TEST_F(GroupedDatabaseLog, LinesTheTextLogCannotTakeGoToStandardError) {
  std::filesystem::remove(GetLogFileName());
  std::filesystem::create_directory(GetLogFileName());
  Group(10);
  test::CapturedStderr captured;
  disk_.Fill();
  WriteRows(0, 25);
  EXPECT_EQ(Flush(), 10u);
  disk_.Free();
  EXPECT_EQ(Flush(), 0u);
  const std::string text = captured.Text();
  EXPECT_NE(text.find("Database rows given up (15 rows, the oldest"), std::string::npos) << text;
  EXPECT_NE(text.find("Database rows held back"), std::string::npos) << text;
  EXPECT_NE(text.find("Kv_LogFile.log"), std::string::npos) << "names the log it could not write: " << text;
}

TEST_F(GroupedDatabaseLog, RowsOfAMissingDatabaseAreGivenUpWithOneLine) {
  Group(kMostHeldRows, std::chrono::hours(1));  // the flushes' own tries, which count what they lose
  std::filesystem::remove(Db());
  WriteRows(0, 2);
  EXPECT_EQ(Flush(), 2u);
  WriteRows(2, 3);
  EXPECT_EQ(Flush(), 1u);
  EXPECT_FALSE(test::FileExists(Db())) << "a missing database is not created";
  EXPECT_EQ(LogLinesWith("Database rows given up"), 1);
  EXPECT_EQ(LogLinesWith("log.db"), 1) << "the line names the file";
  EXPECT_EQ(LogLinesWith("held back"), 0) << "nothing to wait for";
}

// A group goes in by blocks of rows and the rest one by one: every row whole,
// each value in its column, in the order the checks made them.
TEST_F(GroupedDatabaseLog, AGroupKeepsItsOrderAcrossBlocksAndTheRest) {
  const std::size_t count = 2 * kDatabaseRowsPerInsert + 3;
  std::vector<Row> rows;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    rows.push_back({"h" + n, "r" + n, "t" + n, "s" + n, "k" + n});
    ASSERT_TRUE(WriteCheckToDatabase(rows.back()[0], rows.back()[1], rows.back()[2], rows.back()[3],
                                     rows.back()[4], kBusyWait, std::nullopt, queue_.get()));
  }
  EXPECT_EQ(Flush(), 0u);
  EXPECT_EQ(ReadRows(Db()), rows);
  // A group smaller than a block, after one that filled blocks.
  const std::vector<Row> more = WriteRows(0, 2);
  EXPECT_EQ(Flush(), 0u);
  rows.insert(rows.end(), more.begin(), more.end());
  EXPECT_EQ(ReadRows(Db()), rows);
}

// The queue keeps each row's values in one block behind their lengths: values
// of every size come back whole, beside each other and in their columns.
TEST_F(GroupedDatabaseLog, ValuesOfEverySizeArriveWhole) {
  std::vector<Row> rows;
  for (const std::size_t size : {0, 1, 127, 128, 16383, 16384, 70000}) {
    const std::string big(size, static_cast<char>('a' + size % 26));
    rows.push_back({big, "r", "", big + "x", "6"});
    rows.push_back({"h", big, big, "1", big});
  }
  for (const Row& row : rows)
    ASSERT_TRUE(WriteCheckToDatabase(row[0], row[1], row[2], row[3], row[4], kBusyWait, std::nullopt, queue_.get()));
  EXPECT_EQ(Flush(), 0u);
  // And a row written on its own, not queued.
  rows.push_back({std::string(200, 'h'), "r", "t", "2", std::string(129, 'k')});
  ASSERT_TRUE(WriteCheckToDatabase(rows.back()[0], rows.back()[1], rows.back()[2], rows.back()[3], rows.back()[4]));
  EXPECT_EQ(ReadRows(Db()), rows);
}

// The writer keeps its connection from one group to the next; it must follow
// the file the name stands for now: the window's reset puts a new database
// in place of the old one, and a removed database is not written to (nor
// made again) through a connection still open on it.
TEST_F(GroupedDatabaseLog, GroupsFollowTheDatabaseThatHasTheNameNow) {
  Group(kMostHeldRows, std::chrono::hours(1));  // the flushes' own tries, which count what they lose
  std::vector<Row> rows = WriteRows(0, 3);
  ASSERT_EQ(Flush(), 0u);
  ASSERT_EQ(ReadRows(Db()), rows);

  const std::string fresh = inst_.File("Log/fresh.db");
  std::filesystem::copy_file(KORVANE_LOG_TEMPLATE, fresh);
  std::filesystem::rename(fresh, Db());
  rows = WriteRows(3, 5);
  EXPECT_EQ(Flush(), 0u);
  EXPECT_EQ(ReadRows(Db()), rows) << "the new database gets the rows, the old one is gone";

  std::filesystem::remove(Db());
  WriteRows(5, 6);
  EXPECT_EQ(Flush(), 1u);
  EXPECT_FALSE(test::FileExists(Db()));

  std::filesystem::copy_file(KORVANE_LOG_TEMPLATE, Db());
  rows = WriteRows(6, 8);
  EXPECT_EQ(Flush(), 0u);
  EXPECT_EQ(ReadRows(Db()), rows) << "a database laid there again is written to";
}

}  // namespace
}  // namespace korvane
