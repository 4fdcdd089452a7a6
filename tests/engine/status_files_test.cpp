// The status files: counters under the file's lock, other keys kept.

#include "korvane/engine/status_files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "engine_fixture.h"

namespace korvane::test {
namespace {

using StatusFilesTest = EngineFixture;

TEST_F(StatusFilesTest, ConcurrentIncrementsAreExactAndOtherKeysSurvive) {
  WriteFileBytes(MonitorFile(), "[0]\r\nMonitoryType=SERVICE\r\nAlerts=5\r\nDisplayName=x\r\n");
  WriteFileBytes(install_.File("Temp.ini"), "[Temp]\r\nAlerts=0\r\n[3]\r\nHash=abc\r\n");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 200; ++i) {
        IncTempAlerts();
        IncTempChecks();
        IncMonitorAlerts(0);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(Temp("Alerts"), "1600");
  EXPECT_EQ(Temp("Checks"), "1600");
  EXPECT_EQ(Read("0", "Alerts"), "1605");
  EXPECT_EQ(IniFile(install_.File("Temp.ini")).ReadString("3", "Hash", ""), "abc");
  EXPECT_EQ(Read("0", "DisplayName"), "x");
}

TEST_F(StatusFilesTest, ResetsAndFlags) {
  WriteFileBytes(MonitorFile(), "[0]\r\nAlerts=5\r\n[1]\r\nAlerts=7\r\n[3]\r\nAlerts=9\r\n");
  ResetMonitorAlerts();
  EXPECT_EQ(Read("0", "Alerts"), "0");
  EXPECT_EQ(Read("1", "Alerts"), "0");
  EXPECT_EQ(Read("3", "Alerts"), "9") << "after the gap nothing is a monitor";
  WriteMonitorNotified(1, false);
  EXPECT_EQ(Read("1", "Notified"), "0");
  WriteTempTray(true);
  EXPECT_EQ(Temp("Tray"), "1");
  ResetTempCounters();
  EXPECT_EQ(Temp("Tray"), "0");
  EXPECT_EQ(Temp("Alerts"), "0");
  EXPECT_EQ(Temp("Checks"), "0");
}

// A check's status and alert count go to its monitor's section only while
// that section still names the monitor's type when the write reaches the
// file: a monitor file replaced meanwhile may hold another monitor there.
TEST_F(StatusFilesTest, WritesOfACheckAreDroppedWhenItsSectionNowHoldsAnotherType) {
  struct Case {
    const char* reason;
    bool replaced;  // the file is replaced between the write and the flush
  } cases[] = {{"the section still holds the host monitor", false},
               {"the section now holds a file monitor", true}};
  for (const Case& c : cases) {
    WriteFileBytes(MonitorFile(), "[0]\r\nMonitoryType=HOST\r\nStatus=OK\r\nAlerts=0\r\n");
    IniFile::ClearCache();
    IniFile::SetWriteGrouping(std::chrono::hours(1));
    {
      const ScopedCheckedType type("HOST");
      WriteMonitorStatus(0, "Offline");
      IncMonitorAlerts(0);
    }
    if (c.replaced) {
      const std::string staged = MonitorFile() + ".new";
      WriteFileBytes(staged, "[0]\r\nMonitoryType=FILE\r\nStatus=OK\r\nAlerts=0\r\n");
      std::filesystem::rename(staged, MonitorFile());
    }
    EXPECT_TRUE(IniFile::FlushGroupedWrites()) << c.reason;
    IniFile::SetWriteGrouping(std::chrono::milliseconds(0));
    IniFile::ClearCache();
    EXPECT_EQ(Read("0", "Status"), c.replaced ? "OK" : "Offline") << c.reason;
    EXPECT_EQ(Read("0", "Alerts"), c.replaced ? "0" : "1") << c.reason;
    EXPECT_EQ(MonitorSectionHolds(0, "HOST"), !c.replaced) << c.reason;
  }
}

// The memo a check keeps of its status writes spares only writes that would
// change nothing: a monitor file replaced on disk (another status, another
// monitor in the section) is written to, or refused, as without it.
TEST_F(StatusFilesTest, TheStatusMemoSparesOnlyWritesThatChangeNothing) {
  const auto onDisk = [this] {
    return IniDocument::Parse(ReadFileBytes(MonitorFile())).ReadString("0", "Status", "<missing>");
  };
  const auto replace = [this](const std::string& bytes) {
    WriteFileBytes(MonitorFile() + ".new", bytes);
    std::filesystem::rename(MonitorFile() + ".new", MonitorFile());
  };
  const auto newRound = [this] {
    IniFile::NewReadRound();
    IniFile(MonitorFile()).Read([](const IniDocument&) {});
  };
  WriteFileBytes(MonitorFile(), "[0]\r\nMonitoryType=HOST\r\nStatus=OK\r\n");
  IniFile::ClearCache();
  IniFile::SetWriteGrouping(std::chrono::hours(1));
  IniFile::SetReadsPerRound(true);
  StatusMemo memo;
  memo.index = 0;
  const auto check = [&](bool holds) {
    newRound();
    const ScopedCheckedType type("HOST", &memo);
    EXPECT_EQ(MonitorSectionHolds(0, "HOST"), holds);
    WriteMonitorStatus(0, "Offline");
    WriteMonitorStatus(0, "Offline");
    EXPECT_EQ(MonitorSectionHolds(0, "HOST"), holds);
    EXPECT_TRUE(IniFile::FlushGroupedWrites());
  };

  check(true);
  EXPECT_EQ(onDisk(), "Offline");
  EXPECT_NE(memo.mark, 0u) << "the second write found nothing to do and kept the mark";

  replace("[0]\r\nMonitoryType=HOST\r\nStatus=OK\r\n");
  check(true);
  EXPECT_EQ(onDisk(), "Offline") << "the status put back on disk is written again";

  replace("[0]\r\nMonitoryType=FILE\r\nStatus=OK\r\n");
  check(false);
  EXPECT_EQ(onDisk(), "OK") << "another monitor's section is left alone";

  IniFile::SetReadsPerRound(false);
  IniFile::SetWriteGrouping(std::chrono::milliseconds(0));
  IniFile::ClearCache();
}

}  // namespace
}  // namespace korvane::test
