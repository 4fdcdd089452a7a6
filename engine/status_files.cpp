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
  file.UpdateGroupedUnless(
      [&](const IniDocument& doc) { return doc.FindRaw(section, key) == value; },
      [section, key = std::string(key), value = std::string(value)](IniDocument& doc) {
        doc.WriteString(section, key, value);
      });
}

thread_local std::string_view checkedType;
thread_local StatusMemo* statusMemo = nullptr;

// The edit applies only while the section names the check's type (always
// when no check runs on the thread). It runs again at the replacement should
// the file have changed on disk, so the test happens against the file the
// write goes into.
bool Holds(const IniDocument& doc, const std::string& section, const std::string& type) {
  return type.empty() || doc.ReadString(section, "MonitoryType", std::string()) == type;
}

}  // namespace

ScopedCheckedType::ScopedCheckedType(std::string_view typeWord, StatusMemo* memo)
    : previous_(checkedType), previousMemo_(statusMemo) {
  checkedType = typeWord;
  statusMemo = memo;
}
ScopedCheckedType::~ScopedCheckedType() {
  checkedType = previous_;
  statusMemo = previousMemo_;
}

std::string_view CheckedType() { return checkedType; }

bool MonitorSectionHolds(int index, std::string_view typeWord) {
  if (typeWord.empty()) return true;
  // A check's memo knows the document in which it last found its type.
  StatusMemo* const memo = statusMemo && statusMemo->index == index && typeWord == checkedType ? statusMemo : nullptr;
  bool holds = false;
  IniFile(GetMonitorFileName()).ReadCurrent([&](const IniDocument& doc) {
    if (memo && memo->typeMark == doc.Mark()) {
      holds = true;
      return;
    }
    holds = doc.ReadString(std::to_string(index), "MonitoryType", std::string()) == typeWord;
    if (holds && memo) memo->typeMark = doc.Mark();
  });
  return holds;
}

void WriteMonitorStatus(int index, std::string_view text) {
  IniFile file(GetMonitorFileName());
  StatusMemo* const memo = statusMemo;
  const std::uint64_t before = memo ? file.CurrentMark() : 0;
  if (before != 0 && memo->index == index && memo->mark == before && memo->text == text) return;
  std::string section = std::to_string(index);
  std::string type(checkedType);
  file.UpdateGroupedUnless(
          [&](const IniDocument& doc) { return !Holds(doc, section, type) || doc.FindRaw(section, "Status") == text; },
          [section, value = std::string(text), type](IniDocument& doc) {
            if (Holds(doc, section, type)) doc.WriteString(section, "Status", value);
          });
  if (memo) {
    memo->index = index;
    memo->mark = before;
    memo->text = text;
  }
}

void IncMonitorAlerts(int index) {
  IniFile(GetMonitorFileName())
      .UpdateGrouped([section = std::to_string(index), type = std::string(checkedType)](IniDocument& doc) {
        if (Holds(doc, section, type)) doc.WriteInteger(section, "Alerts", doc.ReadInt64(section, "Alerts", 0) + 1);
      });
}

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
