// The seam of the ODBC check's connection test.

#include "korvane/engine/odbc_probe.h"

#include <mutex>
#include <string>

#include "korvane/common/odbc_connection.h"

namespace korvane {

namespace {

bool ConnectWithCommonTest(std::string_view dsn, std::string_view user, std::string_view password) {
  return TestOdbcConnection(std::string(dsn), std::string(user), std::string(password));
}

std::mutex testMutex;
OdbcTestFunction& CurrentTest() {
  static OdbcTestFunction test = ConnectWithCommonTest;
  return test;
}

}  // namespace

OdbcTestFunction OdbcConnectionTest() {
  std::lock_guard lock(testMutex);
  return CurrentTest();
}

OdbcTestFunction SetOdbcConnectionTest(OdbcTestFunction test) {
  std::lock_guard lock(testMutex);
  OdbcTestFunction previous = std::move(CurrentTest());
  CurrentTest() = test ? std::move(test) : OdbcTestFunction(ConnectWithCommonTest);
  return previous;
}

}  // namespace korvane
