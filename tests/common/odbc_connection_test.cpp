/*
 * Checks that TestOdbcConnection opens a data source defined in odbc.ini and rejects unknown,
 * empty or connection-string-like names. SetUp creates a SQLite database with one table, writes an
 * odbcinst.ini naming the SQLite ODBC driver and an odbc.ini defining KorvaneTest, and points
 * ODBCSYSINI and ODBCINI at them; TearDown unsets both.
 */
#include "korvane/common/odbc_connection.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>

#include "test_support.h"

namespace korvane {
namespace {

// A real SQLite data source "KorvaneTest" in a temporary odbc.ini.
class OdbcConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::KeepOdbcInstallerLoaded();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dir_.File("data.db").c_str(), &db), SQLITE_OK);
    sqlite3_exec(db, "CREATE TABLE t(x INTEGER)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    const std::string driver = std::string(KORVANE_ODBC_DRIVER_DIR) + "/libsqlite3odbc.so";
    test::WriteFileBytes(dir_.File("odbcinst.ini"), "[SQLite3]\nDriver=" + driver + "\n");
    test::WriteFileBytes(dir_.File("odbc.ini"),
                         "[KorvaneTest]\nDriver=SQLite3\nDatabase=" + dir_.File("data.db") + "\n");
    ::setenv("ODBCSYSINI", dir_.Path().c_str(), 1);
    ::setenv("ODBCINI", dir_.File("odbc.ini").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("ODBCSYSINI");
    ::unsetenv("ODBCINI");
  }

  test::TempDir dir_;
};

TEST_F(OdbcConnectionTest, KnownDataSourceOpensAndUnknownFails) {
  EXPECT_TRUE(TestOdbcConnection("KorvaneTest", "", ""));
  // A password ending in ";DSN=Other" still connects to KorvaneTest, so credentials are not
  // spliced in as extra connection-string pairs.
  EXPECT_TRUE(TestOdbcConnection("KorvaneTest", "user", "pass;DSN=Other")) << "credentials are no connection string";
  EXPECT_FALSE(TestOdbcConnection("NoSuchSource", "", ""));
  EXPECT_FALSE(TestOdbcConnection("", "", ""));
  // A name carrying a ";Driver=" pair fails instead of being read as extra keywords.
  EXPECT_FALSE(TestOdbcConnection("KorvaneTest;Driver=x", "", ""));
}

}  // namespace
}  // namespace korvane
