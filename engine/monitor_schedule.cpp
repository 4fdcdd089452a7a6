// A monitor's schedule test and the date words.

#include "korvane/engine/monitor_schedule.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>

#include "korvane/common/paths.h"
#include "korvane/common/schedule.h"
#include "korvane/engine/check_frame.h"
#include "korvane/platform/clock.h"
#include "korvane/platform/ini_file.h"

namespace korvane {

namespace {

// A two-character part as a number within 0..Limit; -1 otherwise.
int PartValue(std::string_view part, int limit) {
  // Digits are read as a decimal number with no length check. Empty input, any non-digit, or a
  // value above `limit` gives -1. For example, "07" with limit 23 gives 7, and "60" with limit 59
  // gives -1.
  if (part.empty()) return -1;
  int value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value <= limit ? value : -1;
}

// The present moment as the schedule sees it: the schedule's day (0 Monday
// .. 6 Sunday) and the milliseconds since local midnight.
struct ScheduleMoment {
  int day;
  std::int64_t timeOfDayMs;
};

// tm_wday counts from Sunday (0). Adding 6 modulo 7 moves Sunday to 6 and Monday to 0. The
// sub-second part comes from the epoch count modulo 1000, and a negative remainder is shifted by
// 1000 to keep it in 0..999. For example, 14:05:30.250 gives ((14*60+5)*60+30)*1000+250 =
// 50730250.
ScheduleMoment ScheduleNow() {
  const auto now = CurrentClock().Now();
  const std::tm local = ToLocalTime(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  return {(local.tm_wday + 6) % 7,
          ((local.tm_hour * 60 + local.tm_min) * 60 + local.tm_sec) * std::int64_t{1000} + (ms < 0 ? ms + 1000 : ms)};
}

// The window of the parts in milliseconds since midnight; false for a part
// that is no time.
bool WindowOf(std::string_view startHour, std::string_view startMinute, std::string_view endHour,
              std::string_view endMinute, std::int64_t& start, std::int64_t& end) {
  // Hours are limited to 23 and minutes to 59. `start` and `end` are written only when all four
  // parts parse. For example, 08:30 to 17:00 gives 30600000 and 61200000.
  const int sh = PartValue(startHour, 23), sm = PartValue(startMinute, 59);
  const int eh = PartValue(endHour, 23), em = PartValue(endMinute, 59);
  if (sh < 0 || sm < 0 || eh < 0 || em < 0) return false;
  start = (sh * 60 + sm) * std::int64_t{60000};
  end = (eh * 60 + em) * std::int64_t{60000};
  return true;
}

bool InTimeWindow(std::string_view startHour, std::string_view startMinute, std::string_view endHour,
                  std::string_view endMinute, std::int64_t nowMs) {
  std::int64_t start = 0, end = 0;
  // Both bounds are exclusive, so the exact start and end moments fall outside. A window whose end
  // is not after its start never matches.
  return WindowOf(startHour, startMinute, endHour, endMinute, start, end) && nowMs > start && nowMs < end;
}

bool English(std::string_view language) { return language == "english"; }

}  // namespace

int GetTodayScheduleDay() { return ScheduleNow().day; }

// The first character alone is the day, so any digit 0..9 is accepted here. IsInSchedule treats 7
// as every day. An empty entry or a leading non-digit gives -1, which marks the entry as invalid.
int GetScheduleEntryDay(std::string_view entry) {
  if (entry.empty() || entry[0] < '0' || entry[0] > '9') return -1;
  return entry[0] - '0';
}

bool IsInTimeWindow(std::string_view startHour, std::string_view startMinute, std::string_view endHour,
                    std::string_view endMinute) {
  return InTimeWindow(startHour, startMinute, endHour, endMinute, ScheduleNow().timeOfDayMs);
}

std::vector<std::string> ReadScheduleEntries(const IniDocument& doc, int index) {
  // Index 3, for example, reads section "3Schedule" under keys "0", "1", … up to the section's
  // entry count. A key that is missing reads as "", which later counts as an invalid entry.
  const std::string section = std::to_string(index) + "Schedule";
  std::vector<std::string> entries;
  const std::size_t count = doc.ReadSection(section).size();
  for (std::size_t i = 0; i < count; ++i) entries.push_back(doc.ReadString(section, std::to_string(i), ""));
  return entries;
}

bool ScheduleEntryReports::FirstReport(int index, std::string_view entry) {
  std::lock_guard lock(mutex_);
  // The pair is inserted under the lock, so only the first caller for a given monitor and entry
  // gets true, even across threads. Each invalid entry is therefore logged once.
  return reported_.emplace(index, std::string(entry)).second;
}

bool IsInSchedule(int index, bool scheduleMonitoring, ScheduleEntryReports& reports) {
  std::vector<std::string> entries;
  IniFile(GetMonitorFileName()).Read([&](const IniDocument& doc) { entries = ReadScheduleEntries(doc, index); });
  return IsInSchedule(index, scheduleMonitoring, entries, reports);
}

bool IsInSchedule(int index, bool scheduleMonitoring, const std::vector<std::string>& entries,
                  ScheduleEntryReports& reports) {
  return IsInSchedule(index, scheduleMonitoring, ParseSchedule(entries), reports);
}

// Every entry is kept, invalid ones included, so IsInSchedule can report them. Only an entry with
// a valid day has its times split and checked.
ScheduleWindows ParseSchedule(const std::vector<std::string>& entries) {
  ScheduleWindows schedule;
  schedule.windows.reserve(entries.size());
  for (const std::string& entry : entries) {
    ScheduleWindows::Window window;
    window.entry = entry;
    window.day = GetScheduleEntryDay(entry);
    if (window.day >= 0) {
      std::string startHour, startMinute, endHour, endMinute;
      SplitSchedule(entry, startHour, startMinute, endHour, endMinute);
      window.timeValid = WindowOf(startHour, startMinute, endHour, endMinute, window.startMs, window.endMs);
    }
    schedule.windows.push_back(std::move(window));
  }
  return schedule;
}

bool IsInSchedule(int index, bool scheduleMonitoring, const ScheduleWindows& schedule,
                  ScheduleEntryReports& reports) {
  // With no entries the monitor is outside its schedule, whichever mode is set.
  if (schedule.windows.empty()) return false;

  // One reading of the clock for all entries.
  const ScheduleMoment now = ScheduleNow();
  // In schedule mode, the first matching window gives true and no match gives false. Otherwise the
  // windows are exclusions, and the result is true only when none matched. Day 7 matches any day.
  // An entry with a valid day but bad times never matches and is not reported. For example, on
  // Monday at 09:00, entry day 0 with 08:00 to 17:00 gives true in schedule mode and false
  // otherwise.
  bool matched = false;
  for (const ScheduleWindows::Window& window : schedule.windows) {
    if (window.day < 0) {
      if (reports.FirstReport(index, window.entry))
        LogLineNoThrow("Schedule entry \"" + window.entry + "\" of monitor " + std::to_string(index) +
                       " is not valid and is ignored");
      continue;
    }
    if ((window.day == 7 || window.day == now.day) && window.timeValid && now.timeOfDayMs > window.startMs &&
        now.timeOfDayMs < window.endMs) {
      matched = true;
      if (scheduleMonitoring) return true;
    }
  }
  return scheduleMonitoring ? false : !matched;
}

std::string GetWeekdayText(int dayOfWeek, std::string_view language) {
  static constexpr std::array<std::string_view, 7> en = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                          "Thursday", "Friday", "Saturday"};
  static constexpr std::array<std::string_view, 7> de = {"Sonntag",    "Montag",  "Dienstag", "Mittwoch",
                                                          "Donnerstag", "Freitag", "Samstag"};
  // Day 1 is Sunday through 7 Saturday, which is tm_wday+1 as DateTimeText passes it. Out of range
  // gives an empty text. Any language other than exactly "english" gets the other table.
  if (dayOfWeek < 1 || dayOfWeek > 7) return std::string();
  return std::string(English(language) ? en[dayOfWeek - 1] : de[dayOfWeek - 1]);
}

std::string GetMonthText(int month, std::string_view language) {
  static constexpr std::array<std::string_view, 12> en = {"January", "February", "March",     "April",
                                                           "May",     "June",     "July",      "August",
                                                           "September", "October", "November", "December"};
  static constexpr std::array<std::string_view, 12> de = {"Januar", "Februar", "M\xC3\xA4rz", "April",
                                                           "Mai",    "Juni",    "Juli",        "August",
                                                           "September", "Oktober", "November", "Dezember"};
  // Months count from 1 (tm_mon+1). Out of range gives an empty text.
  if (month < 1 || month > 12) return std::string();
  return std::string(English(language) ? en[month - 1] : de[month - 1]);
}

std::string DateTimeText(std::string_view language) {
  const std::tm t = CurrentClock().LocalNow();
  // "hh:mm:ss" takes 8 characters plus the terminator.
  char time[16];
  std::snprintf(time, sizeof time, "%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
  // The text starts with a space, then weekday, month name, day of month, full year (tm_year
  // counts from 1900), " at " or " um ", and the zero-padded time.
  return " " + GetWeekdayText(t.tm_wday + 1, language) + ", " + GetMonthText(t.tm_mon + 1, language) + " " +
         std::to_string(t.tm_mday) + ", " + std::to_string(t.tm_year + 1900) +
         (English(language) ? " at " : " um ") + time;
}

}  // namespace korvane
