#pragma once
// The ODBC connection test (unixODBC) of the ODBC check and of the ODBC
// monitor dialog.

#include <string>

namespace korvane {

// Opens and closes at once a connection to the ODBC data source `dsn` as
// `userName` with `password` (passed to the driver manager as separate
// arguments, never as a connection string). True only when the connect
// succeeded (SQL_SUCCESS or SQL_SUCCESS_WITH_INFO); a login waits at most
// 15 seconds. Never raises.
bool TestOdbcConnection(const std::string& dsn, const std::string& userName, const std::string& password);

}  // namespace korvane
