#pragma once
// Schedule entries of a monitor: "D, HH:MM - HH:MM", where D is the day
// (0 Monday ... 6 Sunday, 7 every day) and the two times open and close a
// window of that day. New monitors start with kDefaultScheduleEntry.

#include <string>
#include <string_view>

namespace korvane {

inline constexpr std::string_view kDefaultScheduleEntry = "7, 00:00 - 23:59";

// The text of an entry in the monitor editors' schedule list: the day's name
// followed by the entry without its first two characters, for example
// "Monday, " + " 00:00 - 23:59". The names are English when the registry
// value Language is "english" in any case, German otherwise (a missing value
// included). "" for an entry that does not begin with a day digit 0-7.
std::string GetScheduleCaption(std::string_view entry);

// The four two-character parts of an entry, taken by position alone; nothing
// is tested. A short entry gives short or empty parts.
void SplitSchedule(std::string_view entry, std::string& startHour, std::string& startMinute,
                   std::string& endHour, std::string& endMinute);

// True when the start lies strictly before the end. False when any part is no
// decimal number, an hour is above 23 or a minute above 59.
bool IsScheduleWindowValid(std::string_view startHour, std::string_view startMinute,
                           std::string_view endHour, std::string_view endMinute);

}  // namespace korvane
