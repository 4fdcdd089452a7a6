// The seam of the ODBC check's connection test.

#include "korvane/engine/odbc_probe.h"

#include <string>

#include "korvane/common/odbc_connection.h"
#include "korvane/engine/check_seam.h"

namespace korvane {

namespace {

// Copies the views into strings for the common test and passes its result back unchanged.
bool ConnectWithCommonTest(std::string_view dsn, std::string_view user, std::string_view password) {
  return TestOdbcConnection(std::string(dsn), std::string(user), std::string(password));
}

CheckSeam<OdbcTestFunction>& OdbcSeam() {
  // A function-local static, made on first use with the common test as its start value. Get and
  // Set both go through this one seam.
  static CheckSeam<OdbcTestFunction> seam(ConnectWithCommonTest);
  return seam;
}

}  // namespace

OdbcTestFunction OdbcConnectionTest() { return OdbcSeam().Get(); }
OdbcTestFunction SetOdbcConnectionTest(OdbcTestFunction test) { return OdbcSeam().Set(std::move(test)); }

}  // namespace korvane
