// The status files: counters under the file's lock, other keys kept.

#include "korvane/engine/status_files.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace korvane::test
