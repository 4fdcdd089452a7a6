#pragma once
// A throw-away installation for engine tests: monitor file, "Korvane.ini"
// with logging on, the database log, the language catalogue, a manual clock,
// scripted services and a recording notifier; an engine on it, run one pass
// at a time, and the rows of its database log.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "korvane/common/database_log.h"
#include "korvane/common/texts.h"
#include "korvane/engine/engine.h"
#include "korvane/engine/monitor_schedule.h"
#include "korvane/engine/recording_notifier.h"
#include "korvane/platform/ini_file.h"
#include "korvane/platform/service_backend.h"
#include "scripted_service_backend.h"
#include "manual_clock.h"
#include "test_support.h"

namespace korvane::test {

// Runs the whole frame of `run` to its end, waiting for it where it
// suspends, and raises what it raised: a check as the engine runs it,
// without the engine's catch-all.
inline void RunFrame(CheckRun& run) {
  std::mutex mutex;
  std::condition_variable ended;
  bool over = false;
  std::exception_ptr failure;
  run.Start(run.ExecuteAsync(), [&](std::exception_ptr error) {
    std::lock_guard lock(mutex);
    failure = error;
    over = true;
    ended.notify_all();
  });
  std::unique_lock lock(mutex);
  ended.wait(lock, [&] { return over; });
  if (failure) std::rethrow_exception(failure);
}

class EngineFixture : public ::testing::Test {
 protected:
  EngineFixture() : clock_(ManualClock::LocalTime(2026, 1, 5, 12, 0, 0)), scope_(clock_) {}

  void SetUp() override {
    std::filesystem::create_directories(install_.File("Log"));
    install_.SetValue("MonFile", MonitorFile());
    WriteFileBytes(install_.File("Korvane.ini"), "[General]\r\nUseLog=1\r\nLogFileSize=1000\r\n");
    ASSERT_TRUE(CreateLogDatabase(install_.File("Log/log.db")));
    ASSERT_TRUE(LoadLanguageLibrary(std::string(KORVANE_LOCALIZATION_DIR) + "/Language_en.txt"));
    services_->AddService("demo", "Demo Service", kServiceRunning);
    IniFile::ClearCache();
  }
  void TearDown() override { UnloadLanguageLibrary(); }

  std::string MonitorFile() const { return install_.File("monitors.ini"); }
  std::string Read(const std::string& section, const std::string& key) const {
    return IniFile(MonitorFile()).ReadString(section, key, "<missing>");
  }
  std::string Temp(const std::string& key) const {
    return IniFile(install_.File("Temp.ini")).ReadString("Temp", key, "<missing>");
  }
  std::string LogText() const {
    const std::string name = install_.File("Log/Kv_LogFile.log");
    return FileExists(name) ? ReadFileBytes(name) : std::string();
  }
  // A service monitor section with an every-day, all-day schedule.
  static std::string ServiceSection(int index, const std::string& displayName, const std::string& interval,
                                    bool backups = true) {
    const std::string n = std::to_string(index);
    return "[" + n + "]\r\nMonitoryType=SERVICE\r\nDisplayName=" + displayName + "\r\nCheckInterval=" + interval +
           "\r\nScheduleMonitoring=1\r\nNotifiyBackups=" + (backups ? "1" : "0") + "\r\n[" + n +
           "Schedule]\r\n0=7, 00:00 - 23:59\r\n";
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

  // An initialised engine on the installation, with the fixture's notifier
  // unless another is given, and the given kinds (none: every kind).
  std::unique_ptr<Engine> Start(std::shared_ptr<Notifier> notifier = nullptr,
                                std::vector<const CheckKind*> kinds = {}, bool groupStatusWrites = false) {
    EngineOptions options;
    options.groupStatusWrites = groupStatusWrites;
    options.notifier = notifier ? notifier : notifier_;
    options.kinds = std::move(kinds);
    options.reportDelay = std::chrono::milliseconds(0);
    options.budget = budget_;
    auto engine = std::make_unique<Engine>(options);
    engine->Initialize();
    return engine;
  }
  // The pools' sizes of the engines Start makes from now on (the budget's
  // other sizes as a small engine's).
  void SetPoolSizes(std::size_t localThreads, std::size_t waitingThreads,
                    std::size_t noticeThreads = kSmallEngineNoticeThreads,
                    std::size_t finishingThreads = kSmallEngineFinishingThreads) {
    CheckBudget budget = CheckBudgetFor(0, 1);
    budget.localThreads = localThreads;
    budget.waitingThreads = waitingThreads;
    budget.noticeThreads = noticeThreads;
    budget.finishingThreads = finishingThreads;
    budget_ = budget;
  }
  // One pass, waiting for its checks, then a minute later.
  void Pass(Engine& engine) {
    engine.RunPass();
    ASSERT_TRUE(engine.WaitIdle(std::chrono::seconds(60)));
    clock_.Advance(std::chrono::minutes(1));
    IniFile::ClearCache();
  }
  // The database log's rows as "Host|Ressource|CheckStatus|CheckType".
  std::vector<std::string> DatabaseRows() const {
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

  Installation install_;
  ManualClock clock_;
  ScopedClock scope_;
  std::shared_ptr<ScriptedServiceBackend> services_ = std::make_shared<ScriptedServiceBackend>();
  ScopedServiceBackend serviceScope_{services_};
  std::shared_ptr<RecordingNotifier> notifier_ = std::make_shared<RecordingNotifier>();
  // Empty: a small engine's pools.
  std::optional<CheckBudget> budget_;
};

}  // namespace korvane::test
