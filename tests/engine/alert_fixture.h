#pragma once
// A throw-away installation for the action runner and the alerter: monitor
// file, "Korvane.ini" with logging and SMTP settings, a stand-in catalogue
// whose text N reads "[N]", a fixed clock, scripted services, the SMS
// gateway's folder, the event-log request folder and recording channels.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "scripted_service_backend.h"
#include "korvane/common/action_string.h"
#include "korvane/common/paths.h"
#include "korvane/common/texts.h"
#include "korvane/config/monitoring.h"
#include "korvane/engine/recording_alert_channels.h"
#include "korvane/platform/ini_file.h"
#include "korvane/platform/service_backend.h"
#include "manual_clock.h"
#include "test_support.h"

namespace korvane::test {

class AlertFixture : public ::testing::Test {
 protected:
  AlertFixture() : clock_(ManualClock::LocalTime(2026, 1, 5, 12, 0, 0)), scope_(clock_) {}

  void SetUp() override {
    std::filesystem::create_directories(install_.File("Log"));
    std::filesystem::create_directories(install_.File("ev"));
    std::filesystem::create_directories(install_.File("gateway"));
    install_.SetValue("MonFile", MonitorFile());
    install_.SetValue(kTextoraKey, "AppPath", install_.File("gateway/"));
    WriteFileBytes(install_.File("Korvane.ini"),
                   "[General]\r\nUseLog=1\r\nLogFileSize=1000\r\n[SMTP]\r\nHost=mail.local\r\nPort=2525\r\n"
                   "SenderAddress=korvane@local\r\nSubject=Korvane alert\r\nHighPriority=1\r\n");
    std::string catalogue;
    for (int id = 1; id <= 600; ++id) catalogue += std::to_string(id) + "=[" + std::to_string(id) + "]\n";
    WriteFileBytes(install_.File("stand-in.txt"), catalogue);
    ASSERT_TRUE(LoadLanguageLibrary(install_.File("stand-in.txt")));
    services_->AddService("demo", "Demo Service", kServiceRunning);
    services_->AddService("svcSMS", "SMS gateway", kServiceRunning);
    IniFile::ClearCache();
  }
  void TearDown() override { UnloadLanguageLibrary(); }

  std::string MonitorFile() const { return install_.File("monitors.ini"); }
  // Replaces the monitor file; the next read sees it.
  void WriteMonitors(const std::string& content) {
    WriteFileBytes(MonitorFile(), content);
    IniFile::ClearCache();
  }
  std::string LogText() const {
    const std::string name = install_.File("Log/Kv_LogFile.log");
    return FileExists(name) ? ReadFileBytes(name) : std::string();
  }
  std::vector<std::string> SmsRequests() const {
    const std::string dir = install_.File("gateway/SMS/Out");
    return std::filesystem::exists(dir) ? ListDir(dir) : std::vector<std::string>{};
  }
  std::string SmsRequestText(const std::string& name) const {
    return IniFile(install_.File("gateway/SMS/Out/") + name).ReadString("SMS", "MessageText", "<missing>");
  }
  std::string SmsRequestNumber(const std::string& name) const {
    return IniFile(install_.File("gateway/SMS/Out/") + name).ReadString("SMS", "RecipientNumber", "<missing>");
  }

  // A monitor object of `typeWord` with string fields set.
  static std::unique_ptr<TMonitoring> Monitor(std::string_view typeWord,
                                              std::vector<std::pair<std::string, std::string>> fields = {}) {
    auto monitor = CreateMonitor(typeWord);
    for (auto& [key, value] : fields) *monitor->StringField(key) = value;
    return monitor;
  }
  // An action string: prefix and main value, then fields each after the mark.
  static std::string Action(std::string head, const std::vector<std::string>& fields = {}) {
    for (const std::string& f : fields) head += std::string(kActionFieldMark) + f;
    return head;
  }

  Installation install_;
  ManualClock clock_;
  ScopedClock scope_;
  std::shared_ptr<ScriptedServiceBackend> services_ = std::make_shared<ScriptedServiceBackend>();
  ScopedServiceBackend serviceScope_{services_};
  std::shared_ptr<RecordingAlertChannels> channels_ = std::make_shared<RecordingAlertChannels>();
};

}  // namespace korvane::test
