// The ODBC connection test on unixODBC with the SQLite driver and a real DSN.

#include "korvane/engine/odbc_probe.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "test_support.h"

namespace korvane::test {
namespace {

TEST(OdbcProbe, ConnectsOnlyToARealDataSource) {
  KeepOdbcInstallerLoaded();
  TempDir dir;
  WriteFileBytes(dir.File("odbcinst.ini"), "[SQLite3]\nDescription=SQLite3 ODBC Driver\nDriver=libsqlite3odbc.so\n");
  WriteFileBytes(dir.File("odbc.ini"), "[Books]\nDriver=SQLite3\nDatabase=" + dir.File("books.db") +
                                           "\n\n[Broken]\nDriver=NoSuchDriver\nDatabase=/dev/null\n");
  ::setenv("ODBCSYSINI", dir.Path().c_str(), 1);
  ::setenv("ODBCINI", dir.File("odbc.ini").c_str(), 1);
  // The default test is the suite's unixODBC connection test.
  const OdbcTestFunction test = OdbcConnectionTest();
  EXPECT_TRUE(test("Books", "", ""));
  EXPECT_TRUE(test("Books", "user", "secret"));
  EXPECT_FALSE(test("Missing", "", ""));
  EXPECT_FALSE(test("Broken", "", ""));
  EXPECT_FALSE(test("", "", ""));
  EXPECT_FALSE(test(std::string(40000, 'x'), "", ""));
  // A test that was replaced comes back with a null function.
  SetOdbcConnectionTest([](std::string_view, std::string_view, std::string_view) { return false; });
  EXPECT_FALSE(OdbcConnectionTest()("Books", "", ""));
  SetOdbcConnectionTest(nullptr);
  EXPECT_TRUE(OdbcConnectionTest()("Books", "", ""));
}

}  // namespace
}  // namespace korvane::test
