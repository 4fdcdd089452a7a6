// The monitor list: whole-file saves and the byte-exact monitor files.
//
// The golden files in tests/config/golden/ pin the format byte for byte
// (CR LF line ends, Windows-1252 text, enciphered secrets under the default
// pass phrase). They were written by the saves these tests make, with the
// monitors that test::FillDistinct fills, and checked key by key against the
// key order of each type's monitor section before they were kept. To write
// them afresh after a deliberate change of the format, run this test program
// with KORVANE_UPDATE_GOLDEN=1 and review the difference.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "korvane/config/monitors.h"
#include "monitor_test_util.h"

namespace korvane {
namespace {

using MonitorListTest = test::MonitorFileTest;

std::string GoldenPath(const std::string& name) { return std::string(KORVANE_CONFIG_TEST_DIR) + "/golden/" + name; }

// Compares the monitor file with a golden file, or writes the golden file
// when asked to.
void ExpectGolden(const std::string& actual, const std::string& name) {
  if (std::getenv("KORVANE_UPDATE_GOLDEN")) test::WriteFileBytes(GoldenPath(name), actual);
  ASSERT_TRUE(test::FileExists(GoldenPath(name))) << name;
  const std::string golden = test::ReadFileBytes(GoldenPath(name));
  EXPECT_EQ(actual, golden) << name;
}

// A list of one monitor per type word, in the list's type order, each
// filled with distinctive values.
void AddOneOfEach(TMonitoring& list, const std::vector<std::string>& words) {
  int seed = 1;
  for (const std::string& word : words) {
    auto monitor = CreateMonitor(word);
    test::FillDistinct(*monitor, seed++);
    monitor->Index = 40;  // the list's save renumbers
    list.Items.push_back(std::move(monitor));
  }
}

TEST_F(MonitorListTest, WholeListSaveOfEveryType) {
  WriteMonFile("[0]\r\nMonitoryType=SERVICE\r\nNotified=1\r\n");
  TMonitoring list;
  AddOneOfEach(list, test::TypeWords());
  list.Save();
  ExpectGolden(MonFileBytes(), "one_of_each.ini");
  for (std::size_t k = 0; k < list.Items.size(); ++k) {
    EXPECT_EQ(list.Items[k]->Index, static_cast<int>(k));
    EXPECT_EQ(list.Items[k]->Actions.Index, static_cast<int>(k));
  }

  TMonitoring loaded;
  loaded.Load();
  ASSERT_EQ(loaded.Items.size(), list.Items.size());
  for (std::size_t k = 0; k < list.Items.size(); ++k) test::ExpectSameStoredFields(*list.Items[k], *loaded.Items[k]);
}

// Saving monitor 1 of three erases its sections and writes them anew at the
// end of the file.
TEST_F(MonitorListTest, EditingTheMiddleMonitorMovesItsSectionsToTheEnd) {
  TMonitoring list;
  AddOneOfEach(list, {"SERVICE", "DIRECTORY", "HOST"});
  list.Save();

  TMonitoring loaded;
  loaded.Load();
  ASSERT_EQ(loaded.Items.size(), 3U);
  auto& directory = dynamic_cast<TDirectoryMon&>(*loaded.Items[1]);
  directory.Directory = "/srv/sp\xC3\xA4ter";
  directory.Comments = {"one line"};
  directory.Schedule = {"6, 00:00 - 23:59"};
  directory.Save();

  EXPECT_EQ(MonFileDoc().ReadSections(),
            (std::vector<std::string>{"0", "0Schedule", "2", "2Schedule", "1", "1Schedule"}));
  ExpectGolden(MonFileBytes(), "edit_middle_of_three.ini");
}

TEST_F(MonitorListTest, ANewMonitorFillsAGap) {
  TMonitoring list;
  AddOneOfEach(list, {"SERVICE", "FILE", "PROCESS", "DRIVE"});
  list.Save();
  IniFile(MonFile()).Update([](IniDocument& doc) {
    doc.EraseSection("2");
    doc.EraseSection("2Schedule");
  });

  TScriptMon script;
  test::FillDistinct(script, 9);
  script.Save();
  EXPECT_EQ(script.Index, 2);
  ExpectGolden(MonFileBytes(), "new_fills_gap.ini");
}

// The list's save keeps exactly the list's monitors: what the engine wrote
// and the model does not keep (Notified), sections of unknown type words,
// sections after a gap and keys the model does not know are gone, and the
// status and alert count go back as the list loaded them.
TEST_F(MonitorListTest, WholeListSaveKeepsOnlyTheListsMonitors) {
  WriteMonFile(
      "[0]\r\nMonitoryType=SERVICE\r\nStatus=OK\r\nAlerts=2\r\nNotified=1\r\nOldKey=x\r\n"
      "[1]\r\nMonitoryType=REMOVED\r\nStatus=gone\r\n"
      "[2]\r\nMonitoryType=FILE\r\nAlerts=5\r\n[2Schedule]\r\n0=1, 08:00 - 17:00\r\n"
      "[4]\r\nMonitoryType=HOST\r\n[Extra]\r\nKey=1\r\n");
  TMonitoring list;
  list.Load();
  ASSERT_EQ(list.Items.size(), 2U);
  EXPECT_EQ(list.Items[1]->Index, 2);

  IniFile(MonFile()).WriteString("0", "Status", "Failed");  // the engine, after the load
  list.Save();
  EXPECT_EQ(list.Items[1]->Index, 1);

  const auto doc = MonFileDoc();
  EXPECT_EQ(doc.ReadSections(), (std::vector<std::string>{"0", "0Schedule", "1", "1Schedule"}));
  EXPECT_EQ(doc.ReadString("0", "Status", ""), "OK");
  EXPECT_EQ(doc.ReadString("0", "Alerts", ""), "2");
  EXPECT_FALSE(doc.ValueExists("0", "Notified"));
  EXPECT_FALSE(doc.ValueExists("0", "OldKey"));
  EXPECT_EQ(doc.ReadString("1", "MonitoryType", ""), "FILE");
  EXPECT_FALSE(doc.ValueExists("1", "Alerts"));
  EXPECT_EQ(doc.ReadString("1Schedule", "0", ""), "1, 08:00 - 17:00");
}

TEST_F(MonitorListTest, SavingAnEmptyListLeavesAnEmptyFile) {
  WriteMonFile("[0]\r\nMonitoryType=SERVICE\r\n");
  TMonitoring list;
  list.Save();
  EXPECT_EQ(MonFileBytes(), "");
  list.Load();
  EXPECT_TRUE(list.Items.empty());
}

}  // namespace
}  // namespace korvane
