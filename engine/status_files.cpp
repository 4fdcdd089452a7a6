// The engine's status keys in the monitor file and the counters of "Temp.ini".

#include "korvane/engine/status_files.h"

#include <string>

#include "korvane/common/paths.h"
#include "korvane/platform/ini_file.h"

namespace korvane {

namespace {

constexpr std::string_view kTempSection = "Temp";

// Every write here is grouped (IniFile::UpdateGrouped): the edit keeps its
// own copies of names and values, as it may run again at the replacement.
void Increment(IniFile file, std::string_view section, std::string_view key) {
  file.UpdateGrouped([section = std::string(section), key = std::string(key)](IniDocument& doc) {
    doc.WriteInteger(section, key, doc.ReadInt64(section, key, 0) + 1);
  });
}

void Assign(IniFile file, std::string section, std::string_view key, std::string_view value) {
  file.UpdateGrouped([section = std::move(section), key = std::string(key), value = std::string(value)](
                         IniDocument& doc) { doc.WriteString(section, key, value); });
}

}  // namespace

void WriteMonitorStatus(int index, std::string_view text) {
  Assign(IniFile(GetMonitorFileName()), std::to_string(index), "Status", text);
}

void IncMonitorAlerts(int index) { Increment(IniFile(GetMonitorFileName()), std::to_string(index), "Alerts"); }

void ResetMonitorAlerts() {
  IniFile(GetMonitorFileName()).UpdateGrouped([](IniDocument& doc) {
    for (int i = 0; doc.SectionExists(std::to_string(i)); ++i) doc.WriteString(std::to_string(i), "Alerts", "0");
  });
}

void WriteMonitorNotified(int index, bool value) {
  Assign(IniFile(GetMonitorFileName()), std::to_string(index), "Notified", value ? "1" : "0");
}

void ResetTempCounters() {
  IniFile(GetTempIniFileName()).UpdateGrouped([](IniDocument& doc) {
    doc.WriteInteger(kTempSection, "Alerts", 0);
    doc.WriteInteger(kTempSection, "Checks", 0);
    doc.WriteInteger(kTempSection, "Tray", 0);
  });
}

void IncTempAlerts() { Increment(IniFile(GetTempIniFileName()), kTempSection, "Alerts"); }
void IncTempChecks() { Increment(IniFile(GetTempIniFileName()), kTempSection, "Checks"); }

void WriteTempTray(bool value) {
  Assign(IniFile(GetTempIniFileName()), std::string(kTempSection), "Tray", value ? "1" : "0");
}

}  // namespace korvane
