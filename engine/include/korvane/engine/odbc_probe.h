#pragma once
// The seam through which the ODBC check tests a data source: the suite's
// ODBC connection test (TestOdbcConnection, common/odbc_connection.h) unless
// a test set another one.

#include <functional>
#include <string_view>

namespace korvane {

using OdbcTestFunction = std::function<bool(std::string_view dsn, std::string_view user, std::string_view password)>;

// The test the ODBC check uses: TestOdbcConnection unless a test set another
// one.
OdbcTestFunction OdbcConnectionTest();
// Sets the test (nullptr function: back to TestOdbcConnection); returns the
// previous one.
OdbcTestFunction SetOdbcConnectionTest(OdbcTestFunction test);

}  // namespace korvane
