// Every command of the main window, with the program's own dialog factory,
// opens the real window it names: the menus, the toolbar and the popup, the
// thirteen monitor dialogs for add and for edit, and from a monitor dialog
// the action chooser, the action editors and the pickers. The windows are
// shown modally for real; a player closes each one as it comes up.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>
#include <chrono>
#include <deque>
#include <functional>

#include "korvane/common/action_string.h"
#include "korvane/config/monitors.h"
#include "korvane/platform/event_log.h"
#include "korvane/platform/ini_file.h"
#include "korvane/platform/service_backend.h"
#include "korvane/window/action_editors.h"
#include "korvane/window/address_book_window.h"
#include "korvane/window/log_viewer.h"
#include "korvane/window/main_window.h"
#include "korvane/window/monitor_dialog_frame.h"
#include "korvane/window/options_dialog.h"
#include "korvane/window/pickers.h"
#include "korvane/window/small_windows.h"
#include "korvane/window/system_monitor_dialogs.h"
#include "korvane/window/user_tools.h"
#include "window_test_util.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;

// Plays the user in the modal windows that come up: each new modal window
// is handed to the next step. A step acts through a zero timer (so the
// window's own event loop runs it) and closes the window or opens the next
// one.
class ModalPlayer {
 public:
  using Step = std::function<void(QWidget*)>;
  explicit ModalPlayer(std::deque<Step> steps) : steps_(std::move(steps)) {
    QObject::connect(&timer_, &QTimer::timeout, [this] { Poll(); });
    timer_.start(5);
  }
  // The steps not reached.
  std::size_t Left() const { return steps_.size(); }

 private:
  void Poll() {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || !modal->isVisible()) return;
    // A window met before (active again once the one it opened closed) is
    // its step's business.
    for (const QPointer<QWidget>& seen : seen_)
      if (seen == modal) return;
    seen_.emplace_back(modal);
    if (steps_.empty()) {
      ADD_FAILURE() << "an unexpected window: " << typeid(*modal).name() << " " << modal->objectName().toStdString()
                    << " " << modal->windowTitle().toStdString();
      QTimer::singleShot(0, modal, [modal] { modal->close(); });
      return;
    }
    Step step = std::move(steps_.front());
    steps_.pop_front();
    step(modal);
  }
  std::deque<Step> steps_;
  std::vector<QPointer<QWidget>> seen_;
  QTimer timer_;
};

void Reject(QWidget* w) {
  QTimer::singleShot(0, w, [w] { static_cast<QDialog*>(w)->reject(); });
}

// A step that expects a window of class T titled `title` (when given) and
// closes it.
template <class T>
ModalPlayer::Step Expect(const std::string& what, const QString& title = QString()) {
  return [what, title](QWidget* w) {
    EXPECT_NE(dynamic_cast<T*>(w), nullptr) << what << ": " << typeid(*w).name();
    EXPECT_EQ(dynamic_cast<StandInMonitorDialog*>(w), nullptr) << what;
    EXPECT_EQ(dynamic_cast<StandInDialog*>(w), nullptr) << what;
    if (!title.isNull()) {
      EXPECT_EQ(w->windowTitle(), title) << what;
    }
    Reject(w);
  };
}

struct Fixture : test::WindowFixture {
  // The program's windows, not the recording double.
  ScopedDialogFactory realWindows{std::make_shared<DefaultDialogFactory>()};
  std::shared_ptr<MemoryEventLog> eventLog = std::make_shared<MemoryEventLog>();
  ScopedEventLog eventLogScope{eventLog};
  std::shared_ptr<BuiltinServiceBackend> services;
  std::unique_ptr<ScopedServiceBackend> serviceScope;
  std::string monFile = inst.File("Monitors.mon");

  Fixture() {
    inst.SetValue("MonFile", monFile);
    UseLanguage("english");
    services = std::make_shared<BuiltinServiceBackend>(BuiltinServiceOptions{inst.File("services"), 5000ms});
    serviceScope = std::make_unique<ScopedServiceBackend>(services);
    std::filesystem::create_directories(inst.File("Log"));
    IsdnMonitorDialog::SetProbe(inst.File("no-probe-here"), 2000ms);
    IniFile::ClearCache();
  }
  ~Fixture() { IsdnMonitorDialog::SetProbe({}, 10000ms); }

  // Runs `command` while the player answers the windows it opens; every
  // step must have been reached.
  static void Play(const std::function<void()>& command, std::deque<ModalPlayer::Step> steps) {
    ModalPlayer player(std::move(steps));
    command();
    EXPECT_EQ(player.Left(), 0u);
  }
};

// The thirteen kinds: type word, add item, caption of the dialog on add and
// on edit.
struct Kind {
  const char* typeWord;
  const char* form;
  const char* addItem;
  int addCaption;   // 0: "EventLog"
  int editCaption;  // 0: "Event Log"
};
const Kind kKinds[] = {
    {"SERVICE", "TfrmAdd_Service", "mnuAddService", 20, 20},
    {"FILE", "TfrmAdd_File", "mnuAddFile", 18, 18},
    {"ISDN", "TfrmAdd_ISDN", "mnuISDNControllers", 547, 547},
    {"PROCESS", "TfrmAdd_Application", "mnuAddProcess", 374, 374},
    {"HOST", "TfrmAdd_Host", "mnuAddHost", 19, 19},
    {"EVENTLOG", "TfrmAdd_EventLog", "mnuAddEventlog", 0, 0},
    {"DIRECTORY", "TfrmAdd_Dir", "AddDirectory1", 187, 187},
    {"DRIVE", "TfrmAdd_Drive", "mnuAddDirectory", 16, 16},
    {"SQL", "TfrmAddODBC", "mnuAddODBC", 262, 262},
    {"PRINTER", "TfrmAddPrinter", "AddPrinter1", 336, 336},
    {"WEBSITE", "TfrmAdd_WebSite", "mnuAddWebsite", 392, 392},
    {"USERGROUP", "TfrmAdd_UserGroup", "AddUserGroup1", 475, 475},
    {"SCRIPT", "TfrmAdd_Script", "EvaluateScript", 438, 438},
};

// The monitor dialog of `kind`, under its form name, closed with Cancel.
ModalPlayer::Step ExpectMonitorDialog(const Kind& kind, const QString& title) {
  return [kind, title](QWidget* w) {
    auto* frame = dynamic_cast<MonitorDialogFrame*>(w);
    ASSERT_NE(frame, nullptr) << kind.typeWord << ": " << typeid(*w).name();
    EXPECT_EQ(frame->Traits().typeWord, kind.typeWord);
    EXPECT_EQ(w->objectName().toStdString(), kind.form);
    EXPECT_EQ(w->windowTitle(), title) << kind.typeWord;
    Reject(w);
  };
}

TEST(CommandsReachTheirWindows, MenusToolbarAndPopupOpenTheRealWindows) {
  Fixture f;
  MainWindow window;
  auto trigger = [&](const char* name) {
    return [&window, name] {
      QAction* action = window.findChild<QAction*>(name);
      ASSERT_NE(action, nullptr) << name;
      action->trigger();
    };
  };
  for (const char* name : {"TBOptions", "TBPreferences"})
    Fixture::Play(trigger(name), {Expect<OptionsDialog>(name, Text(14))});
  for (const char* name : {"Addressbook1", "TBAddressBook"})
    Fixture::Play(trigger(name), {Expect<AddressBookWindow>(name, Text(337))});
  for (const char* name : {"mnuConfigureTools", "TBConfTools"})
    Fixture::Play(trigger(name), {Expect<UserToolsDialog>(name)});
  Fixture::Play(trigger("mnuInfo"), {Expect<AboutBox>("mnuInfo")});

  for (const char* name : {"mnuKorvaneLog", "TBItem2"}) {
    trigger(name)();
    LogViewer* viewer = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* v = dynamic_cast<LogViewer*>(w); v && v->isVisible()) viewer = v;
    ASSERT_NE(viewer, nullptr) << name;
    viewer->close();
    QApplication::processEvents();
  }

  // The outside programs are the installed tools of the suite.
  f.ui->calls.clear();
  for (const char* name : {"mnuKorvaneLedger", "mnuService", "mnuSubHelp", "TBHelp"}) trigger(name)();
  EXPECT_EQ(f.ui->calls, (std::vector<std::string>{"start: " + f.inst.File("bin/" KORVANE_DIGEST_NAME),
                                                   "start: " + f.inst.File("bin/" KORVANE_LOGON_NAME),
                                                   "help: Welcometopic.htm", "help: Welcometopic.htm"}));
}

TEST(CommandsReachTheirWindows, EveryAddAndEveryEditOpensItsMonitorDialog) {
  Fixture f;
  {
    TMonitoring list;
    for (const Kind& kind : kKinds) list.Items.push_back(CreateMonitor(kind.typeWord));
    list.Save();
    IniFile::ClearCache();
  }
  MainWindow window;
  ASSERT_EQ(window.List()->topLevelItemCount(), static_cast<int>(std::size(kKinds)));
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.typeWord);
    QAction* add = window.findChild<QAction*>(kind.addItem);
    ASSERT_NE(add, nullptr);
    Fixture::Play([add] { add->trigger(); },
                  {ExpectMonitorDialog(kind, kind.addCaption ? Text(kind.addCaption) : "EventLog")});
  }
  // Edit: the menu item, the toolbar button, the popup item and a double
  // click, each on the row of its kind.
  const char* editCommands[] = {"TBEditSelected", "TBEdit", "PTEdtSelected", nullptr};
  for (std::size_t row = 0; row < std::size(kKinds); ++row) {
    const Kind& kind = kKinds[row];
    const char* command = editCommands[row % std::size(editCommands)];
    SCOPED_TRACE(std::string(kind.typeWord) + " " + (command ? command : "double click"));
    QTreeWidgetItem* item = window.List()->topLevelItem(static_cast<int>(row));
    window.List()->setCurrentItem(item);
    item->setSelected(true);
    Fixture::Play(
        [&] {
          if (command) window.findChild<QAction*>(command)->trigger();
          else emit window.List()->itemDoubleClicked(item, 0);
        },
        {ExpectMonitorDialog(kind, kind.editCaption ? Text(kind.editCaption) : "Event Log")});
  }
}

// From a monitor dialog: the chooser, each editor it leads to, the URL
// editor of a stored URL action, and the two pickers.
TEST(CommandsReachTheirWindows, AMonitorDialogOpensTheChooserTheEditorsAndThePickers) {
  Fixture f;
  {
    TMonitoring list;
    auto service = CreateMonitor("SERVICE");
    service->Actions.ActionStrings = {"URL:http://localhost/\xC2\xA4" "Agent:Korvane\xC2\xA4" "Method:2\xC2\xA4"};
    list.Items.push_back(std::move(service));
    list.Save();
    IniFile::ClearCache();
  }
  MainWindow window;
  auto openThen = [&](const char* addItem, std::function<void(MonitorDialogFrame*)> inside,
                      std::deque<ModalPlayer::Step> nested) {
    std::deque<ModalPlayer::Step> steps;
    steps.push_back([inside](QWidget* w) {
      auto* frame = dynamic_cast<MonitorDialogFrame*>(w);
      ASSERT_NE(frame, nullptr);
      QTimer::singleShot(0, w, [frame, inside] {
        inside(frame);
        frame->reject();
      });
    });
    for (auto& step : nested) steps.push_back(std::move(step));
    Fixture::Play([&] { window.findChild<QAction*>(addItem)->trigger(); }, std::move(steps));
  };

  // The chooser's seven entries, each leading to its editor.
  const int editorCaptions[] = {318, 317, 316, 314, 313, 383, 494};
  for (int choice = 0; choice < kChooserChoices; ++choice) {
    SCOPED_TRACE(choice);
    openThen("mnuAddService", [](MonitorDialogFrame* d) { d->btnAddAction->click(); },
             {[choice](QWidget* w) {
                auto* chooser = dynamic_cast<ActionChooser*>(w);
                ASSERT_NE(chooser, nullptr);
                EXPECT_EQ(w->windowTitle(), Text(320));
                QTimer::singleShot(0, w, [chooser, choice] {
                  chooser->lbActions->setCurrentRow(choice);
                  chooser->TryOk();
                });
              },
              Expect<ActionEditor>("editor", Text(editorCaptions[choice]))});
  }

  // The stored URL action opens the URL editor; the service name's button
  // the service picker; the application's button the process picker.
  window.List()->setCurrentItem(window.List()->topLevelItem(0));
  window.List()->topLevelItem(0)->setSelected(true);
  Fixture::Play([&] { window.findChild<QAction*>("TBEditSelected")->trigger(); },
                {[](QWidget* w) {
                   auto* frame = dynamic_cast<MonitorDialogFrame*>(w);
                   ASSERT_NE(frame, nullptr);
                   QTimer::singleShot(0, w, [frame] {
                     frame->lvActions->setCurrentItem(frame->lvActions->topLevelItem(0));
                     frame->btnEditAction->click();
                     frame->reject();
                   });
                 },
                 Expect<UrlActionEditor>("url editor", Text(315))});
  openThen("mnuAddService",
           [](MonitorDialogFrame* d) { d->findChild<QPushButton*>("btnChooseService")->click(); },
           {Expect<ServicePicker>("service picker")});
  openThen("mnuAddProcess",
           [](MonitorDialogFrame* d) { d->findChild<QPushButton*>("btnChooseHost")->click(); },
           {Expect<ProcessPicker>("process picker")});
}

}  // namespace
}  // namespace korvane
