#pragma once
// The connection test of an ODBC data source, on unixODBC: connect with the
// data source name, user and password as separate arguments (nothing is
// joined into a connection string), then disconnect. True only when the
// connect succeeded. Never raises; the password is never logged.
//
// This is the engine's own small copy until the suite's common ODBC test is
// available; the ODBC check calls it only through OdbcConnectionTest().

#include <functional>
#include <string_view>

namespace korvane {

using OdbcTestFunction = std::function<bool(std::string_view dsn, std::string_view user, std::string_view password)>;

// The unixODBC implementation.
bool ConnectOdbcDataSource(std::string_view dsn, std::string_view user, std::string_view password);

// The test the ODBC check uses: ConnectOdbcDataSource unless a test set
// another one.
OdbcTestFunction OdbcConnectionTest();
// Sets the test (nullptr function: back to unixODBC); returns the previous.
OdbcTestFunction SetOdbcConnectionTest(OdbcTestFunction test);

}  // namespace korvane
