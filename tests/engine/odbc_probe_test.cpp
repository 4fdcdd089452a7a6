// The ODBC connection test on unixODBC with the SQLite driver and a real DSN.

#include "korvane/engine/odbc_probe.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "test_support.h"

namespace korvane::test {
namespace {

TEST(OdbcProbe, ConnectsOnlyToARealDataSource) {
  TempDir dir;
  WriteFileBytes(dir.File("odbcinst.ini"), "[SQLite3]\nDescription=SQLite3 ODBC Driver\nDriver=libsqlite3odbc.so\n");
  WriteFileBytes(dir.File("odbc.ini"), "[Books]\nDriver=SQLite3\nDatabase=" + dir.File("books.db") +
                                           "\n\n[Broken]\nDriver=NoSuchDriver\nDatabase=/dev/null\n");
  ::setenv("ODBCSYSINI", dir.Path().c_str(), 1);
  ::setenv("ODBCINI", dir.File("odbc.ini").c_str(), 1);
  EXPECT_TRUE(ConnectOdbcDataSource("Books", "", ""));
  EXPECT_TRUE(ConnectOdbcDataSource("Books", "user", "secret"));
  EXPECT_FALSE(ConnectOdbcDataSource("Missing", "", ""));
  EXPECT_FALSE(ConnectOdbcDataSource("Broken", "", ""));
  EXPECT_FALSE(ConnectOdbcDataSource("", "", ""));
  EXPECT_FALSE(ConnectOdbcDataSource(std::string(40000, 'x'), "", ""));
  EXPECT_TRUE(OdbcConnectionTest()("Books", "", "")) << "the default test is unixODBC";
}

}  // namespace
}  // namespace korvane::test
