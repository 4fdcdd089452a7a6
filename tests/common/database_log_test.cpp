#include "korvane/common/database_log.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "korvane/common/paths.h"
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

// An installation whose "Log/log.db" is a copy of the template the build made.
class DatabaseLog : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(inst_.File("Log"));
    std::filesystem::copy_file(KORVANE_LOG_TEMPLATE, Db());
  }
  std::string Db() const { return inst_.File("Log/log.db"); }
  void SetLogging(const char* value) { IniFile(GetIniFileName()).WriteString("General", "EnableDBLogging", value); }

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

}  // namespace
}  // namespace korvane
