#pragma once
// A throw-away installation for engine tests: monitor file, "Korvane.ini"
// with logging on, the database log, the language catalogue, a manual clock,
// scripted services and a recording notifier.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "korvane/common/database_log.h"
#include "korvane/common/texts.h"
#include "korvane/engine/recording_notifier.h"
#include "korvane/engine/schedule_test.h"
#include "korvane/platform/ini_file.h"
#include "korvane/platform/service_backend.h"
#include "scripted_service_backend.h"
#include "manual_clock.h"
#include "test_support.h"

namespace korvane::test {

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
    ResetScheduleReports();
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

  Installation install_;
  ManualClock clock_;
  ScopedClock scope_;
  std::shared_ptr<ScriptedServiceBackend> services_ = std::make_shared<ScriptedServiceBackend>();
  ScopedServiceBackend serviceScope_{services_};
  std::shared_ptr<RecordingNotifier> notifier_ = std::make_shared<RecordingNotifier>();
};

}  // namespace korvane::test
