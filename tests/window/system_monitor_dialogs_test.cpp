// The drive, web-site, script, event-log, directory, user-group and ISDN
// monitor dialogs, driven through their widgets on a temporary installation.

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>

#include "korvane/config/monitor_keys.h"
#include "korvane/config/monitors.h"
#include "korvane/platform/event_log.h"
#include "korvane/platform/ini_file.h"
#include "korvane/window/monitor_sub_dialogs.h"
#include "korvane/window/small_windows.h"
#include "korvane/window/system_monitor_dialogs.h"
#include "window_test_util.h"

namespace korvane {
namespace {

using Pairs = std::map<std::string, std::string>;

struct Fixture : test::WindowFixture {
  // monFile is the MonFile the dialogs read and write. Sub-dialogs and the event log are replaced
  // by recording and in-memory versions for the fixture's lifetime. list is the monitor list the
  // dialogs open.
  std::string monFile = inst.File("Monitors.mon");
  std::shared_ptr<RecordingSubDialogs> sub = std::make_shared<RecordingSubDialogs>();
  ScopedSubDialogs subScope{sub};
  std::shared_ptr<MemoryEventLog> eventLog = std::make_shared<MemoryEventLog>();
  ScopedEventLog eventLogScope{eventLog};
  TMonitoring list;

  Fixture() {
    inst.SetValue("MonFile", monFile);
    UseLanguage("english");
    IniFile::ClearCache();
    // The probe path is a file that is never created, bounded at 5000 ms. The destructor resets it
    // to an empty path with a 10000 ms bound, so no test leaves its probe behind.
    IsdnMonitorDialog::SetProbe(inst.File("no-probe-here"), std::chrono::milliseconds(5000));
  }
  ~Fixture() { IsdnMonitorDialog::SetProbe({}, std::chrono::milliseconds(10000)); }
  // The single monitor is saved, the cache is cleared and the list is loaded back. The dialog
  // therefore sees what was read from the file, and this monitor is the one opened with id 0 and
  // stored under section "0".
  void Store(std::unique_ptr<TMonitoring> monitor) {
    list.Items.clear();
    list.Items.push_back(std::move(monitor));
    list.Save();
    IniFile::ClearCache();
    list.Load();
  }
  // Gives "" when the file does not exist, so the validation cases can assert that nothing was
  // ever written.
  std::string Bytes() const { return std::filesystem::exists(monFile) ? test::ReadFileBytes(monFile) : ""; }
  Pairs Section(const std::string& name) const {
    Pairs pairs;
    // The whole file is parsed on every call. If a key appears twice in the section, the later
    // value wins.
    for (auto& [key, value] : IniDocument::Parse(Bytes()).ReadSectionPairs(name)) pairs[key] = value;
    return pairs;
  }
  // The factory returns a general dialog. If it is not a MonitorDialogFrame, nullptr is returned
  // and the dialog is destroyed with its unique_ptr. Otherwise the cast is taken before release,
  // and ownership moves into the returned pointer.
  std::unique_ptr<MonitorDialogFrame> Open(MonitorDialogKind kind, int monId) {
    auto dialog = DefaultDialogFactory().CreateMonitorDialog(kind, MonitorDialogContext{&list, monId}, nullptr);
    auto* frame = dynamic_cast<MonitorDialogFrame*>(dialog.get());
    if (!frame) return nullptr;
    dialog.release();
    return std::unique_ptr<MonitorDialogFrame>(frame);
  }
  void WriteAddressBook(const std::string& bytes) {
    ::mkdir(inst.File("Addressbook").c_str(), 0755);
    test::WriteFileBytes(inst.File("Addressbook/AddressBook.dat"), bytes);
    IniFile::ClearCache();
  }
};

template <class T = QWidget>
T* Find(QWidget* root, const QString& name) {
  // As in OptionsFixture::Find, a missing widget is recorded as a failure and nullptr is still
  // returned.
  T* widget = root->findChild<T*>(name);
  EXPECT_NE(widget, nullptr) << name.toStdString();
  return widget;
}
void SetText(QWidget* root, const char* name, const QString& text) {
  Find<QLineEdit>(root, QString::fromLatin1(name))->setText(text);
}
void Check(QWidget* root, const char* name, bool on = true) {
  Find<QCheckBox>(root, QString::fromLatin1(name))->setChecked(on);
}

// ------------------------------------------------------------- new monitors

struct NewCase {
  MonitorDialogKind kind;
  const char* why;
  // The dialogs are opened with id -1, as new monitors; fill types only what OK needs. Every other
  // key must come out as the form default listed in expected. absent lists keys that must not be
  // written at all.
  std::function<void(QWidget*)> fill;  // the required fields only
  Pairs expected;
  std::vector<std::string> absent;
};

TEST(SystemMonitorDialogs, NewMonitorsStoreTheFormDefaults) {
  const std::vector<NewCase> cases = {
      {MonitorDialogKind::Drive, "drive: C:, Megabytes, model B",
       [](QWidget* d) { SetText(d, "FreeSpace", "100"); },
       {{"MonitoryType", "DRIVE"}, {"Drive", "C:"}, {"FreeSpace", "100"}, {"SizeValue", "Megabytes"},
        {"CheckInterval", "5 minute(s)"}, {"AlertRecipients", ""}, {"EMailNotification", "0"},
        {"ScheduleMonitoring", "1"}, {"AlertOfflineChecks", "1"}},
       {}},
      {MonitorDialogKind::WebSite, "web site: time-out 5, the local page",
       [](QWidget*) {},
       {{"MonitoryType", "WEBSITE"}, {"URL", "http://localhost/"}, {"TimeOut", "5"}, {"ProxyPort", ""},
        {"AlertRecipients", ""}},
       {}},
      {MonitorDialogKind::Script, "script: model A, no AlertRecipients written",
       [](QWidget* d) { SetText(d, "ScriptFile", "/srv/check.js"); },
       {{"MonitoryType", "SCRIPT"}, {"ScriptFile", "/srv/check.js"}, {"EMailRecipients", ""}},
       {}},
      {MonitorDialogKind::EventLog, "event log: ALL logs, All sources, '*' filters",
       [](QWidget*) {},
       {{"MonitoryType", "EVENTLOG"}, {"EventLogFile", "ALL"}, {"EventSource", "All"}, {"EventLogID", "*"},
        {"EventLogCategory", "*"}, {"DescriptionText", "*"}, {"CheckDescription", "0"}, {"AlertRecipients", ""}},
       {"EMailRecipients"}},
      {MonitorDialogKind::Directory, "directory: last write, threshold 1, every test off",
       [](QWidget* d) { SetText(d, "Directory", "/var/spool"); },
       {{"MonitoryType", "DIRECTORY"}, {"Directory", "/var/spool"}, {"FileAgeCheckType", "2"}, {"Treshold", "1"},
        {"UseTreshold", "1"}, {"FileAgeValue", "5"}, {"FileFilter", "*.*"}, {"FileExtension", "*.*"},
        {"CheckFileAgeInMinutes", "1"}, {"ExtendUnit", "Megabytes"}, {"AlertFileAge", "0"}},
       {}},
      {MonitorDialogKind::UserGroup, "user and group: type 0",
       [](QWidget* d) {
         SetText(d, "User", "ann,bob");
         SetText(d, "Group", "staff");
       },
       {{"MonitoryType", "USERGROUP"}, {"User", "ann,bob"}, {"Group", "staff"}, {"MonType", "0"}, {"Domain", ""}},
       {}},
      {MonitorDialogKind::ISDN, "ISDN: all ten controllers off",
       [](QWidget*) {},
       {{"MonitoryType", "ISDN"}, {"CheckController1", "0"}, {"CheckController10", "0"}, {"EMailRecipients", ""}},
       {"AlertRecipients"}},
  };
  for (const NewCase& c : cases) {
    SCOPED_TRACE(c.why);
    Fixture f;
    auto dialog = f.Open(c.kind, -1);
    ASSERT_TRUE(dialog);
    c.fill(dialog.get());
    // If OK fails, the failure message prints the recorded UI calls, which show the error box that
    // stopped it.
    ASSERT_TRUE(dialog->PressOk()) << ::testing::PrintToString(f.ui->calls);
    const Pairs section = f.Section("0");
    for (const auto& [key, value] : c.expected) {
      ASSERT_TRUE(section.count(key)) << key;
      EXPECT_EQ(section.at(key), value) << key;
    }
    for (const auto& key : c.absent) EXPECT_FALSE(section.count(key)) << key;
    // Every kind must also write the default schedule as the first value of section "0Schedule".
    EXPECT_EQ(f.Section("0Schedule").begin()->second, "7, 00:00 - 23:59");
  }
}

// --------------------------------------------------------------- round trip

// A monitor of `typeWord` with every key set to a value its dialog shows and
// keeps.
std::unique_ptr<TMonitoring> FullMonitor(std::string_view typeWord) {
  // CreateMonitor may give null, and a monitor may have no class; both are returned as they are.
  // Every key of the class is filled as a string, an integer and a flag wherever the monitor has
  // such a field. Strings without an entry in the table get "v-" + name, so Cred_Username becomes
  // "v-Cred_Username". Integers without an entry get 4, and flags get true.
  auto monitor = CreateMonitor(typeWord);
  const Pairs strings = {
      {"CheckInterval", "7 minute(s)"}, {"Drive", "Q:"},              {"SizeValue", "Kilobytes"},
      {"EMailRecipients", "ann@example.com"}, {"NetSendRecipients", "srv1"}, {"SMSRecipients", "+4917012"},
      {"AlertRecipients", "ann@example.com,srv1,+4917012"},           {"EventLogFile", "Application"},
      {"EventSource", "NotListedSource"},                              {"SizeOver", "100"},
      {"SizeUnder", "5"},               {"FileAgeValue", "12"},       {"FileCount", "40"},
      {"ExtendUnit", "Bytes"},          {"UnderneathUnit", "Kilobytes"}, {"ProxyPort", "8080x"},
  };
  // FreeSpace is 2147483647, the largest 32 bit signed value, so the round trip covers the top of
  // the stored range.
  const std::map<std::string, std::int32_t> numbers = {
      {"AlertType", 2}, {"ActionType", 1}, {"MonType", 1}, {"FileAgeCheckType", 0}, {"TimeOut", 9},
      {"FreeSpace", 2147483647}, {"Treshold", 3}};
  const MonitorClass* monitorClass = monitor ? monitor->Class() : nullptr;
  if (!monitorClass) return monitor;
  for (const MonitorKey& key : monitorClass->keys) {
    const std::string name(key.name);
    if (auto* text = monitor->StringField(name)) *text = strings.count(name) ? strings.at(name) : "v-" + name;
    if (auto* number = monitor->IntegerField(name)) *number = numbers.count(name) ? numbers.at(name) : 4;
    if (auto* flag = monitor->BoolField(name)) *flag = true;
  }
  // An event log monitor names recipients from the address book, which the round trip test writes
  // with Alice and Bob.
  if (typeWord == "EVENTLOG") {
    *monitor->StringField("AlertRecipients") = "Alice,Bob";
    *monitor->BoolField("NetSendNotification") = false;  // nobody in the book has a host
    *monitor->StringField("Computername") = "";           // this computer
  }
  // Two schedule windows and two comment lines are stored, so list keys are also rewritten.
  if (auto* schedule = monitor->ScheduleList()) *schedule = {"1, 08:00 - 17:30", "7, 00:00 - 23:59"};
  if (auto* comments = monitor->CommentList()) *comments = {"first line", "second line"};
  return monitor;
}

TEST(SystemMonitorDialogs, OkOnAnUntouchedMonitorRewritesItsSectionByteForByte) {
  const std::pair<MonitorDialogKind, const char*> kinds[] = {
      {MonitorDialogKind::Drive, "DRIVE"},         {MonitorDialogKind::WebSite, "WEBSITE"},
      {MonitorDialogKind::Script, "SCRIPT"},       {MonitorDialogKind::EventLog, "EVENTLOG"},
      {MonitorDialogKind::Directory, "DIRECTORY"}, {MonitorDialogKind::UserGroup, "USERGROUP"},
      {MonitorDialogKind::ISDN, "ISDN"}};
  for (const auto& [kind, typeWord] : kinds) {
    SCOPED_TRACE(typeWord);
    Fixture f;
    // The address book names Alice (with an e-mail address) and Bob (with a phone number) for the
    // event log monitor's recipients.
    f.WriteAddressBook("[0]\r\nType=Person\r\nName=Alice\r\nEMail=a@example.com\r\n"
                       "[1]\r\nType=Person\r\nName=Bob\r\nPhone=0171\r\n");
    f.Store(FullMonitor(typeWord));
    const std::string before = f.Bytes();
    auto dialog = f.Open(kind, 0);
    ASSERT_TRUE(dialog);
    // An unedited dialog must report no changes. OK must then rewrite the whole file exactly as it
    // was stored.
    EXPECT_FALSE(dialog->SettingsChanged());
    ASSERT_TRUE(dialog->PressOk()) << ::testing::PrintToString(f.ui->calls);
    EXPECT_EQ(f.Bytes(), before);
  }
}

// --------------------------------------------------------------- validation

struct CheckCase {
  MonitorDialogKind kind;
  const char* why;
  std::function<void(MonitorDialogFrame*)> fill;
  // error is the text of the one error box; focus is the objectName of the field the error belongs
  // to.
  std::string error;  // the one error box expected
  const char* focus;  // objectName of the field that gets the focus
};

TEST(SystemMonitorDialogs, ChecksRunInOrderAndStoreNothing) {
  // For example, range("2147483647") gives "Please enter a whole number from 0 to 2147483647."
  const auto range = [](const char* high) { return std::string("Please enter a whole number from 0 to ") + high + "."; };
  const std::vector<CheckCase> cases = {
      {MonitorDialogKind::Drive, "free space before the interval",
       [](MonitorDialogFrame* d) { d->txtInterval->clear(); }, "Please enter the minimum free space.", "FreeSpace"},
      {MonitorDialogKind::Drive, "free space beyond the stored 32 bits",
       [](MonitorDialogFrame* d) { SetText(d, "FreeSpace", "2147483648"); }, range("2147483647"), "FreeSpace"},
      {MonitorDialogKind::Drive, "then the interval",
       [](MonitorDialogFrame* d) {
         SetText(d, "FreeSpace", "1");
         d->txtInterval->clear();
       },
       "Please enter a check interval.", "CheckInterval"},
      {MonitorDialogKind::WebSite, "URL before time-out",
       [](MonitorDialogFrame* d) {
         SetText(d, "URL", "");
         SetText(d, "TimeOut", "");
       },
       "Please enter a URL.", "URL"},
      {MonitorDialogKind::WebSite, "a time-out of 0",
       [](MonitorDialogFrame* d) { SetText(d, "TimeOut", "0"); }, "Please enter a whole number from 1 to 2147483647.",
       "TimeOut"},
      {MonitorDialogKind::WebSite, "an interval beyond 32 bits (0 passes)",
       [](MonitorDialogFrame* d) { d->txtInterval->setText("2147483648"); },
       "Please enter a whole number from 0 to 2147483647.", "CheckInterval"},
      {MonitorDialogKind::Script, "script before interval",
       [](MonitorDialogFrame* d) { d->txtInterval->clear(); }, "Please enter a script file.", "ScriptFile"},
      {MonitorDialogKind::Script, "a window ending before it starts, on the schedule list page",
       [](MonitorDialogFrame* d) {
         // Row 0 is selected and its window set from 08:00 to 08:00. UpdateSelectedScheduleEntry
         // commits that into the list entry before OK checks it.
         SetText(d, "ScriptFile", "/x.js");
         d->lvSchedule->setCurrentRow(0);
         SetText(d, "txtFromHour", "08");
         SetText(d, "txtFromMinute", "00");
         SetText(d, "txtToHour", "08");
         SetText(d, "txtToMinute", "00");
         d->UpdateSelectedScheduleEntry();
       },
       "The start of a schedule window must be before its end.", "lvSchedule"},
      {MonitorDialogKind::EventLog, "the interval is checked",
       [](MonitorDialogFrame* d) { d->txtInterval->clear(); }, "Please enter a check interval.", "CheckInterval"},
      {MonitorDialogKind::Directory, "directory first",
       [](MonitorDialogFrame* d) { SetText(d, "Treshold", ""); }, "Please enter a directory.", "Directory"},
      {MonitorDialogKind::Directory, "a threshold that is no number, reported while its test is off",
       [](MonitorDialogFrame* d) {
         // The threshold test is not switched on here, yet its value is still checked.
         SetText(d, "Directory", "/srv");
         SetText(d, "Treshold", "12345678901");
       },
       range("2147483647"), "Treshold"},
      {MonitorDialogKind::Directory, "old files: filter before age",
       [](MonitorDialogFrame* d) {
         SetText(d, "Directory", "/srv");
         Check(d, "AlertFileAge");
         SetText(d, "FileFilter", "");
         SetText(d, "FileAgeValue", "");
       },
       "Please enter a file filter.", "FileFilter"},
      {MonitorDialogKind::Directory, "a size limit beyond 64 bits",
       [](MonitorDialogFrame* d) {
         SetText(d, "Directory", "/srv");
         Check(d, "AlertSizeOver");
         // Twenty nines exceed 9223372036854775807, the 64 bit signed maximum.
         SetText(d, "SizeOver", "99999999999999999999");
       },
       range("9223372036854775807"), "SizeOver"},
      {MonitorDialogKind::Directory, "a file count that is no number",
       [](MonitorDialogFrame* d) {
         SetText(d, "Directory", "/srv");
         Check(d, "AlertFileCount");
         SetText(d, "FileCount", "many");
       },
       range("9223372036854775807"), "FileCount"},
      {MonitorDialogKind::UserGroup, "users before group",
       [](MonitorDialogFrame*) {}, "You must specify an user", "User"},
      {MonitorDialogKind::UserGroup, "then the group",
       [](MonitorDialogFrame* d) { SetText(d, "User", "ann"); }, "You must specify a group", "Group"},
      {MonitorDialogKind::ISDN, "the interval is checked",
       [](MonitorDialogFrame* d) { d->txtInterval->setText("99999999999"); },
       "Please enter a whole number from 0 to 2147483647.", "CheckInterval"},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.why);
    Fixture f;
    auto dialog = f.Open(c.kind, -1);
    ASSERT_TRUE(dialog);
    // The dialog is shown so that page switching and the enabled state reflect what a user would
    // see. The calls are cleared after fill, so only the errors raised by OK are counted.
    dialog->show();
    c.fill(dialog.get());
    f.ui->calls.clear();
    EXPECT_FALSE(dialog->PressOk());
    EXPECT_EQ(f.ui->calls, std::vector<std::string>{"error: " + c.error});
    QWidget* field = Find(dialog.get(), QString::fromLatin1(c.focus));
    ASSERT_TRUE(field);
    // The named field must be enabled and on the page pgcMain now shows, so the dialog has
    // switched to the page holding the faulty field. Nothing may have been written to the monitor
    // file.
    EXPECT_TRUE(field->isEnabled());
    EXPECT_TRUE(dialog->pgcMain->currentWidget()->isAncestorOf(field));
    EXPECT_EQ(f.Bytes(), "");
  }
}

// -------------------------------------------------------------------- drive

TEST(DriveMonitorDialog, KeepsAStoredDriveAndUnitThatMatchNoItem) {
  // Neither "/mnt/gone" nor "Gigabytes" matches an item, yet both are shown and written back
  // unchanged. The drive list still offers "C:" and the mount points.
  Fixture f;
  auto monitor = FullMonitor("DRIVE");
  *monitor->StringField("Drive") = "/mnt/gone";
  *monitor->StringField("SizeValue") = "Gigabytes";
  f.Store(std::move(monitor));
  auto dialog = f.Open(MonitorDialogKind::Drive, 0);
  auto* drives = Find<QComboBox>(dialog.get(), "Drive");
  EXPECT_EQ(drives->currentText(), "/mnt/gone");
  EXPECT_GE(drives->findText("C:"), 0) << "C: stands for / without a drive table";
  EXPECT_GE(drives->findText("/"), 0) << "the mount points are offered";
  ASSERT_TRUE(dialog->PressOk());
  EXPECT_EQ(f.Section("0").at("Drive"), "/mnt/gone");
  EXPECT_EQ(f.Section("0").at("SizeValue"), "Gigabytes");
}

// ---------------------------------------------------------------- event log

TEST(EventLogMonitorDialog, ShowsStoredRecipientsDeletesOneAddsOneAndSetsTheFlags) {
  Fixture f;
  // Alice has an e-mail address, Server is a host, and Carol has a phone number. The two log
  // records supply the sources "backup" and "kernel".
  f.WriteAddressBook("[0]\r\nType=Person\r\nName=Alice\r\nEMail=a@example.com\r\n"
                     "[1]\r\nType=Host\r\nName=Server\r\nHost=srv1\r\n"
                     "[2]\r\nType=Person\r\nName=Carol\r\nPhone=0171\r\n");
  f.eventLog->Append("Application", {EventRecordType::Error, "backup", 1, 0, "failed"});
  f.eventLog->Append("System", {EventRecordType::Warning, "kernel", 2, 0, "hot"});
  auto monitor = FullMonitor("EVENTLOG");
  *monitor->StringField("AlertRecipients") = "Alice,Server";
  *monitor->StringField("EventSource") = "MyService";
  *monitor->StringField("EventLogFile") = "system";
  f.Store(std::move(monitor));

  QStringList offered;
  // The chooser is replaced so adding always picks "Carol". It records the names offered; the old
  // chooser is put back after OK.
  auto previous = EventLogMonitorDialog::SetRecipientChooser([&](QWidget*, const QStringList& names) {
    offered = names;
    return std::optional<QString>("Carol");
  });
  auto dialog = f.Open(MonitorDialogKind::EventLog, 0);
  auto* d = static_cast<EventLogMonitorDialog*>(dialog.get());
  ASSERT_EQ(d->lvRecipients->topLevelItemCount(), 2);
  EXPECT_EQ(d->lvRecipients->topLevelItem(0)->text(0), "Alice");
  EXPECT_EQ(d->lvRecipients->topLevelItem(1)->text(0), "Server");
  EXPECT_EQ(d->cbEventSources->currentText(), "MyService") << "the stored source stays selected";
  EXPECT_GE(d->cbEventSources->findText("backup"), 0);
  EXPECT_GE(d->cbEventSources->findText("kernel"), 0);
  EXPECT_EQ(d->cbLogFile->currentText(), "System");
  EXPECT_TRUE(d->lblEventLogProblem->isHidden());
  EXPECT_TRUE(d->cbNotifyBackups->isHidden());

  d->lvRecipients->setCurrentItem(d->lvRecipients->topLevelItem(0));
  d->btnDeleteRecipient->click();
  d->btnAddRecipient->click();
  // All three address book names are offered, including Alice, whom the test has just removed.
  EXPECT_EQ(offered, (QStringList{"Alice", "Server", "Carol"}));
  d->btnAddRecipient->click();  // Carol once more: refused
  EXPECT_EQ(f.ui->CallsStartingWith("message: "), std::vector<std::string>{"message: Carol is listed already."});
  // The test expects deleting and adding recipients not to count as a settings change.
  EXPECT_FALSE(dialog->SettingsChanged());
  ASSERT_TRUE(dialog->PressOk());
  EventLogMonitorDialog::SetRecipientChooser(previous);

  const Pairs section = f.Section("0");
  // The flags follow the remaining recipients. Server is a host, so NetSend is 1. Carol has a
  // phone, so SMS is 1. No remaining recipient has an e-mail address, so EMail is 0.
  EXPECT_EQ(section.at("AlertRecipients"), "Server,Carol");
  EXPECT_EQ(section.at("EMailNotification"), "0");
  EXPECT_EQ(section.at("NetSendNotification"), "1");
  EXPECT_EQ(section.at("SMSNotification"), "1");
  EXPECT_EQ(section.at("EventSource"), "MyService");
  EXPECT_EQ(section.at("EventLogFile"), "System");
}

TEST(EventLogMonitorDialog, AnUnreadableEventLogIsReportedAndTheStoredChoicesKept) {
  Fixture f;
  f.WriteAddressBook("[0]\r\nType=Person\r\nName=Alice\r\nEMail=a@example.com\r\n"
                     "[1]\r\nType=Person\r\nName=Bob\r\nPhone=0171\r\n");
  // With the log broken, the problem label must show. The stored "Setup" must stay selected and OK
  // must leave the file byte for byte.
  f.eventLog->SetBroken(true);
  auto monitor = FullMonitor("EVENTLOG");
  *monitor->StringField("EventLogFile") = "Setup";
  f.Store(std::move(monitor));
  const std::string before = f.Bytes();
  auto dialog = f.Open(MonitorDialogKind::EventLog, 0);
  auto* d = static_cast<EventLogMonitorDialog*>(dialog.get());
  EXPECT_FALSE(d->lblEventLogProblem->isHidden());
  EXPECT_TRUE(d->lblEventLogProblem->text().startsWith("The event logs could not be read"))
      << d->lblEventLogProblem->text().toStdString();
  EXPECT_EQ(d->cbLogFile->currentText(), "Setup");
  ASSERT_TRUE(dialog->PressOk());
  EXPECT_EQ(f.Bytes(), before);
}

TEST(EventLogMonitorDialog, AStoredLogTheComputerLacksBecomesAllAndAnotherComputerIsNamed) {
  Fixture f;
  auto monitor = FullMonitor("EVENTLOG");
  *monitor->StringField("EventLogFile") = "Setup";
  *monitor->StringField("Computername") = "";
  f.Store(std::move(monitor));
  auto dialog = f.Open(MonitorDialogKind::EventLog, 0);
  auto* d = static_cast<EventLogMonitorDialog*>(dialog.get());
  // The in-memory log of this computer has no "Setup" log, so the box falls back to "ALL". After a
  // remote host name is typed and the lists are refilled, the label names that host.
  EXPECT_EQ(d->cbLogFile->currentText(), "ALL");
  d->txtHost->setText("faraway.example.org");
  d->FillEventLogLists();
  EXPECT_EQ(d->lblEventLogProblem->text().toStdString(),
            "The event logs of another computer (faraway.example.org) cannot be read from this computer.");
}

TEST(EventLogMonitorDialog, AnEmptyAddressBookIsSaid) {
  Fixture f;
  // No address book is written, so adding a recipient only gives a message. The description field
  // follows cbCheckDescription, disabled until it is checked.
  auto dialog = f.Open(MonitorDialogKind::EventLog, -1);
  auto* d = static_cast<EventLogMonitorDialog*>(dialog.get());
  d->btnAddRecipient->click();
  EXPECT_EQ(f.ui->calls, std::vector<std::string>{"message: The address book holds no entries to choose from."});
  EXPECT_FALSE(d->txtDescription->isEnabled());
  d->cbCheckDescription->setChecked(true);
  EXPECT_TRUE(d->txtDescription->isEnabled());
}

// -------------------------------------------------------------------- ISDN

struct ProbeCase {
  const char* script;
  const char* why;
  // enabledUpTo is the number of boxes, counted from 1, that must be enabled; problem is the start
  // of the shown problem text, or "" when none.
  int enabledUpTo;       // boxes 1..n enabled, the rest disabled
  const char* problem;   // start of the shown problem; "" when none
};

TEST(IsdnMonitorDialog, EnablesTheControllersTheProbeCounts) {
  // Counts of 0 and above 10, and any output that is not a number, leave all ten boxes enabled. A
  // count printed on standard output is used before the exit code. "exec sleep 30" replaces the
  // shell, so the probe runs far past its 1500 ms bound.
  const ProbeCase cases[] = {
      {"echo 2", "a printed count of 2", 2, ""},
      {"exit 3", "no output: the exit code", 3, ""},
      {"echo 10", "10: all", 10, ""},
      {"echo 0", "0: all stay enabled", 10, ""},
      {"echo 11", "11: all stay enabled", 10, ""},
      {"echo 'lots of them'", "garbage", 10, "The answer of the ISDN probe (\"lots of them\")"},
      {"exec sleep 30", "a probe that hangs is ended after the bound", 10, "The ISDN probe did not answer"},
  };
  for (const ProbeCase& c : cases) {
    SCOPED_TRACE(c.why);
    Fixture f;
    const std::string probe = f.inst.File("probe.sh");
    // The script exits 99 unless its first argument is "/count", so the dialog must call it with
    // exactly that argument.
    test::WriteFileBytes(probe, std::string("#!/bin/sh\n[ \"$1\" = /count ] || exit 99\n") + c.script + "\n");
    ::chmod(probe.c_str(), 0755);
    IsdnMonitorDialog::SetProbe(probe, std::chrono::milliseconds(1500));
    auto monitor = FullMonitor("ISDN");
    f.Store(std::move(monitor));
    auto dialog = f.Open(MonitorDialogKind::ISDN, 0);
    auto* d = static_cast<IsdnMonitorDialog*>(dialog.get());
    for (int n = 0; n < 10; ++n) {
      EXPECT_EQ(d->cbCtrl[n]->isEnabled(), n < c.enabledUpTo) << n + 1;
      EXPECT_TRUE(d->cbCtrl[n]->isChecked()) << "a disabled box still shows its stored value";
    }
    EXPECT_EQ(d->lblProbeProblem->isHidden(), std::string(c.problem).empty());
    EXPECT_TRUE(d->lblProbeProblem->text().isEmpty() ? std::string(c.problem).empty()
                                                     : d->lblProbeProblem->text().startsWith(QString::fromUtf8(c.problem)))
        << d->lblProbeProblem->text().toStdString();
    ASSERT_TRUE(dialog->PressOk());
    // FullMonitor set every controller flag true. Controller 5 must still be saved as "1" even
    // when a count of 2 or 3 has disabled its box.
    EXPECT_EQ(f.Section("0").at("CheckController5"), "1");
  }
}

TEST(IsdnMonitorDialog, AMissingProbeIsNamed) {
  Fixture f;
  auto dialog = f.Open(MonitorDialogKind::ISDN, -1);
  auto* d = static_cast<IsdnMonitorDialog*>(dialog.get());
  // With the fixture's probe path missing, the label names the file and all boxes stay enabled.
  EXPECT_TRUE(d->lblProbeProblem->text().contains("no-probe-here"));
  for (QCheckBox* box : d->cbCtrl) EXPECT_TRUE(box->isEnabled());
}

// ---------------------------------------------------------------- directory

class ScriptedCredentials : public CredentialsDialog {
 public:
  using CredentialsDialog::CredentialsDialog;
  int answer = QDialog::Rejected;
  // The user name is always set to "newuser" before answering. A rejected prompt therefore still
  // leaves a changed field, which the dialog must ignore.
  int exec() override {
    txtUsername->setText("newuser");
    setResult(answer);
    return answer;
  }
};

struct CredentialsFactory : RecordingDialogFactory {
  int answer = QDialog::Rejected;
  std::unique_ptr<CredentialsDialog> CreateCredentials(QWidget* parent) override {
    auto prompt = std::make_unique<ScriptedCredentials>(parent);
    prompt->answer = answer;
    return prompt;
  }
};

TEST(DirectoryMonitorDialog, CredentialsChangeOnlyWhenThePromptSaysOk) {
  for (const int answer : {int(QDialog::Rejected), int(QDialog::Accepted)}) {
    Fixture f;
    auto factory = std::make_shared<CredentialsFactory>();
    factory->answer = answer;
    ScopedDialogFactory scope(factory);
    f.Store(FullMonitor("DIRECTORY"));
    auto dialog = f.Open(MonitorDialogKind::Directory, 0);
    auto* d = static_cast<DirectoryMonitorDialog*>(dialog.get());
    // FullMonitor turned every flag on, so the threshold field starts out enabled.
    EXPECT_TRUE(d->txtFileTresh->isEnabled()) << "old-files test on, threshold on";
    d->btnCredentials->click();
    // Clicking the button counts as a change even when the prompt is rejected. The stored user
    // name is replaced only on Accepted; otherwise it stays FullMonitor's "v-Cred_Username".
    EXPECT_TRUE(d->SettingsChanged());
    ASSERT_TRUE(d->PressOk());
    EXPECT_EQ(d->credUsername, answer == QDialog::Accepted ? "newuser" : "v-Cred_Username");
  }
}

// ------------------------------------------------------------------ windows

TEST(SystemMonitorDialogs, EveryCaptionHasItsTextInBothLanguages) {
  const MonitorDialogKind kinds[] = {MonitorDialogKind::Drive,     MonitorDialogKind::WebSite,
                                     MonitorDialogKind::Script,    MonitorDialogKind::EventLog,
                                     MonitorDialogKind::Directory, MonitorDialogKind::UserGroup,
                                     MonitorDialogKind::ISDN};
  for (const char* language : {"english", "german"}) {
    Fixture f;
    f.UseLanguage(language);
    for (const MonitorDialogKind kind : kinds) {
      SCOPED_TRACE(std::string(language) + " " + std::string(MonitorDialogName(kind)));
      auto dialog = f.Open(kind, -1);
      ASSERT_TRUE(dialog);
      EXPECT_EQ(FindFallbackCaptions(dialog.get()), std::vector<std::string>{});
      // Each new dialog is sized to 640 by 560 and must render to a non-null pixmap.
      dialog->resize(640, 560);
      EXPECT_FALSE(dialog->grab().isNull());
      dialog->btnHelp->click();
    }
    // Help is clicked once per kind in the order of kinds, so the topics must come out in that
    // same order.
    EXPECT_EQ(f.ui->CallsStartingWith("help: "),
              (std::vector<std::string>{"help: Drive.htm", "help: Web.htm", "help: Script.htm", "help: EventLog.htm",
                                        "help: Directory.htm", "help: UserGroup.htm", "help: ISDNController.htm"}));
  }
}

}  // namespace
}  // namespace korvane
