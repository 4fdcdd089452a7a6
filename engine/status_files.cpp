// The engine's status keys in the monitor file and the counters of "Temp.ini".

#include "korvane/engine/status_files.h"

#include <string>

#include "korvane/common/paths.h"
#include "korvane/platform/ini_file.h"

namespace korvane {

namespace {

constexpr std::string_view kTempSection = "Temp";

void Increment(IniFile file, std::string_view section, std::string_view key) {
  file.Update([&](IniDocument& doc) { doc.WriteInteger(section, key, doc.ReadInt64(section, key, 0) + 1); });
}

}  // namespace

void WriteMonitorStatus(int index, std::string_view text) {
  IniFile(GetMonitorFileName()).WriteString(std::to_string(index), "Status", text);
}

void IncMonitorAlerts(int index) { Increment(IniFile(GetMonitorFileName()), std::to_string(index), "Alerts"); }

void ResetMonitorAlerts() {
  IniFile(GetMonitorFileName()).Update([](IniDocument& doc) {
    for (int i = 0; doc.SectionExists(std::to_string(i)); ++i) doc.WriteString(std::to_string(i), "Alerts", "0");
  });
}

void WriteMonitorNotified(int index, bool value) {
  IniFile(GetMonitorFileName()).WriteBool(std::to_string(index), "Notified", value);
}

void ResetTempCounters() {
  IniFile(GetTempIniFileName()).Update([](IniDocument& doc) {
    doc.WriteInteger(kTempSection, "Alerts", 0);
    doc.WriteInteger(kTempSection, "Checks", 0);
    doc.WriteInteger(kTempSection, "Tray", 0);
  });
}

void IncTempAlerts() { Increment(IniFile(GetTempIniFileName()), kTempSection, "Alerts"); }
void IncTempChecks() { Increment(IniFile(GetTempIniFileName()), kTempSection, "Checks"); }

void WriteTempTray(bool value) { IniFile(GetTempIniFileName()).WriteBool(kTempSection, "Tray", value); }

}  // namespace korvane
