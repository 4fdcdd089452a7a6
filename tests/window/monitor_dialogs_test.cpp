// The monitor dialogs: the shared frame and the dialogs built on it, driven
// through their widgets on a temporary installation whose monitor file is
// written from literals or by the model.

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>
#include <gtest/gtest.h>

#include <map>

#include "korvane/common/cipher.h"
#include "korvane/config/configuration.h"
#include "korvane/config/monitor_keys.h"
#include "korvane/config/monitors.h"
#include "korvane/platform/ini_file.h"
#include "korvane/window/monitor_dialogs.h"
#include "korvane/window/monitor_sub_dialogs.h"
#include "window_test_util.h"

namespace korvane {
namespace {

using Pairs = std::map<std::string, std::string>;

// Each test builds its own fixture, so every test gets a fresh installation and an empty monitor
// list. Members initialise in declaration order: the monitor path comes from the installation,
// then the recording sub-dialogs are created and installed for the fixture's lifetime, then the
// model. The constructor points the MonFile setting at that path and selects English.
struct DialogFixture : test::WindowFixture {
  std::string monFile = inst.File("Monitors.mon");
  std::shared_ptr<RecordingSubDialogs> sub = std::make_shared<RecordingSubDialogs>();
  // This must follow sub, because it is initialised from it; swapping the two declarations would
  // hand the scope an empty pointer.
  ScopedSubDialogs subScope{sub};
  // This is the model every opened dialog edits, passed to it by pointer. Its Items index is the
  // monId that Open takes.
  TMonitoring list;

  DialogFixture() {
    inst.SetValue("MonFile", monFile);
    UseLanguage("english");
    // The cache is cleared after each write in this fixture, so later reads start from the file as
    // it now is.
    IniFile::ClearCache();
  }
  // Writes the file byte for byte and then reloads the model, so a dialog opened afterwards sees
  // exactly these sections, malformed values included.
  void WriteMonitorFile(const std::string& bytes) {
    test::WriteFileBytes(monFile, bytes);
    IniFile::ClearCache();
    list.Load();
  }
  // Stores monitors through the model's own Save and then reloads, so the file holds what the
  // model writes and the list matches it.
  void SaveMonitors(std::vector<std::unique_ptr<TMonitoring>> monitors) {
    list.Items = std::move(monitors);
    list.Save();
    IniFile::ClearCache();
    list.Load();
  }
  // A file that was never created reads as "", which is what the refusal tests compare against to
  // show nothing was stored.
  std::string FileBytes() const { return std::filesystem::exists(monFile) ? test::ReadFileBytes(monFile) : ""; }
  // Parses the current file bytes on every call. A key listed twice keeps its last value, because
  // the map is assigned in order.
  Pairs Section(const std::string& name) const {
    Pairs pairs;
    for (auto& [key, value] : IniDocument::Parse(FileBytes()).ReadSectionPairs(name)) pairs[key] = value;
    return pairs;
  }
  // A monId of -1 opens a new monitor; any other value is an index into list.Items. If the dialog
  // is not a MonitorDialogFrame, the factory's pointer still owns it and deletes it on return.
  // Otherwise ownership is released first and then taken over through the cast pointer, so exactly
  // one owner remains.
  std::unique_ptr<MonitorDialogFrame> Open(MonitorDialogKind kind, int monId) {
    DefaultDialogFactory factory;
    auto dialog = factory.CreateMonitorDialog(kind, MonitorDialogContext{&list, monId}, nullptr);
    auto* frame = dynamic_cast<MonitorDialogFrame*>(dialog.get());
    if (!frame) return nullptr;
    dialog.release();
    return std::unique_ptr<MonitorDialogFrame>(frame);
  }
};

template <class T>
T* Find(QWidget* root, const char* name) {
  // Widgets are found by object name. A miss is recorded as a test failure naming the widget, and
  // the null pointer is still returned.
  T* widget = root->findChild<T*>(QString::fromLatin1(name));
  EXPECT_NE(widget, nullptr) << name;
  return widget;
}

void SetText(QWidget* root, const char* name, const QString& text) { Find<QLineEdit>(root, name)->setText(text); }

// ------------------------------------------------------------------ frame

TEST(MonitorDialogFrame, NewServiceMonitorGetsTheFormDefaults) {
  DialogFixture f;
  // -1 makes a new monitor. The list is empty, so OK writes it as section "0".
  auto dialog = f.Open(MonitorDialogKind::Service, -1);
  ASSERT_TRUE(dialog);
  // DisplayName is the only field this kind refuses to save empty; everything else below comes
  // from the form's defaults.
  SetText(dialog.get(), "DisplayName", "cron");
  ASSERT_TRUE(dialog->PressOk());
  const Pairs section = f.Section("0");
  const Pairs expected = {
      {"MonitoryType", "SERVICE"}, {"DisplayName", "cron"},        {"CheckInterval", "5 minute(s)"},
      {"AlertType", "0"},          {"ActionType", "0"},            {"AlertOfflineChecks", "1"},
      {"ActionOfflineChecks", "1"}, {"ScheduleMonitoring", "1"},   {"EMailNotification", "0"},
      {"NetSendNotification", "0"}, {"SMSNotification", "0"},      {"EMailRecipients", ""},
      {"NetSendRecipients", ""},   {"SMSRecipients", ""},          {"NotifiyBackups", "0"},
  };
  for (const auto& [key, value] : expected) {
    // The test asserts rather than expects here, so a missing key stops it before at() is reached.
    ASSERT_TRUE(section.count(key)) << key;
    EXPECT_EQ(section.at(key), value) << key;
  }
  // A service monitor stores no AlertRecipients key, unlike the kinds listed in Kinds() below.
  EXPECT_FALSE(section.count("AlertRecipients"));
  // The schedule sits in a section of its own, named after the monitor's index plus "Schedule"; a
  // new monitor gets one default window.
  EXPECT_EQ(f.Section("0Schedule").begin()->second, "7, 00:00 - 23:59");
}


// What each kind needs filled in to be saved, and the keys of its own that
// a new monitor then holds.
struct KindCase {
  MonitorDialogKind kind;
  // This is the MonitoryType value written for the kind.
  const char* typeWord;
  // Fills the smallest set of fields that lets OK pass for this kind.
  std::function<void(QWidget*)> fillRequired;
  // These are keys specific to the kind, with the values a new monitor then stores. The common
  // keys are added in the test.
  Pairs ownKeys;
};

// ODBC needs nothing filled in, because FakeDataSources offers "sales" first and the combo box
// starts on it. The Host case expects the DNS type with port 53 as preset. Script and UserGroup
// have no row here.
std::vector<KindCase> Kinds() {
  return {
      {MonitorDialogKind::Service, "SERVICE", [](QWidget* d) { SetText(d, "DisplayName", "cron"); },
       {{"DisplayName", "cron"}, {"Computername", ""}, {"EMailRecipients", ""}}},
      {MonitorDialogKind::File, "FILE", [](QWidget* d) { SetText(d, "Filename", "/var/log/syslog"); },
       {{"Filename", "/var/log/syslog"}, {"ExtSize", "Megabytes"}, {"ExtendValue", "Megabytes"},
        {"UnderneathSize", "Megabytes"}, {"NotificationExtends", "0"}, {"AlertRecipients", ""}}},
      {MonitorDialogKind::Application, "PROCESS", [](QWidget* d) { SetText(d, "Filename", "sshd"); },
       {{"Filename", "sshd"}, {"Instances", "1"}, {"LessThan", "0"}, {"Host", ""}, {"AlertRecipients", ""}}},
      {MonitorDialogKind::Printer, "PRINTER",
       [](QWidget* d) {
         SetText(d, "PrintServer", "prn01");
         SetText(d, "PrinterName", "laser");
       },
       {{"PrintServer", "prn01"}, {"PrinterName", "laser"}, {"AlertRecipients", ""}}},
      {MonitorDialogKind::ODBC, "SQL", [](QWidget*) {},
       {{"UserDSN", "sales"}, {"Username", ""}, {"AlertRecipients", ""}}},
      {MonitorDialogKind::Host, "HOST", [](QWidget* d) { SetText(d, "Host", "mail.example"); },
       {{"Host", "mail.example"}, {"HostType", "DNS"}, {"Port", "53"}, {"TimeOut", "5"}, {"TCPConnection", "1"},
        {"AlertRecipients", ""}}},
  };
}

// The ODBC dialog lists these data sources in every test.
struct FakeDataSources {
  // The setter returns the lister it replaces. It is kept here and put back in the destructor, so
  // the fake list lasts exactly as long as this object.
  OdbcDataSourceLister previous = SetOdbcDataSourceLister([] { return std::vector<std::string>{"sales", "Stock"}; });
  ~FakeDataSources() { SetOdbcDataSourceLister(previous); }
};

TEST(MonitorDialogs, NewMonitorOfEachKindGetsTheDefaults) {
  FakeDataSources sources;
  for (const KindCase& c : Kinds()) {
    SCOPED_TRACE(c.typeWord);
    // A fresh fixture for each kind keeps every new monitor in section "0" of an empty file.
    DialogFixture f;
    auto dialog = f.Open(c.kind, -1);
    ASSERT_TRUE(dialog);
    c.fillRequired(dialog.get());
    // On failure, the last message the dialog showed is printed to say why OK was refused.
    ASSERT_TRUE(dialog->PressOk()) << (f.ui->calls.empty() ? "" : f.ui->calls.back());
    const Pairs section = f.Section("0");
    Pairs expected = c.ownKeys;
    // map::insert leaves a key already in ownKeys as it is, so a kind's own value always wins over
    // a common one.
    expected.insert({{"MonitoryType", c.typeWord}, {"CheckInterval", "5 minute(s)"}, {"AlertType", "0"},
                     {"ActionType", "0"}, {"AlertOfflineChecks", "1"}, {"ActionOfflineChecks", "1"},
                     {"NotifiyBackups", "0"}});
    // The printer dialog has no schedule sheet (see PrinterKeepsItsStoredRecipients), so it writes
    // no ScheduleMonitoring.
    if (c.kind != MonitorDialogKind::Printer) expected.insert({"ScheduleMonitoring", "1"});
    for (const auto& [key, value] : expected) {
      ASSERT_TRUE(section.count(key)) << key;
      EXPECT_EQ(section.at(key), value) << key;
    }
    // A new monitor has no actions, so no action key is written.
    EXPECT_FALSE(section.count("ACTION1"));
    EXPECT_TRUE(f.ui->calls.empty());
  }
}

// A monitor of the kind with every key set to a value of its own, as the
// model writes it; the dialog shows and stores them all.
std::unique_ptr<TMonitoring> FullMonitor(const char* typeWord) {
  // When the type word has no class, the monitor comes back exactly as CreateMonitor made it.
  auto monitor = CreateMonitor(typeWord);
  const MonitorClass* monitorClass = FindMonitorClass(typeWord);
  if (!monitorClass) return monitor;
  // Each key is offered to all three accessors, and each if is independent. A key of any type thus
  // gets a value that differs from its default: text gets "v " plus its name, numbers get 2, flags
  // get true.
  for (const MonitorKey& key : monitorClass->keys) {
    const std::string name(key.name);
    if (auto* text = monitor->StringField(name)) *text = "v " + name;
    if (auto* number = monitor->IntegerField(name)) *number = 2;
    if (auto* flag = monitor->BoolField(name)) *flag = true;
  }
  // This touches string fields only. A key the kind does not have is skipped, so one call list
  // serves every kind.
  const auto set = [&](const char* key, const char* value) {
    if (auto* text = monitor->StringField(key)) *text = value;
  };
  set("CheckInterval", "7 minute(s)");
  set("EMailRecipients", "ops@example.org");
  set("NetSendRecipients", "admin");
  set("SMSRecipients", "+4917012345");
  set("AlertRecipients", "ops@example.org,admin,+4917012345");
  set("ExtSize", "500 Kilobytes");
  set("ExtendValue", "Kilobytes");
  set("UnderneathSize", "20 Bytes");
  set("UserDSN", "Stock");
  set("HostType", "POP3");
  set("Port", "110");
  if (auto* schedule = monitor->ScheduleList()) *schedule = {"0, 08:00 - 17:30", "7, 00:00 - 23:59"};
  if (auto* comments = monitor->CommentList()) *comments = {"first line", "second line"};
  // This mixes strings the dialogs list with one of an unknown prefix and an event-log one, so the
  // tests can check how unlisted strings are kept.
  monitor->Actions.ActionStrings = {"SCRIPT:/opt/a.js", "MYSTERY:kept as it is", "AUDIO:/opt/b.wav",
                                    "EVENTLOG:m\xC2\xA4Log:0"};
  return monitor;
}

TEST(MonitorDialogs, OkOnAnUnchangedMonitorRewritesTheSameBytes) {
  FakeDataSources sources;
  for (const KindCase& c : Kinds()) {
    SCOPED_TRACE(c.typeWord);
    DialogFixture f;
    std::vector<std::unique_ptr<TMonitoring>> monitors;
    // A script monitor takes index 0, so the dialog edits index 1. The test also shows that a
    // neighbouring section survives the rewrite byte for byte.
    monitors.push_back(CreateMonitor("SCRIPT"));
    monitors.push_back(FullMonitor(c.typeWord));
    f.SaveMonitors(std::move(monitors));
    const std::string before = f.FileBytes();
    auto dialog = f.Open(c.kind, 1);
    ASSERT_TRUE(dialog);
    ASSERT_TRUE(dialog->PressOk()) << (f.ui->calls.empty() ? "" : f.ui->calls.back());
    // Every key written by FullMonitor must come back unchanged through the widgets, or the bytes
    // differ.
    EXPECT_EQ(f.FileBytes(), before);
    // Saving without an edit does not count as a change.
    EXPECT_FALSE(dialog->SettingsChanged());
  }
}

// Which fields empty (or wrong) give which texts in order, on which page,
// with the focus where.
TEST(MonitorDialogs, ChecksRunInOrderAndStoreNothing) {
  FakeDataSources sources;
  struct Row {
    MonitorDialogKind kind;
    std::function<void(QWidget*)> edit;
    // The number is a Text id, compared as that text; 0 means the literal is used instead.
    int textId;  // 0: the literal below
    const char* literal;
    // This is the tab index the check leaves the dialog on.
    int page;
    const char* focus;  // "" when the focus does not move
  };
  // The returned lambda copies the two pointers. They point at string literals, so it stays valid
  // after this helper returns.
  const auto text = [](const char* name, const char* value) {
    return [=](QWidget* d) { SetText(d, name, value); };
  };
  const Row rows[] = {
      {MonitorDialogKind::Service, text("CheckInterval", ""), 156, "", 0, "DisplayName"},
      {MonitorDialogKind::Service, [](QWidget* d) { SetText(d, "DisplayName", "cron"); SetText(d, "CheckInterval", ""); },
       371, "", 0, "CheckInterval"},
      {MonitorDialogKind::File, [](QWidget* d) { Find<QCheckBox>(d, "NotificationExtends")->setChecked(true);
                                                 // A checked extension notice with no size is
                                                 // refused, with focus on the size field.
                                                 SetText(d, "Filename", "/f"); }, 360, "", 0, "ExtSize"},
      {MonitorDialogKind::File, [](QWidget* d) { Find<QCheckBox>(d, "NotifyContainsString")->setChecked(true);
                                                 SetText(d, "Filename", "/f"); }, 385, "", 0, "AlertString"},
      {MonitorDialogKind::Application, text("Filename", ""), 170, "", 0, "Filename"},
      {MonitorDialogKind::Printer, text("PrinterName", "x"), 331, "", 0, "PrintServer"},
      {MonitorDialogKind::Printer, text("PrintServer", "x"), 332, "", 0, "PrinterName"},
      {MonitorDialogKind::ODBC, [](QWidget* d) { Find<QComboBox>(d, "UserDSN")->setCurrentIndex(-1);
                                                 // Clearing the data source on page 2 leaves the page
                                                 // as it is and the focus unmoved.
                                                 Find<QTabWidget>(d, "pgcMain")->setCurrentIndex(2); },
       0, "You must choose a System DSN", 2, ""},
      {MonitorDialogKind::Host, text("Port", ""), 404, "", 0, "Host"},
      {MonitorDialogKind::Host, [](QWidget* d) { SetText(d, "Host", "h"); SetText(d, "Port", ""); }, 405, "", 0,
       "Port"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(MonitorDialogName(row.kind)) + " " + std::to_string(row.textId));
    DialogFixture f;
    auto dialog = f.Open(row.kind, -1);
    // The dialog is shown and page 1 is chosen before editing, so a check that moves to page 0 can
    // be seen.
    dialog->show();
    Find<QTabWidget>(dialog.get(), "pgcMain")->setCurrentIndex(1);
    row.edit(dialog.get());
    EXPECT_FALSE(dialog->PressOk());
    const std::string message = row.textId ? Text(row.textId).toStdString() : row.literal;
    // Exactly one message is shown: the first failing check ends the run.
    EXPECT_EQ(f.ui->calls, std::vector<std::string>{"error: " + message});
    EXPECT_EQ(Find<QTabWidget>(dialog.get(), "pgcMain")->currentIndex(), row.page);
    if (*row.focus) {
      EXPECT_EQ(dialog->focusWidget(), dialog->findChild<QWidget*>(row.focus));
    }
    // A refused OK never creates the monitor file.
    EXPECT_EQ(f.FileBytes(), "");
  }
}

TEST(MonitorDialogs, NumbersOutOfRangeAndBadWindowsAreRefusedBeforeSaving) {
  struct Row {
    MonitorDialogKind kind;
    const char* field;
    const char* value;
    const char* focus;
  };
  const Row rows[] = {
      {MonitorDialogKind::Service, "CheckInterval", "2147483648", "CheckInterval"},
      {MonitorDialogKind::Service, "AlertOfflineChecks", "99999999999", "AlertOfflineChecks"},
      {MonitorDialogKind::Service, "ActionOfflineChecks", "0", "ActionOfflineChecks"},
      {MonitorDialogKind::Application, "Instances", "", "Instances"},
      {MonitorDialogKind::Application, "Instances", "3000000000", "Instances"},
      {MonitorDialogKind::Host, "TimeOut", "", "TimeOut"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.field) + "=" + row.value);
    DialogFixture f;
    auto dialog = f.Open(row.kind, -1);
    dialog->show();
    // Whichever of these name fields the kind has is filled, so the row's field is the only one
    // that can fail. findChild returns null for fields the dialog lacks.
    for (const char* name : {"DisplayName", "Filename", "Host"})
      if (auto* edit = dialog->findChild<QLineEdit*>(name)) edit->setText("x");
    SetText(dialog.get(), row.field, row.value);
    EXPECT_FALSE(dialog->PressOk());
    ASSERT_EQ(f.ui->calls.size(), 1u);
    EXPECT_EQ(dialog->focusWidget(), dialog->findChild<QWidget*>(row.focus));
    EXPECT_EQ(f.FileBytes(), "");
  }
}

TEST(MonitorDialogs, HostChecksTheImapLogonOnlyForImapAndAKindChangeIsNoSettingsChange) {
  DialogFixture f;
  std::vector<std::unique_ptr<TMonitoring>> monitors;
  // FullMonitor stores host type POP3 with port 110.
  monitors.push_back(FullMonitor("HOST"));
  f.SaveMonitors(std::move(monitors));
  auto dialog = f.Open(MonitorDialogKind::Host, 0);
  auto* type = Find<QComboBox>(dialog.get(), "HostType");
  EXPECT_EQ(Find<QLineEdit>(dialog.get(), "Port")->text(), "110") << "opening keeps the stored port";
  // Picking IMAP presets its port; its logon is then checked.
  type->setCurrentIndex(2);
  // setCurrentIndex does not emit activated, which Qt sends only for a user's pick. The signal is
  // invoked by hand so the dialog reacts as it would to a user.
  QMetaObject::invokeMethod(type, "activated", Q_ARG(int, 2));
  EXPECT_EQ(Find<QLineEdit>(dialog.get(), "Port")->text(), "143");
  // Changing the kind, even with its preset port, is not reported as a settings change.
  EXPECT_FALSE(dialog->SettingsChanged());
  SetText(dialog.get(), "IMAPUsername", "dom\\user");
  EXPECT_FALSE(dialog->PressOk());
  // A logon name containing a backslash is refused with one text, and an empty one with another.
  EXPECT_EQ(f.ui->calls.back(), "error: " + Text(532).toStdString());
  SetText(dialog.get(), "IMAPUsername", "");
  EXPECT_FALSE(dialog->PressOk());
  EXPECT_EQ(f.ui->calls.back(), "error: " + Text(533).toStdString());
  // Ping needs no port, and the hidden IMAP logon does not block it.
  SetText(dialog.get(), "IMAPUsername", "dom\\user");
  type->setCurrentIndex(7);
  // Index 7 is Ping. Picking it empties the port, and the IMAP logon still holding a backslash
  // does not block OK.
  QMetaObject::invokeMethod(type, "activated", Q_ARG(int, 7));
  EXPECT_EQ(Find<QLineEdit>(dialog.get(), "Port")->text(), "");
  EXPECT_TRUE(dialog->PressOk());
  EXPECT_EQ(f.Section("0").at("HostType"), "Ping");
  // FullMonitor set every flag to true. The SMTP flag, hidden for Ping, is written back as stored.
  EXPECT_EQ(f.Section("0").at("SMTPUseAuthentication"), "1") << "hidden SMTP values pass through";
}

TEST(MonitorDialogFrame, ActionRowsMapToTheirPlaceAndNothingIsWrittenBeforeOk) {
  DialogFixture f;
  std::vector<std::unique_ptr<TMonitoring>> monitors;
  monitors.push_back(FullMonitor("HOST"));  // the host dialog does not list event-log actions
  f.SaveMonitors(std::move(monitors));
  const std::string before = f.FileBytes();
  auto dialog = f.Open(MonitorDialogKind::Host, 0);
  auto* rows = Find<QTreeWidget>(dialog.get(), "lvActions");
  // Only two of the four strings get a row, so a row index and a string index differ from here on.
  ASSERT_EQ(rows->topLevelItemCount(), 2);  // SCRIPT and AUDIO; MYSTERY and EVENTLOG have no row
  // Down on the script row swaps it with the next string, the unlisted one.
  rows->setCurrentItem(rows->topLevelItem(0));
  // After the swap the order is MYSTERY, SCRIPT, AUDIO, EVENTLOG. Row 1 still means the sound
  // string, now at index 2.
  dialog->MoveSelectedAction(1);
  EXPECT_EQ(dialog->ActionStrings()[1], "SCRIPT:/opt/a.js");
  EXPECT_EQ(dialog->ActionStrings()[0], "MYSTERY:kept as it is");
  // Edit the sound row: the editor gets its string, the answer replaces it.
  f.sub->actions = {"AUDIO:/opt/c.wav"};
  rows->setCurrentItem(rows->topLevelItem(1));
  dialog->EditSelectedAction();
  // The whole recorded call is compared, including the caption text passed to the editor and the
  // string being edited.
  EXPECT_EQ(f.sub->calls.back(), "edit 4: " + Text(314).toStdString() + ": AUDIO:/opt/b.wav");
  EXPECT_EQ(dialog->ActionStrings()[2], "AUDIO:/opt/c.wav");
  // Add: the chooser's entry 5 (end process) creates a kind-6 action;
  // entry 6 (event log) is not offered here.
  f.sub->choices = {6, 5};
  f.sub->actions = {"TERMINATEPROC:x"};
  // The first add takes choice 6, which this dialog does not offer, and adds nothing. The second
  // takes 5. The size of 5 (four strings plus one) confirms that only one was added.
  dialog->AddAction();
  dialog->AddAction();
  EXPECT_EQ(dialog->ActionStrings().back(), "TERMINATEPROC:x");
  EXPECT_EQ(dialog->ActionStrings().size(), 5u);
  EXPECT_TRUE(dialog->SettingsChanged()) << "the host dialog counts an added action";
  // Delete the script row after Yes: only the dialog's copy changes.
  f.ui->confirmAnswers = {true};
  rows->setCurrentItem(rows->topLevelItem(0));
  // Row 0 is the script string, now at index 1. The delete changes only the dialog's copy; the
  // file stays as it was until OK.
  dialog->DeleteSelectedAction();
  EXPECT_EQ(f.FileBytes(), before);
  dialog->reject();
  EXPECT_EQ(f.FileBytes(), before) << "Cancel stores nothing";

  // The reopened dialog reads the file again, so its rows follow the original order and row 0 is
  // again the script string.
  auto again = f.Open(MonitorDialogKind::Host, 0);
  auto* rows2 = Find<QTreeWidget>(again.get(), "lvActions");
  f.ui->confirmAnswers = {true};
  rows2->setCurrentItem(rows2->topLevelItem(0));
  again->DeleteSelectedAction();
  ASSERT_TRUE(again->PressOk());
  f.list.Load();
  // Only the script string is gone. The unlisted strings keep their order and bytes through the
  // save.
  EXPECT_EQ(f.list.Items[0]->Actions.ActionStrings,
            (std::vector<std::string>{"MYSTERY:kept as it is", "AUDIO:/opt/b.wav", "EVENTLOG:m\xC2\xA4Log:0"}));
}

TEST(MonitorDialogFrame, ScheduleEditorKeepsOneEntryAndRefusesABadWindowOnOk) {
  DialogFixture f;
  auto dialog = f.Open(MonitorDialogKind::Service, -1);
  SetText(dialog.get(), "DisplayName", "cron");
  auto* list = Find<QListWidget>(dialog.get(), "lvSchedule");
  list->setCurrentRow(0);
  // A new service monitor has one schedule entry, and deleting the last one is refused with a
  // message.
  dialog->DeleteSelectedScheduleEntry();
  EXPECT_EQ(f.ui->calls.back(), "error: " + Text(429).toStdString());
  EXPECT_EQ(list->count(), 1);
  dialog->AddScheduleEntry();
  EXPECT_EQ(list->count(), 2);
  // Update row 1 to Tuesday 08:00 - 08:00: accepted by Update, refused on OK.
  list->setCurrentRow(1);
  Find<QRadioButton>(dialog.get(), "rbSpecificDay")->setChecked(true);
  Find<QComboBox>(dialog.get(), "cbDays")->setCurrentIndex(1);
  for (const char* name : {"txtFromHour", "txtToHour"}) SetText(dialog.get(), name, "08");
  for (const char* name : {"txtFromMinute", "txtToMinute"}) SetText(dialog.get(), name, "00");
  dialog->UpdateSelectedScheduleEntry();
  // A window that starts and ends at the same minute is accepted by Update. Only OK refuses it,
  // below.
  EXPECT_EQ(dialog->ScheduleEntries()[1], "1, 08:00 - 08:00");
  SetText(dialog.get(), "txtToMinute", "5");
  // The minute "5" is refused by Update, so entry 1 keeps 08:00 - 08:00.
  dialog->UpdateSelectedScheduleEntry();
  EXPECT_EQ(f.ui->calls.back(), "error: Please check the time values");
  EXPECT_FALSE(dialog->PressOk());
  EXPECT_EQ(f.ui->calls.back(), "error: " + Text(434).toStdString());
  // The refusal opens page 4, where the schedule is.
  EXPECT_EQ(Find<QTabWidget>(dialog.get(), "pgcMain")->currentIndex(), 4);
  // Row 1 is still selected, so this removes the bad window and leaves the default one.
  dialog->DeleteSelectedScheduleEntry();
  EXPECT_TRUE(dialog->PressOk());
  // The schedule was edited, so the dialog reports a change even though the same default window
  // remains.
  EXPECT_TRUE(dialog->SettingsChanged());
}

TEST(MonitorDialogFrame, RecipientsAreSplitCheckedAndStoredByTheModel) {
  DialogFixture f;
  auto dialog = f.Open(MonitorDialogKind::Application, -1);
  SetText(dialog.get(), "Filename", "sshd");
  // The answers are consumed in call order: two for kind 0, two for kind 1, one for kind 2.
  f.ui->textAnswers = {"not an address", "ops@example.org", "admin (desk)", "a,b", "+4917012345"};
  dialog->AddRecipient(0);
  dialog->AddRecipient(0);
  dialog->AddRecipient(1);
  dialog->AddRecipient(1);
  dialog->AddRecipient(2);
  // "a,b" is the only answer that yields an error message. "not an address" is neither stored nor
  // reported as an error.
  EXPECT_EQ(f.ui->CallsStartingWith("error: "), std::vector<std::string>{"error: " + Text(840).arg("a,b").toStdString()});
  ASSERT_TRUE(dialog->PressOk());
  const Pairs s = f.Section("0");
  EXPECT_EQ(s.at("EMailRecipients"), "ops@example.org");
  // The kind-1 list keeps "admin (desk)" whole, while the combined AlertRecipients below holds
  // only "admin".
  EXPECT_EQ(s.at("NetSendRecipients"), "admin (desk)");
  EXPECT_EQ(s.at("SMSRecipients"), "+4917012345");
  EXPECT_EQ(s.at("AlertRecipients"), "ops@example.org,admin,+4917012345");
  // Having an address in the kind-0 list turns that notification on.
  EXPECT_EQ(s.at("EMailNotification"), "1");
}

TEST(MonitorDialogFrame, TheStoredUnitWordDecidesTheIntervalUnitInEitherLanguage) {
  DialogFixture f;
  f.UseLanguage("german");
  f.WriteMonitorFile(
      "[0]\r\nMonitoryType=SERVICE\r\nDisplayName=cron\r\nCheckInterval=5 Minute(n)\r\n"
      "[1]\r\nMonitoryType=SERVICE\r\nDisplayName=at\r\nCheckInterval=2 hour(s)\r\n");
  auto minutes = f.Open(MonitorDialogKind::Service, 0);
  // Index 0 is minutes: the German word is recognised and chosen.
  EXPECT_EQ(Find<QComboBox>(minutes.get(), "cbIntervalType")->currentIndex(), 0);
  auto hours = f.Open(MonitorDialogKind::Service, 1);
  EXPECT_EQ(Find<QLineEdit>(hours.get(), "CheckInterval")->text(), "2");
  ASSERT_TRUE(hours->PressOk());
  // On save, the unit is written in the current language, even though the file held the English
  // word.
  EXPECT_EQ(f.Section("1").at("CheckInterval"), "2 Stunde(n)");
}

TEST(MonitorDialogFrame, AnIntervalOfZeroIsAcceptedAndSavedUnchanged) {
  DialogFixture f;
  f.WriteMonitorFile("[0]\r\nMonitoryType=SERVICE\r\nDisplayName=cron\r\nCheckInterval=0 minute(s)\r\n");
  auto stored = f.Open(MonitorDialogKind::Service, 0);
  EXPECT_EQ(Find<QLineEdit>(stored.get(), "CheckInterval")->text(), "0");
  ASSERT_TRUE(stored->PressOk());
  EXPECT_TRUE(f.ui->calls.empty());
  EXPECT_EQ(f.Section("0").at("CheckInterval"), "0 minute(s)");

  // The list already holds one monitor, so the new script monitor is written as section "1".
  auto added = f.Open(MonitorDialogKind::Script, -1);
  SetText(added.get(), "ScriptFile", "/srv/check.js");
  SetText(added.get(), "CheckInterval", "0");
  ASSERT_TRUE(added->PressOk());
  EXPECT_EQ(f.Section("1").at("CheckInterval"), "0 minute(s)");
}

TEST(MonitorDialogFrame, RecipientPromptsProposeDefaultsOrTheAtSignForUsersAndGroups) {
  DialogFixture f;
  TConfiguration settings;
  settings.Load();
  // The default recipient is stored through the configuration model, so the dialogs read it from
  // the installation.
  settings.DefaultRecipient = "ops@example.org";
  settings.Save();
  auto service = f.Open(MonitorDialogKind::Service, -1);
  service->AddRecipient(0);
  auto users = f.Open(MonitorDialogKind::UserGroup, -1);
  users->AddRecipient(0);
  users->AddRecipient(1);
  users->AddRecipient(2);
  // The proposals are recorded in prompt order. The service dialog offers the default for kind 0,
  // while the user-group dialog offers "@" for kind 0 and nothing for kinds 1 and 2.
  EXPECT_EQ(f.ui->textProposals, (std::vector<QString>{"ops@example.org", "@", "", ""}));
}

TEST(MonitorDialogs, PrinterKeepsItsStoredRecipients) {
  DialogFixture f;
  f.WriteMonitorFile(
      "[0]\r\nMonitoryType=PRINTER\r\nPrintServer=p\r\nPrinterName=l\r\nCheckInterval=5 minute(s)\r\n"
      "AlertRecipients=ops@example.org,admin\r\n");
  auto dialog = f.Open(MonitorDialogKind::Printer, 0);
  // The two comma-separated entries become two rows.
  EXPECT_EQ(Find<QTreeWidget>(dialog.get(), "lvRecipients")->topLevelItemCount(), 2);
  // The printer dialog has no schedule sheet at all.
  EXPECT_EQ(dialog->findChild<QWidget*>("shtSchedule"), nullptr);
  ASSERT_TRUE(dialog->PressOk());
  EXPECT_EQ(f.Section("0").at("AlertRecipients"), "ops@example.org,admin");
}

TEST(MonitorDialogs, ABadSectionOpensWithWhatCanBeReadAndAFailedListingIsSaid) {
  DialogFixture f;
  const std::string longValue(3000, 'x');
  // The file holds a non-numeric interval and offline count, a 3000-character value and an
  // unparsable action string; opening must still succeed.
  f.WriteMonitorFile("[0]\r\nMonitoryType=SQL\r\nUserDSN=stock\r\nCheckInterval=abc minute(s)\r\n"
                     "AlertOfflineChecks=many\r\nUsername=" + longValue + "\r\nACTION1=garbage\r\n");
  const std::string before = f.FileBytes();
  // The lister is only used while the dialog opens, so it is restored right after Open. The
  // throwing lister does not stay active for the rest of the test.
  auto previous = SetOdbcDataSourceLister([]() -> std::vector<std::string> { throw std::runtime_error("no driver manager"); });
  auto dialog = f.Open(MonitorDialogKind::ODBC, 0);
  SetOdbcDataSourceLister(previous);
  EXPECT_EQ(f.ui->calls, std::vector<std::string>{"error: " + Text(842).arg("no driver manager").toStdString()});
  // The unreadable interval is shown as an empty field.
  EXPECT_EQ(Find<QLineEdit>(dialog.get(), "CheckInterval")->text(), "");
  // The empty interval fails the checks, so the bad section is left byte for byte as it was.
  EXPECT_FALSE(dialog->PressOk());
  EXPECT_EQ(f.FileBytes(), before);

  FakeDataSources sources;
  auto listed = f.Open(MonitorDialogKind::ODBC, 0);
  // The stored "stock" selects the listed "Stock", because the match ignores case.
  EXPECT_EQ(Find<QComboBox>(listed.get(), "UserDSN")->currentText(), "Stock") << "matched without regard to case";
}

TEST(MonitorDialogs, PickersGetTheirTargetAndAnotherComputerIsTold) {
  DialogFixture f;
  auto service = f.Open(MonitorDialogKind::Service, -1);
  auto* svc = static_cast<ServiceMonitorDialog*>(service.get());
  // "LocalHost" counts as this computer despite its case, so the service picker opens and its
  // answer fills the field.
  SetText(svc, "Computername", "LocalHost");
  f.sub->picks = {"Cron Daemon"};
  svc->ChooseService();
  EXPECT_EQ(svc->txtService->text(), "Cron Daemon");
  SetText(svc, "Computername", "far-away.example");
  // For another computer, only the message is shown; the picker is not opened, as the single
  // recorded call shows.
  svc->ChooseService();
  EXPECT_EQ(f.ui->calls.back(), "error: " + Text(843).arg("far-away.example").toStdString());
  EXPECT_EQ(f.sub->calls.size(), 1u);

  auto app = f.Open(MonitorDialogKind::Application, -1);
  SetText(app.get(), "Username", "u");
  app->findChild<QPushButton*>("btnChooseHost")->click();
  // The whole recorded call string is compared as it stands.
  EXPECT_EQ(f.sub->calls.back(), "processes: " + Text(378).toStdString() + " localhost [||]");
}

// Every dialog in both languages: no caption falls back to a missing text,
// and every field has a name of its own.
// With KORVANE_SCREENSHOT_DIR set, each is also written as a picture.
TEST(MonitorDialogs, EveryCaptionHasItsTextInBothLanguages) {
  FakeDataSources sources;
  // When the variable is unset, the folder is empty and no pictures are written.
  const QString folder = qEnvironmentVariable("KORVANE_SCREENSHOT_DIR");
  for (const char* language : {"english", "german"}) {
    // A fresh fixture per language starts each round on a new installation.
    DialogFixture f;
    f.UseLanguage(language);
    for (const KindCase& c : Kinds()) {
      auto dialog = f.Open(c.kind, -1);
      EXPECT_EQ(FindFallbackCaptions(dialog.get()), std::vector<std::string>{}) << c.typeWord << " " << language;
      // Each field reads as its own label, not as the group around it.
      EXPECT_EQ(test::FieldsWithoutOwnName(dialog.get()), std::vector<std::string>{}) << c.typeWord << " " << language;
      if (!folder.isEmpty()) {
        dialog->show();
        // Pending events are processed so the shown dialog is laid out and painted before it is
        // grabbed.
        QApplication::processEvents();
        dialog->grab().save(folder + "/" + QString::fromLatin1(MonitorDialogName(c.kind).data()) + "_" + language +
                            ".png");
      }
    }
  }
}

}  // namespace
}  // namespace korvane
