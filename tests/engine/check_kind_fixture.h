#pragma once
// An engine on a throw-away installation for tests of one check kind: the
// engine fixture plus a started engine, one pass at a time, and the rows of
// the database log.

#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "korvane/engine/engine.h"

namespace korvane::test {

class CheckKindFixture : public EngineFixture {
 protected:
  std::unique_ptr<Engine> Start(std::shared_ptr<Notifier> notifier = nullptr) {
    EngineOptions options;
    options.notifier = notifier ? notifier : notifier_;
    options.reportDelay = std::chrono::milliseconds(0);
    auto engine = std::make_unique<Engine>(options);
    engine->Initialize();
    return engine;
  }
  // One pass, waiting for its checks, then a minute later.
  void Pass(Engine& engine) {
    engine.RunPass();
    ASSERT_TRUE(engine.WaitIdle(std::chrono::seconds(60)));
    clock_.Advance(std::chrono::minutes(1));
    IniFile::ClearCache();
  }
  // A monitor section of Type tested every minute all day, with its keys
  // ("Key=value\r\n" lines).
  static std::string Section(int index, const std::string& type, const std::string& keys) {
    const std::string n = std::to_string(index);
    return "[" + n + "]\r\nMonitoryType=" + type + "\r\nCheckInterval=1 minute(s)\r\nScheduleMonitoring=1\r\n" + keys +
           "[" + n + "Schedule]\r\n0=7, 00:00 - 23:59\r\n";
  }
  void SetGeneral(const std::string& key, const std::string& value) {
    IniFile(install_.File("Korvane.ini")).WriteString("General", key, value);
  }
  std::vector<std::string> DatabaseRows() {
    std::vector<std::string> rows;
    sqlite3* db = nullptr;
    sqlite3_open(install_.File("Log/log.db").c_str(), &db);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT Host, Ressource, CheckStatus, CheckType FROM Log", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string row;
      for (int c = 0; c < 4; ++c)
        row += std::string(c ? "|" : "") + reinterpret_cast<const char*>(sqlite3_column_text(st, c));
      rows.push_back(row);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
  }
};

}  // namespace korvane::test
