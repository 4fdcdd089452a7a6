// The schedule test, the time window and the date words.

#include "korvane/engine/monitor_schedule.h"

#include <gtest/gtest.h>

#include "engine_fixture.h"

namespace korvane::test {
namespace {

class ScheduleTest : public EngineFixture {
 protected:
  ScheduleEntryReports reports_;
  // Writes monitor 0 as a SERVICE monitor whose schedule section holds only `entries`, replacing
  // whatever the previous call wrote.
  void Schedule(const std::string& entries) { WriteFileBytes(MonitorFile(), "[0]\r\nMonitoryType=SERVICE\r\n[0Schedule]\r\n" + entries); }
  // Day 0 is the Monday set below and `day` counts forward from it. With `inside` true the result
  // is whether the time falls in a window; with false, whether it falls outside every window.
  bool At(int day, int hour, int minute, bool inside, int second = 0) {
    clock_.Set(ManualClock::LocalTime(2026, 1, 5 + day, hour, minute, second));  // 5 Jan 2026 is a Monday
    // The monitor file may have just been rewritten, so the cache is cleared before the schedule
    // is read.
    IniFile::ClearCache();
    // `reports_` lives as long as the test, so a bad entry seen on an earlier call is not logged
    // again.
    return IsInSchedule(0, inside, reports_);
  }
};

TEST_F(ScheduleTest, EveryDayOfficeHours) {
  Schedule("0=7, 08:00 - 17:00\r\n");
  // Both ends of a window lie outside at whole minutes: 08:00 and 17:00 give false with `inside`
  // true. 17:30 and 07:00 give true only in outside mode.
  struct Case { int hour, minute; bool inside, expected; } cases[] = {
      {12, 0, true, true}, {8, 0, true, false}, {17, 30, true, false}, {17, 0, true, false},
      {17, 30, false, true}, {7, 0, false, true}, {12, 0, false, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(At(0, c.hour, c.minute, c.inside), c.expected) << c.hour << ":" << c.minute << " inside=" << c.inside;
  EXPECT_TRUE(At(0, 8, 0, true, 1)) << "one second after the start lies inside";
}

TEST_F(ScheduleTest, TwoMondayWindowsOutsideMode) {
  Schedule("0=0, 08:00 - 12:00\r\n1=0, 13:00 - 17:00\r\n");
  // 12:30 falls between Monday's two windows.
  EXPECT_TRUE(At(0, 12, 30, false));
  EXPECT_FALSE(At(0, 10, 0, false));
  EXPECT_FALSE(At(0, 14, 0, false));
  // No entry names Tuesday, so outside mode matches all day.
  EXPECT_TRUE(At(1, 10, 0, false)) << "Tuesday: all day";
  EXPECT_TRUE(At(0, 10, 0, true));
  EXPECT_FALSE(At(1, 10, 0, true));
}

TEST_F(ScheduleTest, NoEntriesAndOvernightWindowsNeverMatch) {
  Schedule("");
  EXPECT_FALSE(At(0, 12, 0, true));
  EXPECT_FALSE(At(0, 12, 0, false));
  // A window whose end is before its start holds no time, not even 23:00 or 03:00.
  Schedule("0=7, 22:00 - 06:00\r\n");
  EXPECT_FALSE(At(0, 23, 0, true));
  EXPECT_FALSE(At(0, 3, 0, true));
  // Non-digit text, hour 24 and minute 60 are each rejected.
  EXPECT_FALSE(IsInTimeWindow("1x", "00", "23", "00"));
  EXPECT_FALSE(IsInTimeWindow("24", "00", "23", "00"));
  EXPECT_FALSE(IsInTimeWindow("00", "60", "23", "00"));
}

TEST_F(ScheduleTest, MalformedEntryNeverMatchesAndIsLoggedOnce) {
  Schedule("0=garbage\r\n1=\r\n2=7, 08:00 - 17:00\r\n");
  EXPECT_TRUE(At(0, 12, 0, true)) << "the good entry after the bad ones still counts";
  EXPECT_TRUE(At(0, 12, 0, true));
  const std::string log = LogText();
  EXPECT_NE(log.find("\"garbage\""), std::string::npos) << log;
  // `find` and `rfind` agree only when the text occurs once.
  EXPECT_EQ(log.find("\"garbage\""), log.rfind("\"garbage\"")) << "reported once";
  Schedule("0=\x01\x02\x03\r\n");
  EXPECT_FALSE(At(0, 12, 0, true));
}

// What an engine has reported is its own: a second engine in the same
// process names the same bad entry again, once.
TEST_F(ScheduleTest, EachEngineReportsAMalformedEntryOnce) {
  WriteFileBytes(MonitorFile(), "[0]\r\nMonitoryType=SERVICE\r\nDisplayName=Demo Service\r\n"
                                "CheckInterval=1 minute(s)\r\nScheduleMonitoring=1\r\n"
                                "[0Schedule]\r\n0=garbage\r\n1=7, 00:00 - 23:59\r\n");
  IniFile::ClearCache();
  // Each round starts a fresh engine with two passes, so the count grows to 1, then 2.
  for (std::size_t engines = 1; engines <= 2; ++engines) {
    auto engine = Start();
    Pass(*engine);
    Pass(*engine);
    EXPECT_EQ(CountOf(LogText(), "\"garbage\""), engines) << LogText();
  }
}

TEST_F(ScheduleTest, DateWords) {
  clock_.Set(ManualClock::LocalTime(2026, 1, 5, 9, 7, 3));
  EXPECT_EQ(DateTimeText("english"), " Monday, January 5, 2026 at 09:07:03");
  // Only the exact lower-case word gives English; "ENGLISH" and the empty text both fall back to
  // German.
  EXPECT_EQ(DateTimeText("ENGLISH"), " Montag, Januar 5, 2026 um 09:07:03");
  EXPECT_EQ(DateTimeText(""), " Montag, Januar 5, 2026 um 09:07:03");
  clock_.Set(ManualClock::LocalTime(2026, 3, 1, 0, 0, 0));
  EXPECT_EQ(DateTimeText("german"), " Sonntag, M\xC3\xA4rz 1, 2026 um 00:00:00");
  // Month 13 and weekday 0 are out of range and give empty text.
  EXPECT_EQ(GetMonthText(13, "english"), "");
  EXPECT_EQ(GetWeekdayText(0, "english"), "");
  EXPECT_EQ(GetScheduleEntryDay("7, 00:00 - 23:59"), 7);
  // An entry with no leading day number gives -1.
  EXPECT_EQ(GetScheduleEntryDay("x"), -1);
}

}  // namespace
}  // namespace korvane::test
