// Loading the monitor file. This test program links the loading half of the
// model only (korvane_config), as the engine does.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <utility>
#include <string>
#include <variant>

#include "korvane/common/cipher.h"
#include "korvane/config/configuration.h"
#include "korvane/config/monitors.h"
#include "monitor_test_util.h"

namespace korvane {
namespace {

using test::MonitorFileTest;
using namespace std::string_literals;

TEST(IntervalToMinutes, ConvertsTheIntervalText) {
  const std::pair<const char*, std::int64_t> cases[] = {
      {"10 minute(s)", 10},
      {"10 Minute(n)", 10},
      {"3 hour(s)", 180},
      {"2 Stunde(n)", 120},
      {"5 Minute(n)", 5},
      {"5 minutes", 300},           // any other unit word counts hours
      {"10  minute(s)", 600},       // the unit is everything after the first blank
      {"5", 60},                    // no blank
      {"ERROR", 60},
      {"", 60},
      {" minute(s)", 60},           // empty number
      {"x minute(s)", 60},
      {"1.5 hour(s)", 60},
      {"99999999999 minute(s)", 60},  // does not fit a 32-bit number
      {"0 minute(s)", 1},             // an interval below one minute counts as one
      {"-5 hour(s)", 1},
      {"+7 minute(s)", 7},
      {"99999999 hour(s)", 5999999940},  // no overflow
      {"2147483647 Stunde(n)", 128849018820},
  };
  for (const auto& [text, minutes] : cases) EXPECT_EQ(TMonitoring::IntervalToMinutes(text), minutes) << text;
}

TEST(CreateMonitor, MatchesTypeWordsExactly) {
  for (const std::string& word : test::TypeWords()) {
    auto monitor = CreateMonitor(word);
    ASSERT_TRUE(monitor) << word;
    EXPECT_EQ(monitor->TypeWord(), word);
    EXPECT_EQ(monitor->Index, -1);
  }
  for (const char* word : {"service", "Service", "ERROR", "", "SERVICE ", "FILES"})
    EXPECT_FALSE(CreateMonitor(word)) << word;
}

// A class answers by the name's text, wherever the text is held: the same
// buffer holding another name, the same name asked of another class, a key
// it lacks, and a key of its read-only list.
TEST(MonitorClasses, FindAnswersByTheNameWhereverItIsHeld) {
  const MonitorClass& file = *FindMonitorClass("FILE");
  const MonitorClass& directory = *FindMonitorClass("DIRECTORY");
  const auto owns = [](const MonitorClass& cls, const MonitorKey* key) {
    for (const auto* list : {&cls.keys, &cls.readOnlyKeys})
      for (const MonitorKey& own : *list)
        if (&own == key) return true;
    return false;
  };
  std::string name = "Status";
  for (int round = 0; round < 2; ++round) {
    name = "Status";
    const MonitorKey* status = file.Find(name);
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->name, "Status");
    EXPECT_TRUE(owns(file, status));
    name = "Filename";  // the same buffer, another name
    ASSERT_NE(file.Find(name), nullptr);
    EXPECT_EQ(file.Find(name)->name, "Filename");
    EXPECT_EQ(directory.Find(name), nullptr);
    name = "Status";
    EXPECT_TRUE(owns(directory, directory.Find(name)));
    EXPECT_EQ(directory.Find(name)->name, "Status");
    name = "Statuz";
    EXPECT_EQ(file.Find(name), nullptr);
    EXPECT_EQ(file.Find("Alerts"), &file.readOnlyKeys.front());
  }
}

// The engine's keys answer as their names do in every class: in the keys,
// in the read-only keys (the mail loop's ScheduleMonitoring), or not at all
// (the printer has no Status); a copied table answers from its own lists,
// and a table nobody indexed still answers by the name.
TEST(MonitorClasses, EngineKeysAnswerAsTheirNames) {
  const std::pair<EngineKey, std::string_view> engineKeys[] = {{EngineKey::Status, "Status"},
                                                               {EngineKey::CheckInterval, "CheckInterval"},
                                                               {EngineKey::ScheduleMonitoring, "ScheduleMonitoring"},
                                                               {EngineKey::NotifiyBackups, "NotifiyBackups"}};
  for (const MonitorClass* cls : MonitorClasses())
    for (const auto& [key, name] : engineKeys)
      EXPECT_EQ(cls->Find(key), cls->Find(name)) << cls->typeWord << " " << name;
  const MonitorClass& mailLoop = *FindMonitorClass("ZUNOMAILLOOP");
  EXPECT_EQ(mailLoop.Find(EngineKey::ScheduleMonitoring), &mailLoop.readOnlyKeys.front());
  EXPECT_EQ(FindMonitorClass("PRINTER")->Find(EngineKey::Status), nullptr);

  const MonitorClass copy = *FindMonitorClass("FILE");
  EXPECT_EQ(copy.Find(EngineKey::Status), copy.Find("Status"));
  MonitorClass unindexed;
  unindexed.keys = copy.keys;
  EXPECT_EQ(unindexed.Find(EngineKey::CheckInterval), unindexed.Find("CheckInterval"));
  ASSERT_NE(unindexed.Find(EngineKey::CheckInterval), nullptr);

  auto file = CreateMonitor("FILE");
  auto& fileMon = static_cast<TFileMon&>(*file);
  EXPECT_EQ(file->StringField(EngineKey::Status), &fileMon.Status);
  EXPECT_EQ(file->StringField(EngineKey::CheckInterval), &fileMon.CheckInterval);
  EXPECT_EQ(std::as_const(*file).BoolField(EngineKey::NotifiyBackups), &fileMon.NotifiyBackups);
  EXPECT_EQ(std::as_const(*CreateMonitor("PRINTER")).BoolField(EngineKey::ScheduleMonitoring), nullptr);
}

TEST(MonitorClasses, NewObjectsStartEmptyWithTheAllDaySchedule) {
  for (const std::string& word : test::TypeWords()) {
    auto monitor = CreateMonitor(word);
    const MonitorClass& cls = *monitor->Class();
    if (word == "PRINTER") {
      EXPECT_EQ(monitor->ScheduleList(), nullptr);
    } else {
      ASSERT_NE(monitor->ScheduleList(), nullptr) << word;
      EXPECT_EQ(*monitor->ScheduleList(), std::vector<std::string>{"7, 00:00 - 23:59"}) << word;
    }
    for (const MonitorKey& key : cls.keys) {
      const std::string name(key.name);
      if (key.kind == KeyKind::String || key.kind == KeyKind::Secret) {
        EXPECT_EQ(*monitor->StringField(name), "");
      }
      if (key.kind == KeyKind::Integer) {
        EXPECT_EQ(*monitor->IntegerField(name), 0);
      }
      if (key.kind == KeyKind::Boolean) {
        EXPECT_FALSE(*monitor->BoolField(name)) << word << " " << name;
      }
    }
    // The new-monitor order holds the same keys as the edited one.
    EXPECT_EQ(cls.WriteOrder(true).size(), cls.keys.size()) << word;
  }
}

using MonitorLoadTest = MonitorFileTest;

// The defaults of missing keys, written down independently of the tables:
// every key not named here reads zero, empty or false.
TEST_F(MonitorLoadTest, MissingKeysReadTheirDefaults) {
  const std::map<std::string, std::string> interval = {
      {"SERVICE", "ERROR"}, {"SCRIPT", "ERROR"}, {"EVENTLOG", "ERROR"}, {"ISDN", "ERROR"}, {"FILE", "30 minute(s)"}};
  const std::map<std::string, std::map<std::string, std::variant<std::string, int, bool>>> special = {
      {"SERVICE", {{"DisplayName", std::string("ERROR")}, {"StopSvc", true}}},
      {"ISDN", {{"StopSvc", true}}},
      {"PROCESS", {{"Instances", 1}}},
      {"HOST", {{"TimeOut", 5}, {"TCPConnection", true}}},
      {"WEBSITE", {{"TimeOut", 10}}},
      {"ZUNOMAILLOOP", {{"TimeOut", 10}}},
      {"USERGROUP", {{"MonType", 1}}},
  };
  for (const std::string& word : test::TypeWords()) {
    WriteMonFile("[0]\r\nMonitoryType=" + word + "\r\n");
    auto monitor = CreateMonitor(word);
    monitor->LoadSection(0, true);
    const MonitorClass& cls = *monitor->Class();
    const std::string expectedInterval = interval.count(word) ? interval.at(word) : "10 minute(s)";
    EXPECT_EQ(*monitor->StringField("CheckInterval"), expectedInterval) << word;
    EXPECT_EQ(monitor->Countdown, expectedInterval == "ERROR" ? 60 : std::stoi(expectedInterval)) << word;
    const auto& own = special.count(word) ? special.at(word) : std::map<std::string, std::variant<std::string, int, bool>>{};
    for (const auto* list : {&cls.keys, &cls.readOnlyKeys}) {
      for (const MonitorKey& key : *list) {
        const std::string name(key.name);
        if (name == "CheckInterval" || key.kind == KeyKind::TypeWord) continue;
        const bool oneByDefault = name == "AlertOfflineChecks" || name == "ActionOfflineChecks";
        const bool trueByDefault = name == "ScheduleMonitoring";
        const auto it = own.find(name);
        switch (key.kind) {
          case KeyKind::String:
          case KeyKind::Secret:
            EXPECT_EQ(*monitor->StringField(name), it == own.end() ? "" : std::get<std::string>(it->second))
                << word << " " << name;
            break;
          case KeyKind::Integer:
            EXPECT_EQ(*monitor->IntegerField(name), it != own.end() ? std::get<int>(it->second) : oneByDefault ? 1 : 0)
                << word << " " << name;
            break;
          case KeyKind::Boolean:
            EXPECT_EQ(*monitor->BoolField(name), it != own.end() ? std::get<bool>(it->second) : trueByDefault)
                << word << " " << name;
            break;
          case KeyKind::TypeWord:
            break;
        }
      }
    }
    if (monitor->ScheduleList()) {
      EXPECT_EQ(*monitor->ScheduleList(), std::vector<std::string>{"7, 00:00 - 23:59"}) << word;
    }
    if (monitor->CommentList()) {
      EXPECT_TRUE(monitor->CommentList()->empty()) << word;
    }
    EXPECT_TRUE(monitor->Actions.ActionStrings.empty()) << word;
  }
}

TEST_F(MonitorLoadTest, DefaultIntervalTakesTheMinuteWordOfTheLoadedLanguage) {
  LoadLanguageLibrary(std::string(KORVANE_LOCALIZATION_DIR) + "/Language_de.txt");
  WriteMonFile("[0]\r\nMonitoryType=FILE\r\n");
  TFileMon file;
  file.LoadSection(0, true);
  EXPECT_EQ(file.CheckInterval, "30 Minute(n)");
  EXPECT_EQ(file.Countdown, 30);
}

TEST_F(MonitorLoadTest, LoadSectionArmsTheCountdownOnlyWhenAsked) {
  WriteMonFile("[0]\r\nMonitoryType=HOST\r\nCheckInterval=2 hour(s)\r\n");
  THostMon host;
  host.Countdown = 7;
  host.LoadSection(0, false);
  EXPECT_EQ(host.Countdown, 7);
  EXPECT_EQ(host.Index, -1);  // LoadSection does not set it
  host.LoadSection(0, true);
  EXPECT_EQ(host.Countdown, 120);
}

TEST_F(MonitorLoadTest, MissingOrEmptyFileLoadsAnEmptyList) {
  TMonitoring list;
  list.Load();
  EXPECT_TRUE(list.Items.empty());
  EXPECT_TRUE(test::FileExists(MonFile()));  // created empty
  EXPECT_EQ(MonFileBytes(), "");
  list.Load();
  EXPECT_TRUE(list.Items.empty());
}

TEST_F(MonitorLoadTest, AGapEndsTheList) {
  WriteMonFile(
      "[0]\r\nMonitoryType=SERVICE\r\n\r\n[1]\r\nMonitoryType=HOST\r\n\r\n"
      "[3]\r\nMonitoryType=DRIVE\r\n\r\n[4]\r\nMonitoryType=DRIVE\r\n");
  TMonitoring list;
  list.Load();
  ASSERT_EQ(list.Items.size(), 2U);
  EXPECT_EQ(list.Items[0]->TypeWord(), "SERVICE");
  EXPECT_EQ(list.Items[0]->Index, 0);
  EXPECT_EQ(list.Items[1]->TypeWord(), "HOST");
  EXPECT_EQ(list.Items[1]->Index, 1);
}

TEST_F(MonitorLoadTest, AnEmptySectionEndsTheListLikeAMissingOne) {
  WriteMonFile("[0]\r\nMonitoryType=SERVICE\r\n[1]\r\n[2]\r\nMonitoryType=HOST\r\n");
  TMonitoring list;
  list.Load();
  ASSERT_EQ(list.Items.size(), 1U);
}

// A section whose type word is unknown (or in other letter case) creates no
// monitor; the monitors after it keep their section numbers in Index.
TEST_F(MonitorLoadTest, UnknownTypeWordsKeepEveryOtherMonitorsSection) {
  WriteMonFile(
      "[0]\r\nMonitoryType=SERVICE\r\nDisplayName=Spooler\r\n"
      "[1]\r\nMonitoryType=service\r\nDisplayName=lower case\r\n"
      "[2]\r\nMonitoryType=HOST\r\nHost=gateway\r\n"
      "[3]\r\nDisplayName=no type word\r\n"
      "[4]\r\nMonitoryType=ERROR\r\n"
      "[5]\r\nMonitoryType=DRIVE\r\nDrive=C:\r\n");
  TMonitoring list;
  list.Load();
  ASSERT_EQ(list.Items.size(), 3U);
  EXPECT_EQ(list.Items[0]->Index, 0);
  EXPECT_EQ(list.Items[1]->Index, 2);
  EXPECT_EQ(list.Items[2]->Index, 5);
  EXPECT_EQ(dynamic_cast<THostMon&>(*list.Items[1]).Host, "gateway");
  EXPECT_EQ(dynamic_cast<TDriveMon&>(*list.Items[2]).Drive, "C:");

  // The engine re-reads a monitor by its Index: the host, not the lower-case section.
  IniFile(MonFile()).WriteString("2", "Host", "router");
  list.Items[1]->LoadSection(list.Items[1]->Index, false);
  EXPECT_EQ(dynamic_cast<THostMon&>(*list.Items[1]).Host, "router");
}

TEST_F(MonitorLoadTest, SecretsAreDeciphered) {
  WriteMonFile("[0]\r\nMonitoryType=HOST\r\nPOP3Username=" + EncryptText("m\xC3\xBCller") +
               "\r\nPOP3Password=\r\nACTION1=" + EncryptText("0\xC2\xA4Spooler") + "\r\n");
  THostMon host;
  host.LoadSection(0, true);
  EXPECT_EQ(host.POP3Username, "m\xC3\xBCller");
  EXPECT_EQ(host.POP3Password, "");
  EXPECT_EQ(host.Actions.ActionStrings, std::vector<std::string>{"0\xC2\xA4Spooler"});
}

TEST_F(MonitorLoadTest, ScheduleSection) {
  // No schedule section: the all-day entry. Keys "0" and "2": the value of
  // "0" and an empty entry. A header without keys counts as missing.
  WriteMonFile(
      "[0]\r\nMonitoryType=SERVICE\r\n[1]\r\nMonitoryType=SERVICE\r\n[1Schedule]\r\n0=1, 08:00 - 17:00\r\n"
      "2=2, 08:00 - 17:00\r\n[2]\r\nMonitoryType=SERVICE\r\n[2Schedule]\r\n");
  TMonitoring list;
  list.Load();
  ASSERT_EQ(list.Items.size(), 3U);
  EXPECT_EQ(*list.Items[0]->ScheduleList(), std::vector<std::string>{"7, 00:00 - 23:59"});
  EXPECT_EQ(*list.Items[1]->ScheduleList(), (std::vector<std::string>{"1, 08:00 - 17:00", ""}));
  EXPECT_EQ(*list.Items[2]->ScheduleList(), std::vector<std::string>{"7, 00:00 - 23:59"});
}

TEST_F(MonitorLoadTest, PrinterLoadsNoSchedule) {
  WriteMonFile("[0]\r\nMonitoryType=PRINTER\r\nPrinterName=Laser\r\n[0Schedule]\r\n0=1, 08:00 - 17:00\r\n");
  TMonitoring list;
  list.Load();
  ASSERT_EQ(list.Items.size(), 1U);
  EXPECT_EQ(list.Items[0]->ScheduleList(), nullptr);
  EXPECT_EQ(dynamic_cast<TPrinterMon&>(*list.Items[0]).PrinterName, "Laser");
}

TEST_F(MonitorLoadTest, ActionsAreTheKeysThatBeginWithACTION) {
  WriteMonFile("[0]\r\nMonitoryType=SCRIPT\r\nActionType=2\r\nActionParameters=x\r\naction9=lower\r\nACTION1=" +
               EncryptText("first") + "\r\nACTION3=" + EncryptText("third") + "\r\n");
  TActionGroup actions;
  EXPECT_EQ(actions.CountActions(0), 2);
  actions.Load(0);
  EXPECT_EQ(actions.ActionStrings, (std::vector<std::string>{"first", ""}));
  EXPECT_EQ(actions.Index, 0);
  EXPECT_EQ(actions.CountActions(7), 0);
}

TEST_F(MonitorLoadTest, CommentLines) {
  WriteMonFile(
      "[0]\r\nMonitoryType=DIRECTORY\r\nCommentLines=3\r\nComment0=first\r\nComment2=third\r\nComment3=stale\r\n");
  TDirectoryMon directory;
  directory.LoadSection(0, true);
  EXPECT_EQ(directory.Comments, (std::vector<std::string>{"first", "", "third"}));
}

TEST_F(MonitorLoadTest, LongValuesAreCutAt2047Characters) {
  const std::string recipients(3000, 'r');
  WriteMonFile("[0]\r\nMonitoryType=WEBSITE\r\nEMailRecipients=" + recipients + "\r\n");
  TWebSiteMon site;
  site.LoadSection(0, true);
  EXPECT_EQ(site.EMailRecipients, recipients.substr(0, 2047));
}

// Damaged files load without a crash, with defaults, and are never written.
TEST_F(MonitorLoadTest, BadInputLoadsDefaultsAndWritesNothing) {
  std::string junk = "[0]\r\nMonitoryType=SERVICE\r\nAlertType=abc\r\nAlerts=99999999999999\r\n"
                     "AlertOfflineChecks=\r\nStopSvc=maybe\r\nScheduleMonitoring=0x0\r\n"
                     "CommentLines=2147483647\r\nCheckInterval=ten minutes\r\nUsername=ZZ-not-hex\r\n"
                     "[0Schedule]\r\n=\r\n[1]\r\nMonitoryType=DIRECTORY\r\nCommentLines=-4\r\n"
                     "[2]\r\nMonitoryType=HOST\r\nHost=a\0b\r\n"s;
  junk += "\0\xFF\xFE[3\r\n\x01\x02=\x03[[]]\n\rMonitoryType=FILE\r\n"s;
  for (int i = 0; i < 2000; ++i) junk.push_back(static_cast<char>((i * 7919) % 256));
  WriteMonFile(junk);
  struct stat before{};
  ASSERT_EQ(::stat(MonFile().c_str(), &before), 0);

  TMonitoring list;
  list.Load();
  ASSERT_GE(list.Items.size(), 3U);
  auto& service = dynamic_cast<TServiceMon&>(*list.Items[0]);
  EXPECT_EQ(service.AlertType, 0);
  EXPECT_EQ(service.Alerts, 0);
  EXPECT_EQ(service.AlertOfflineChecks, 1);
  EXPECT_TRUE(service.StopSvc);
  EXPECT_FALSE(service.ScheduleMonitoring);
  EXPECT_EQ(service.Countdown, 60);
  EXPECT_EQ(service.Username, "");
  EXPECT_LE(service.Comments.size(), 20U);  // cut at the keys the section holds
  EXPECT_TRUE(dynamic_cast<TDirectoryMon&>(*list.Items[1]).Comments.empty());

  EXPECT_EQ(MonFileBytes(), junk);
  struct stat after{};
  ASSERT_EQ(::stat(MonFile().c_str(), &after), 0);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(MonitorLoadTest, MissingMonFileValueRaises) {
  install_.DeleteValue("MonFile");
  TMonitoring list;
  EXPECT_THROW(list.Load(), RegistryError);
}

// The file monitor takes the watched file's size and the notification limit
// of the program settings at every load.
TEST_F(MonitorLoadTest, FileMonitorTakesSizeAndNotificationLimit) {
  const std::string watched = install_.File("watched.log");
  test::WriteFileBytes(watched, "12345");
  WriteMonFile("[0]\r\nMonitoryType=FILE\r\nNotificationFileSize=1\r\nFilename=" + watched + "\r\n");
  TConfiguration settings;
  settings.MaxNotifications = 3;
  settings.Save();

  TFileMon file;
  file.LoadSection(0, true);
  EXPECT_EQ(file.FileSize, 5);
  EXPECT_EQ(file.NotifyLimit, 3);

  ::unlink(watched.c_str());  // a missing file keeps the size it had
  settings.AlwaysNotify = true;
  settings.Save();
  file.LoadSection(0, false);
  EXPECT_EQ(file.FileSize, 5);
  EXPECT_EQ(file.NotifyLimit, 10000);

  // Without NotificationFileSize the size is not taken.
  test::WriteFileBytes(watched, "1234567");
  IniFile(MonFile()).WriteBool("0", "NotificationFileSize", false);
  file.LoadSection(0, false);
  EXPECT_EQ(file.FileSize, 5);
  IniFile(MonFile()).WriteBool("0", "NotificationFileSize", true);
  file.LoadSection(0, false);
  EXPECT_EQ(file.FileSize, 7);
}

}  // namespace
}  // namespace korvane

namespace korvane {
namespace {

// The engine loads each monitor before every check: a section whose lines,
// schedule and status are as last loaded is not read key by key again.
TEST(ReloadSection, ReadsAgainOnlyWhatChanged) {
  const std::string base =
      "[0]\r\nMonitoryType=SERVICE\r\nDisplayName=Spooler\r\nStatus=OK\r\n[0Schedule]\r\n0=7, 00:00 - 23:59\r\n";
  TServiceMon monitor;
  const IniDocument doc = IniDocument::Parse(base);
  EXPECT_TRUE(monitor.ReloadSectionFrom(doc, 0));
  EXPECT_EQ(monitor.DisplayName, "Spooler");
  EXPECT_FALSE(monitor.ReloadSectionFrom(doc, 0));

  struct Case {
    const char* reason;
    std::string file;
    bool statusInMemory;  // a check set the Status field without the file
  } cases[] = {
      {"a key of the section changed", base.substr(0, base.find("Spooler")) + "Spooler2" + base.substr(base.find("\r\nStatus")), false},
      {"the schedule changed", base.substr(0, base.find("0=7")) + "0=1, 08:00 - 17:00\r\n", false},
      {"the status in memory changed", base, true},
  };
  for (const Case& c : cases) {
    monitor.ReloadSectionFrom(IniDocument::Parse(base), 0);
    if (c.statusInMemory) monitor.Status = "Error";
    EXPECT_TRUE(monitor.ReloadSectionFrom(IniDocument::Parse(c.file), 0)) << c.reason;
    EXPECT_EQ(monitor.Status, "OK") << c.reason;
  }
}

}  // namespace
}  // namespace korvane
