// The ODBC connection test on unixODBC.

#include "korvane/engine/odbc_probe.h"

#include <sql.h>
#include <sqlext.h>

#include <limits>
#include <mutex>
#include <string>

namespace korvane {

namespace {

std::mutex testMutex;
OdbcTestFunction& CurrentTest() {
  static OdbcTestFunction test = ConnectOdbcDataSource;
  return test;
}

bool Fits(std::string_view text) { return text.size() < static_cast<std::size_t>(std::numeric_limits<SQLSMALLINT>::max()); }

}  // namespace

bool ConnectOdbcDataSource(std::string_view dsn, std::string_view user, std::string_view password) {
  if (dsn.empty() || !Fits(dsn) || !Fits(user) || !Fits(password)) return false;
  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  bool connected = false;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) return false;
  if (SQL_SUCCEEDED(SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0)) &&
      SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc))) {
    SQLSetConnectAttr(dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(30), 0);
    std::string d(dsn), u(user), p(password);
    const SQLRETURN rc = SQLConnect(dbc, reinterpret_cast<SQLCHAR*>(d.data()), static_cast<SQLSMALLINT>(d.size()),
                                    reinterpret_cast<SQLCHAR*>(u.data()), static_cast<SQLSMALLINT>(u.size()),
                                    reinterpret_cast<SQLCHAR*>(p.data()), static_cast<SQLSMALLINT>(p.size()));
    connected = SQL_SUCCEEDED(rc);
    if (connected) SQLDisconnect(dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
  }
  SQLFreeHandle(SQL_HANDLE_ENV, env);
  return connected;
}

OdbcTestFunction OdbcConnectionTest() {
  std::lock_guard lock(testMutex);
  return CurrentTest();
}

OdbcTestFunction SetOdbcConnectionTest(OdbcTestFunction test) {
  std::lock_guard lock(testMutex);
  OdbcTestFunction previous = std::move(CurrentTest());
  CurrentTest() = test ? std::move(test) : OdbcTestFunction(ConnectOdbcDataSource);
  return previous;
}

}  // namespace korvane
