#include "korvane/common/database_log.h"

#include <sqlite3.h>
#include <unistd.h>

#include <memory>

#include "korvane/common/file_utils.h"
#include "korvane/common/paths.h"
#include "korvane/common/settings_keys.h"
#include "korvane/platform/ini_file.h"

namespace korvane {

namespace {

struct CloseDatabase {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct FinalizeStatement {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Database = std::unique_ptr<sqlite3, CloseDatabase>;
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

Database Open(const std::string& fileName, int flags) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(fileName.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  Database db(raw);
  if (rc != SQLITE_OK) return Database();
  return db;
}

}  // namespace

std::string GetLogDatabaseFileName() { return GetAppDir() + "Log/log.db"; }

bool IsDatabaseLoggingEnabled() {
  return ReadSettingFlag(IniFile(GetIniFileName()), settings::kEnableDBLogging);
}

bool WriteCheckToDatabase(std::string_view host, std::string_view resource, std::string_view checkTime,
                          std::string_view checkStatus, std::string_view checkType,
                          std::chrono::milliseconds busyWait) {
  try {
    if (!IsDatabaseLoggingEnabled()) return false;
    // Opened for writing only: a missing database is never created.
    Database db = Open(GetLogDatabaseFileName(), SQLITE_OPEN_READWRITE);
    if (!db) return false;
    sqlite3_busy_timeout(db.get(), static_cast<int>(busyWait.count()));

    static constexpr char kInsert[] =
        "INSERT INTO Log (Host, Ressource, CheckTime, CheckStatus, CheckType) VALUES (?1, ?2, ?3, ?4, ?5)";
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db.get(), kInsert, -1, &raw, nullptr) != SQLITE_OK) return false;
    Statement stmt(raw);
    const std::string_view values[] = {host, resource, checkTime, checkStatus, checkType};
    for (int i = 0; i < 5; ++i) {
      const auto& v = values[i];
      // An empty view may have no data at all, which would bind NULL instead of empty text.
      const char* data = v.data() != nullptr ? v.data() : "";
      if (sqlite3_bind_text(stmt.get(), i + 1, data, static_cast<int>(v.size()), SQLITE_TRANSIENT) != SQLITE_OK)
        return false;
    }
    return sqlite3_step(stmt.get()) == SQLITE_DONE;
  } catch (...) {
    return false;
  }
}

bool CreateLogDatabase(const std::string& fileName) {
  if (::access(fileName.c_str(), F_OK) == 0) return false;
  bool ok = false;
  {
    Database db = Open(fileName, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ok = db && sqlite3_exec(db.get(), std::string(kLogTableSchema).c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  if (!ok) ::unlink(fileName.c_str());
  return ok;
}

}  // namespace korvane
