// Saving monitors: round trips, key order, secrets, the schedule and comment
// sections, and the monitor file's permissions.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "korvane/common/cipher.h"
#include "korvane/config/monitors.h"
#include "monitor_test_util.h"

namespace korvane {
namespace {

using MonitorSaveTest = test::MonitorFileTest;

std::unique_ptr<TMonitoring> Filled(const std::string& word, int seed) {
  auto monitor = CreateMonitor(word);
  test::FillDistinct(*monitor, seed);
  return monitor;
}

std::unique_ptr<TMonitoring> Loaded(const std::string& word, int index) {
  auto monitor = CreateMonitor(word);
  monitor->LoadSection(index, true);
  return monitor;
}

// The key names of a section as they stand in the file.
std::vector<std::string> KeysOf(const IniDocument& doc, const std::string& section) {
  return doc.ReadSection(section);
}

// The keys a save of Monitor writes into its monitor section, in order:
// the class's keys, then the comment keys, then the actions.
std::vector<std::string> ExpectedKeys(TMonitoring& monitor, bool newMonitor) {
  std::vector<std::string> names;
  for (const MonitorKey* key : monitor.Class()->WriteOrder(newMonitor)) names.emplace_back(key->name);
  if (auto* comments = monitor.CommentList()) {
    names.emplace_back("CommentLines");
    for (std::size_t j = 0; j < comments->size(); ++j) names.push_back("Comment" + std::to_string(j));
  }
  for (std::size_t j = 1; j <= monitor.Actions.ActionStrings.size(); ++j) names.push_back("ACTION" + std::to_string(j));
  return names;
}

// Every class, saved as an edited monitor over an older save of itself and
// as a new monitor after another one, loads back field by field, and writes
// its keys in the order of its table.
TEST_F(MonitorSaveTest, EveryClassRoundTripsAsEditedAndAsNew) {
  for (const std::string& word : test::TypeWords()) {
    SCOPED_TRACE(word);
    WriteMonFile("");

    auto older = Filled(word, 1);
    older->Save();  // new: takes section 0
    ASSERT_EQ(older->Index, 0);
    ASSERT_EQ(older->Actions.Index, 0);

    auto edited = Filled(word, 2);
    edited->Index = 0;
    edited->Save();
    EXPECT_EQ(KeysOf(MonFileDoc(), "0"), ExpectedKeys(*edited, false));
    auto loaded = Loaded(word, 0);
    test::ExpectSameStoredFields(*edited, *loaded);
    EXPECT_EQ(loaded->Countdown, 10);

    auto added = Filled(word, 3);
    added->Save();
    ASSERT_EQ(added->Index, 1);
    EXPECT_EQ(KeysOf(MonFileDoc(), "1"), ExpectedKeys(*added, true));
    test::ExpectSameStoredFields(*added, *Loaded(word, 1));

    // The schedule section holds one key per entry; the printer has none.
    const auto doc = MonFileDoc();
    if (word == "PRINTER") {
      EXPECT_FALSE(doc.HasSectionHeader("1Schedule"));
    } else {
      EXPECT_EQ(KeysOf(doc, "1Schedule"), (std::vector<std::string>{"0", "1"}));
    }
  }
}

// Keys that a load reads and a save does not write.
TEST_F(MonitorSaveTest, ReadOnlyKeysAreNotWritten) {
  WriteMonFile(
      "[0]\r\nMonitoryType=SERVICE\r\nNotificatedUsers=ops\r\n"
      "[1]\r\nMonitoryType=FILE\r\nAlerts=4\r\n"
      "[2]\r\nMonitoryType=ZUNOMAILLOOP\r\nScheduleMonitoring=0\r\n");
  TMonitoring list;
  list.Load();
  ASSERT_EQ(list.Items.size(), 3U);
  EXPECT_EQ(dynamic_cast<TServiceMon&>(*list.Items[0]).NotificatedUsers, "ops");
  EXPECT_EQ(dynamic_cast<TFileMon&>(*list.Items[1]).Alerts, 4);
  EXPECT_FALSE(dynamic_cast<TzunoMailLoopMon&>(*list.Items[2]).ScheduleMonitoring);
  for (auto& monitor : list.Items) monitor->Save();
  const auto doc = MonFileDoc();
  EXPECT_FALSE(doc.ValueExists("0", "NotificatedUsers"));
  EXPECT_FALSE(doc.ValueExists("1", "Alerts"));  // the file monitor's alert count reads 0 until the engine counts
  EXPECT_FALSE(doc.ValueExists("2", "ScheduleMonitoring"));
}

// Where a new monitor's key order differs from an edited one's.
TEST_F(MonitorSaveTest, NewAndEditedOrdersDifferWhereTheFormatSaysSo) {
  struct Case {
    const char* word;
    bool newMonitor;
    const char* key;
    const char* after;  // the key written right before it; "" for the first key
  };
  const Case cases[] = {
      {"SCRIPT", true, "ScriptFile", "ScheduleMonitoring"},
      {"SCRIPT", false, "ScriptFile", "App"},
      {"DIRECTORY", true, "FileAgeCheckType", "MonitoryType"},
      {"DIRECTORY", false, "FileAgeCheckType", "ActionOfflineChecks"},
      {"PROCESS", true, "LessThan", "SMSNotification"},
      {"PROCESS", false, "LessThan", "StopProcess"},
      {"HOST", true, "SMTPUseAuthentication", "FTPPassive"},
      {"HOST", true, "Status", "SMTPUseAuthentication"},
      {"HOST", false, "Status", "IMAPPassword"},
      {"HOST", false, "SMTPUseAuthentication", "NotifiyBackups"},
      {"SQL", true, "MonitoryType", ""},
      {"SQL", false, "MonitoryType", "ActionParameters"},
      {"USERGROUP", true, "MonitoryType", ""},
      {"USERGROUP", false, "MonitoryType", "ActionParameters"},
      {"FILE", true, "MonitoryType", ""},
      {"FILE", false, "MonitoryType", "ActionParameters"},
      {"WEBSITE", true, "ActionType", "Alerts"},
      {"WEBSITE", false, "Alerts", "ActionType"},
      {"ZUNOMAILLOOP", true, "ActionType", "Alerts"},
      {"ZUNOMAILLOOP", false, "Alerts", "ActionType"},
  };
  for (const Case& c : cases) {
    WriteMonFile("");
    auto monitor = Filled(c.word, 1);
    monitor->Index = c.newMonitor ? -1 : 0;
    monitor->Save();
    const auto keys = KeysOf(MonFileDoc(), "0");
    const auto it = std::find(keys.begin(), keys.end(), c.key);
    ASSERT_NE(it, keys.end()) << c.word << " " << c.key;
    EXPECT_EQ(it == keys.begin() ? std::string() : *(it - 1), c.after)
        << c.word << (c.newMonitor ? " new " : " edited ") << c.key;
  }
}

TEST_F(MonitorSaveTest, SecretsAreStoredEnciphered) {
  THostMon host;
  host.POP3Username = "m\xC3\xBCller";
  host.POP3Password = "geheim";
  host.Actions.ActionStrings = {"0\xC2\xA4Spooler"};
  host.Save();
  const auto doc = MonFileDoc();
  EXPECT_EQ(doc.FindRaw("0", "POP3Username"), EncryptText("m\xC3\xBCller"));
  EXPECT_EQ(doc.FindRaw("0", "POP3Password"), EncryptText("geheim"));
  EXPECT_EQ(doc.FindRaw("0", "SMTPPassword"), "");  // an empty secret stays empty
  EXPECT_EQ(doc.FindRaw("0", "ACTION1"), EncryptText("0\xC2\xA4Spooler"));
  EXPECT_EQ(MonFileBytes().find("geheim"), std::string::npos);
}

TEST_F(MonitorSaveTest, AnEditDropsStaleCommentAndScheduleKeys) {
  auto process = Filled("PROCESS", 1);
  *process->CommentList() = {"a", "b", "c"};
  *process->ScheduleList() = {"1, 08:00 - 09:00", "2, 08:00 - 09:00", "3, 08:00 - 09:00"};
  process->Actions.ActionStrings = {"x", "y", "z"};
  process->Save();
  *process->CommentList() = {"only"};
  *process->ScheduleList() = {"4, 10:00 - 11:00"};
  process->Actions.ActionStrings = {"w"};
  process->Save();
  const auto doc = MonFileDoc();
  EXPECT_EQ(KeysOf(doc, "0Schedule"), std::vector<std::string>{"0"});
  EXPECT_FALSE(doc.ValueExists("0", "Comment1"));
  EXPECT_FALSE(doc.ValueExists("0", "ACTION2"));
  auto loaded = Loaded("PROCESS", 0);
  EXPECT_EQ(*loaded->CommentList(), std::vector<std::string>{"only"});
  EXPECT_EQ(loaded->Actions.ActionStrings, std::vector<std::string>{"w"});

  // An empty schedule leaves no schedule section; the load then gives the all-day entry.
  process->ScheduleList()->clear();
  process->Save();
  EXPECT_FALSE(MonFileDoc().HasSectionHeader("0Schedule"));
  EXPECT_EQ(*Loaded("PROCESS", 0)->ScheduleList(), std::vector<std::string>{"7, 00:00 - 23:59"});
}

TEST_F(MonitorSaveTest, PrinterHasNoStatusAlertsOrSchedule) {
  auto printer = Filled("PRINTER", 1);
  printer->Save();
  const auto doc = MonFileDoc();
  EXPECT_FALSE(doc.ValueExists("0", "Status"));
  EXPECT_FALSE(doc.ValueExists("0", "Alerts"));
  EXPECT_FALSE(doc.ValueExists("0", "ScheduleMonitoring"));
  EXPECT_EQ(doc.ReadSections(), std::vector<std::string>{"0"});
}

TEST_F(MonitorSaveTest, ANewMonitorFillsTheFirstGap) {
  WriteMonFile(
      "[0]\r\nMonitoryType=SERVICE\r\n[1]\r\nMonitoryType=SERVICE\r\n"
      "[2Schedule]\r\n0=stale\r\n[3]\r\nMonitoryType=DRIVE\r\n");
  TDriveMon drive;
  drive.Drive = "D:";
  drive.Save();
  EXPECT_EQ(drive.Index, 2);
  EXPECT_EQ(drive.Actions.Index, 2);
  EXPECT_EQ(KeysOf(MonFileDoc(), "2Schedule"), std::vector<std::string>{"0"});
  TMonitoring list;
  list.Load();
  ASSERT_EQ(list.Items.size(), 4U);  // the old section 3 is found again
  EXPECT_EQ(dynamic_cast<TDriveMon&>(*list.Items[2]).Drive, "D:");
  EXPECT_EQ(*list.Items[2]->ScheduleList(), std::vector<std::string>{"7, 00:00 - 23:59"});
  EXPECT_EQ(list.Items[3]->Index, 3);
}

TEST_F(MonitorSaveTest, TheMonitorFileIsReadableByItsOwnerOnly) {
  TServiceMon service;
  service.Password = "pw";
  service.Save();
  struct stat st{};
  ASSERT_EQ(::stat(MonFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0U);
}

TEST_F(MonitorSaveTest, AFailedSaveLeavesANewMonitorNew) {
  install_.SetValue("MonFile", install_.File("missing-folder/Monitors.ini"));
  TServiceMon service;
  EXPECT_THROW(service.Save(), IniError);
  EXPECT_EQ(service.Index, -1);
  TMonitoring list;
  list.Items.push_back(std::make_unique<TServiceMon>());
  EXPECT_THROW(list.Save(), IniError);
}

TEST_F(MonitorSaveTest, ActionGroupSaveWritesIntoItsSection) {
  WriteMonFile("[0]\r\nMonitoryType=SERVICE\r\n[1]\r\nMonitoryType=SERVICE\r\n");
  TActionGroup actions;
  actions.Index = 1;
  actions.ActionStrings = {"a", "b"};
  actions.Save();
  EXPECT_EQ(KeysOf(MonFileDoc(), "1"), (std::vector<std::string>{"MonitoryType", "ACTION1", "ACTION2"}));
  EXPECT_EQ(actions.CountActions(1), 2);
}

}  // namespace
}  // namespace korvane
