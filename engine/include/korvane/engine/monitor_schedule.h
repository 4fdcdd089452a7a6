#pragma once
// A monitor's schedule: when its checks test, and the date words of its
// alert texts.
//
// A monitor's schedule is the section "<n>Schedule" of the monitor file, keys
// "0", "1", ...; each entry reads "D, HH:MM - HH:MM" with D the day (0 Monday
// ... 6 Sunday, 7 every day). Time comes from CurrentClock().

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane {

class IniDocument;

// Today as a schedule day: Monday 0 ... Sunday 6.
int GetTodayScheduleDay();

// The day digit at the start of Entry (0-9); -1 when the entry is empty or
// does not begin with a digit (a malformed entry).
int GetScheduleEntryDay(std::string_view entry);

// True when the present time of day lies strictly after StartHour:StartMinute
// and strictly before EndHour:EndMinute (millisecond resolution). False for
// any part that is no number, an hour above 23 or a minute above 59, and for a
// window whose end is not after its start (22:00 - 06:00 never holds).
bool IsInTimeWindow(std::string_view startHour, std::string_view startMinute, std::string_view endHour,
                    std::string_view endMinute);

// The malformed schedule entries an engine has named in the text log, so
// that each is named once per engine run (EngineState::scheduleReports; a
// test that runs the schedule without an engine holds its own).
// Thread-safe.
class ScheduleEntryReports {
 public:
  // True the first time it is asked for `entry` of monitor `index`.
  bool FirstReport(int index, std::string_view entry);

 private:
  std::mutex mutex_;
  std::set<std::pair<int, std::string>> reported_;
};

// The schedule test of monitor section Index. Entries are read from the file
// now, in key order. An entry matches when its day is 7 or today and the
// present time lies in its window.
//  - ScheduleMonitoring true (test only inside the windows): true when an
//    entry matches.
//  - ScheduleMonitoring false (test only outside): true when at least one
//    entry was read and none matches.
// Without entries the result is false in both modes (never tested). A
// malformed entry (empty, or not starting with a day digit) never matches and
// is reported once per engine run (`reports`) with one text-log line naming
// the monitor and the entry. Never raises for a bad entry.
bool IsInSchedule(int index, bool scheduleMonitoring, ScheduleEntryReports& reports);
// The same test on the entries of the schedule section as read already.
bool IsInSchedule(int index, bool scheduleMonitoring, const std::vector<std::string>& entries,
                  ScheduleEntryReports& reports);
// A monitor's schedule entries taken apart once, so that the test at every
// check splits no text: each entry's day (-1: malformed) and its window in
// milliseconds since midnight (none: a part that is no time).
struct ScheduleWindows {
  struct Window {
    std::string entry;
    int day = -1;
    bool timeValid = false;
    std::int64_t startMs = 0;
    std::int64_t endMs = 0;
  };
  std::vector<Window> windows;
};
ScheduleWindows ParseSchedule(const std::vector<std::string>& entries);
// The same test on entries taken apart already.
bool IsInSchedule(int index, bool scheduleMonitoring, const ScheduleWindows& schedule,
                  ScheduleEntryReports& reports);
// The entries "0", "1", ... of section "<index>Schedule", as the test reads them.
std::vector<std::string> ReadScheduleEntries(const IniDocument& doc, int index);

// The English or German name of a day of the week (1 Sunday ... 7 Saturday)
// and of a month (1 January ... 12 December); "" outside the range.
// English only when Language is exactly "english".
std::string GetWeekdayText(int dayOfWeek, std::string_view language);
std::string GetMonthText(int month, std::string_view language);

// " Monday, January 5, 2026 at 09:07:03" (English when Language is exactly
// "english") or " Montag, Januar 5, 2026 um 09:07:03" (any other value, the
// empty one included), for the present moment.
std::string DateTimeText(std::string_view language);

}  // namespace korvane
