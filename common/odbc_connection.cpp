/*
 * Checks whether an ODBC data source accepts a user name and password. It allocates an environment
 * and a connection handle, connects, and disconnects at once on success. Each handle that was
 * allocated is freed on the way out, and any failed allocation or attribute call yields false.
 */
#include "korvane/common/odbc_connection.h"

#include <sql.h>
#include <sqlext.h>

namespace korvane {
namespace {

constexpr SQLULEN kOdbcLoginTimeoutSeconds = 15;

}  // namespace

bool TestOdbcConnection(const std::string& dsn, const std::string& userName, const std::string& password) {
  SQLHENV environment = SQL_NULL_HENV;
  SQLHDBC connection = SQL_NULL_HDBC;
  bool open = false;
  // Lengths travel as SQLSMALLINT.
  if (dsn.empty() || dsn.size() > SQL_MAX_DSN_LENGTH || userName.size() > 4096 || password.size() > 4096) return false;
  if (SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &environment)) &&
      SQL_SUCCEEDED(SQLSetEnvAttr(environment, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0)) &&
      SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, environment, &connection))) {
    // A login attempt gives up after 15 seconds instead of waiting on the driver, and a failure to
    // set this is ignored.
    SQLSetConnectAttr(connection, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(kOdbcLoginTimeoutSeconds), 0);
    auto text = [](const std::string& s) { return reinterpret_cast<SQLCHAR*>(const_cast<char*>(s.c_str())); };
    const SQLRETURN result =
        SQLConnect(connection, text(dsn), static_cast<SQLSMALLINT>(dsn.size()), text(userName),
                   static_cast<SQLSMALLINT>(userName.size()), text(password), static_cast<SQLSMALLINT>(password.size()));
    // Only success opens: SQL_NO_DATA, SQL_INVALID_HANDLE and the like do not.
    open = result == SQL_SUCCESS || result == SQL_SUCCESS_WITH_INFO;
    if (open) SQLDisconnect(connection);
  }
  // The connection handle is freed before its environment, which must outlive it.
  if (connection != SQL_NULL_HDBC) SQLFreeHandle(SQL_HANDLE_DBC, connection);
  if (environment != SQL_NULL_HENV) SQLFreeHandle(SQL_HANDLE_ENV, environment);
  return open;
}

}  // namespace korvane
