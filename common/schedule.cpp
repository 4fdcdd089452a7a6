/*
 * Handles schedule entries of the form "D, HH:MM - HH:MM", where D is a day digit from 0 to 7 and
 * 7 stands for every day. GetScheduleCaption replaces the digit with a localized day name.
 * SplitSchedule cuts the four time fields out by fixed offsets. IsScheduleWindowValid checks those
 * fields as a same-day window. Offsets are applied after conversion from UTF-8 with Utf8ToAnsi,
 * and each extracted piece is converted back.
 */
#include "korvane/common/schedule.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>

#include "korvane/common/paths.h"
#include "korvane/platform/codepage.h"

namespace korvane {

namespace {

// Day names by day digit, each with its comma and blank.
constexpr std::array<std::string_view, 8> kEnglishDays = {"Monday, ", "Tuesday, ",  "Wednesday, ", "Thursday, ",
                                                          "Friday, ", "Saturday, ", "Sunday, ",    "Everyday, "};
// Same order as kEnglishDays: indices 0 to 6 are Monday to Sunday, and 7 is every day.
constexpr std::array<std::string_view, 8> kGermanDays = {"Montag, ",  "Dienstag, ", "Mittwoch, ", "Donnerstag, ",
                                                         "Freitag, ", "Samstag, ",  "Sonntag, ",  "T\xC3\xA4glich, "};

// A decimal number with an optional sign; none for anything else.
std::optional<int> ParseDecimal(std::string_view text) {
  // from_chars rejects a leading '+', so one is stripped here. A '-' is still parsed, and
  // TimeOfDay's range checks then reject the negative value.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Empty text or trailing characters, as in "12a", give no value.
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// Minutes since midnight of a valid time of day; none otherwise.
std::optional<int> TimeOfDay(std::string_view hour, std::string_view minute) {
  const auto h = ParseDecimal(hour);
  const auto m = ParseDecimal(minute);
  if (!h || !m || *h < 0 || *h > 23 || *m < 0 || *m > 59) return std::nullopt;
  // For example, "08" and "30" give 8*60+30 = 510.
  return *h * 60 + *m;
}

}  // namespace

std::string GetScheduleCaption(std::string_view entry) {
  // Positions count Windows-1252 characters, as the entries are stored.
  const std::string s = Utf8ToAnsi(entry);
  // Returns an empty caption for an empty entry or a first character outside '0'..'7'.
  if (s.empty() || s[0] < '0' || s[0] > '7') return {};
  const auto day = static_cast<std::size_t>(s[0] - '0');
  // A case-insensitive match on "english" selects English. Every other language, including an
  // empty one, gets German captions.
  const bool english = AnsiUpperCase(GetLocalizationLanguage()) == "ENGLISH";
  // The first two characters (digit and comma) are replaced by the day name. An entry of one
  // character keeps nothing after it.
  return std::string(english ? kEnglishDays[day] : kGermanDays[day]) + AnsiToUtf8(s.substr(std::min<std::size_t>(2, s.size())));
}

void SplitSchedule(std::string_view entry, std::string& startHour, std::string& startMinute,
                   std::string& endHour, std::string& endMinute) {
  std::string work = Utf8ToAnsi(entry);
  // drop and take clamp to what remains, so a short entry leaves later fields empty instead of
  // throwing.
  auto drop = [&work](std::size_t n) { work.erase(0, std::min(n, work.size())); };
  auto take = [&work](std::size_t n) { return AnsiToUtf8(work.substr(0, std::min(n, work.size()))); };
  drop(3);  // "D, "
  startHour = take(2);
  drop(3);  // "HH:"
  startMinute = take(2);
  drop(5);  // "MM - "
  endHour = take(2);
  drop(3);  // "HH:"
  // The end minute takes the whole remainder, so for "1, 08:30 - 17:45" the fields are "08", "30",
  // "17" and "45". Any extra trailing text lands here and fails validation.
  endMinute = AnsiToUtf8(work);
}

bool IsScheduleWindowValid(std::string_view startHour, std::string_view startMinute,
                           std::string_view endHour, std::string_view endMinute) {
  const auto start = TimeOfDay(startHour, startMinute);
  const auto end = TimeOfDay(endHour, endMinute);
  // The comparison is strict: equal times, or a window past midnight such as 22:00 to 02:00, are
  // invalid.
  return start && end && *start < *end;
}

}  // namespace korvane
