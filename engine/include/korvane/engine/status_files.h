#pragma once
// The engine's status files: the keys Status, Alerts and Notified that the
// engine writes into the monitor file (in the section named by the monitor's
// section number), and the counter file "Temp.ini" (section Temp: Alerts,
// Checks, Tray).
//
// Every counter is a read-modify-write under the file's lock (one
// IniFile::UpdateGrouped), so threads and programs counting at the same
// moment never lose an increment, and every other key of the file survives.
// With write grouping on (KorvaneEngine) the writes of many checks reach the
// disk together, within the grouping delay; this process reads them back at
// once. A write that
// cannot happen raises IniError naming the file (the check's catch-all logs
// it); reads of missing keys give 0.

#include <cstdint>
#include <string>
#include <string_view>

namespace korvane {

// While one lives on a thread, the monitor-file writes of that thread
// (Status, Alerts) and the check's database rows belong to a monitor of type
// `typeWord`: each goes into its section only while that section still
// names the type when the write reaches the file (a monitor file replaced
// during the check may hold another monitor there now); otherwise the write
// is dropped. Nests; the innermost one holds.
//
// A check may also bring the memo of its monitor's status writes: what it
// last wrote and the monitor file's mark just before (see
// IniFile::CurrentMark). While that mark stays, writing the same status
// again would change nothing, and is not even looked up; nor is the type of
// a section found in a document of the same mark before.
struct StatusMemo {
  int index = -1;  // the monitor whose status it is
  std::uint64_t mark = 0;
  std::string text;
  // The mark of the monitor file's document in which the section was last
  // found to name the check's type (MonitorSectionHolds); 0 when none.
  std::uint64_t typeMark = 0;
};

class ScopedCheckedType {
 public:
  explicit ScopedCheckedType(std::string_view typeWord, StatusMemo* memo = nullptr);
  ~ScopedCheckedType();
  ScopedCheckedType(const ScopedCheckedType&) = delete;
  ScopedCheckedType& operator=(const ScopedCheckedType&) = delete;

 private:
  std::string_view previous_;
  StatusMemo* previousMemo_;
};

// The type word of the innermost ScopedCheckedType of this thread; empty
// when there is none.
std::string_view CheckedType();

// True when section Index of the monitor file, as it is on disk now (with
// this process's writes not yet there), names `typeWord`, or when
// `typeWord` is empty.
bool MonitorSectionHolds(int index, std::string_view typeWord);

// Monitor file, section Index: Status := Text.
void WriteMonitorStatus(int index, std::string_view text);
// Monitor file, section Index: Alerts := Alerts + 1 (0 when missing).
void IncMonitorAlerts(int index);
// Monitor file: Alerts := 0 in every numbered section 0 .. n-1, in one write.
void ResetMonitorAlerts();
// Monitor file, section Index: Notified := Value.
void WriteMonitorNotified(int index, bool value);

// "Temp.ini", section Temp: Alerts, Checks and Tray := 0, in one write.
void ResetTempCounters();
// "Temp.ini", section Temp: Alerts (or Checks) := itself + 1.
void IncTempAlerts();
void IncTempChecks();
// "Temp.ini", section Temp: Tray := Value.
void WriteTempTray(bool value);

}  // namespace korvane
