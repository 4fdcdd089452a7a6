#pragma once
// The frame of every monitor dialog: one base (MonitorDialogFrame) that owns
// the pages all monitor dialogs share and their OK flow, and a small record
// (MonitorDialogTraits) of what differs between the kinds.
//
// The frame builds, fills, checks and stores:
//   - the general page (pgcMain page 0, "shtGeneral") with the interval group
//     at its foot ("txtInterval", "cbIntervalType"); the dialog puts its own
//     fields above it into GeneralLayout();
//   - the notification page ("shtAlert"): the recipient list "lvRecipients"
//     with its pop-up, the alert mode, "txtAlertOfflineChecks",
//     "cbNotifyBackups" and the hidden comment group;
//   - the actions page ("shtActions"): "lvActions", whose rows map to
//     positions in the monitor's action group, so a string of a kind the
//     dialog does not list keeps its place; the action mode and
//     "txtActionOfflineChecks";
//   - the schedule page ("shtSchedule", or "shtSchedule2" behind the hidden
//     week-grid page) unless the kind has none;
//   - the OK flow: the dialog's own checks (CheckGeneral, in its order), the
//     numeric fields of the frame, the schedule windows; then the save step:
//     the dialog's fields (StoreFields), the frame's fields, the monitor's
//     own Save at its section number (a new monitor takes the next free
//     section and keeps it for later saves).
// Nothing is written before OK: list edits (recipients, actions, schedule)
// change the dialog's copies only, so Cancel leaves the monitor and the file
// as they were.
//
// Adding a monitor dialog (one file per kind, window/<kind>_monitor_dialog.cpp):
//   1. a `constexpr MonitorDialogTraits` for the kind (type word, recipient
//      model, schedule, what counts as a change, action kinds, help topic,
//      banner texts);
//   2. a class derived from MonitorDialogFrame whose constructor builds its
//      general-page widgets into GeneralLayout() (objectName = key name),
//      passes the ones whose edits count as changes to WatchForChanges, and
//      ends with Open();
//   3. override LoadFields (monitor -> widgets, existing monitors only),
//      StoreFields (widgets -> monitor) and CheckGeneral (the ordered checks;
//      use IntervalProblem() where the interval check belongs); add Captions()
//      rows for its own controls;
//   4. one line in DialogFactory::CreateMonitorDialog (dialog_factory.cpp).
// The monitor is reached typed through MonitorAs<TXxxMon>().

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/config/monitoring.h"
#include "korvane/window/captions.h"
#include "korvane/window/dialog_factory.h"
#include "korvane/window/ok_flow.h"

class QAction;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QTabWidget;
class QTreeWidget;
class QVBoxLayout;

namespace korvane {

// How a dialog stores its recipient rows.
enum class RecipientModel {
  // EMailRecipients, NetSendRecipients, SMSRecipients and the three
  // notification flags.
  ChannelLists,
  // As ChannelLists, and AlertRecipients: every row in list order, a row
  // "name (remark)" giving only its name.
  ChannelListsAndAll,
  // AlertRecipients alone; its rows are shown as they are stored.
  AllOnly,
};

struct MonitorDialogTraits {
  // The monitor class's type word, for creating a new monitor.
  std::string_view typeWord;
  RecipientModel recipients = RecipientModel::ChannelListsAndAll;
  // The schedule page exists; it sits behind a hidden week-grid page (page 4
  // instead of 3) in the Service, Script and Directory dialogs.
  bool hasSchedule = true;
  bool scheduleBehindWeekGrid = false;
  // The recipient Add button opens the pop-up (the Printer and Event log
  // dialogs have none).
  bool recipientPopup = true;
  // The recipient prompts propose the default recipients of the settings;
  // when false, the e-mail prompt proposes "@" and the others nothing.
  bool presetDefaultRecipients = true;
  // Which edits set SettingsChanged besides the interval, the general-page
  // fields the dialog names and the schedule edits.
  bool recipientEditsChangeSettings = false;
  bool actionAddChangesSettings = false;
  // The last chooser entry offered on Add (6: all seven) and the last action
  // kind shown in the list (7: all eight).
  int lastAddChoice = 6;
  int lastListedKind = 7;
  // The help page of the Help button; empty: the button does nothing.
  std::string_view helpTopic = {};
  // The banner's two texts (0: no banner).
  int bannerTitleId = 0;
  int bannerHintId = 0;
};

// A check that failed: the text, the field that gets the focus (nullptr:
// none), and whether the page holding the field is brought to front.
struct FrameProblem {
  QString message;
  QWidget* field = nullptr;
  bool switchPage = true;
};

class MonitorDialogFrame : public MonitorDialog {
 public:
  MonitorDialogFrame(const MonitorDialogTraits& traits, const MonitorDialogContext& context, QWidget* parent);
  ~MonitorDialogFrame() override;

  bool SettingsChanged() const override { return settingsChanged_; }
  const MonitorDialogTraits& Traits() const { return traits_; }
  // The monitor being edited (borrowed from the list, or owned when new).
  TMonitoring& Monitor() { return *monitor_; }
  template <class M>
  M& MonitorAs() {
    return static_cast<M&>(*monitor_);
  }
  // True while a new monitor is being added (MonID -1).
  bool IsNewMonitor() const { return isNew_; }
  // Runs the OK flow as the OK button does; True when the dialog closed.
  bool PressOk();

  // --- the shared controls (objectNames as their member names) ---
  QTabWidget* pgcMain;
  QWidget* shtGeneral;
  QWidget* shtAlert;
  QWidget* shtActions;
  QWidget* shtSchedule = nullptr;  // nullptr for a kind without schedule
  QLabel* lblMon;
  QLabel* lblMonHint;
  QLineEdit* txtInterval;
  QComboBox* cbIntervalType;
  QTreeWidget* lvRecipients;
  QPushButton* btnAddRecipient;
  QPushButton* btnDeleteRecipient;
  QMenu* pmAddRecipient;
  QAction* miEMailNotification;
  QAction* miSendnetworkmessage;
  QAction* miSendSMSmessage;
  QRadioButton* rbAlertAlways;
  QRadioButton* rbAlertOnlyOnce;
  QRadioButton* rbAlertWhenOffline;
  QLineEdit* txtAlertOfflineChecks;
  QCheckBox* cbNotifyBackups;
  QGroupBox* gbComment;
  QPlainTextEdit* mComment;
  QTreeWidget* lvActions;
  QPushButton* btnAddAction;
  QPushButton* btnEditAction;
  QPushButton* btnDeleteAction;
  QPushButton* btnUp;
  QPushButton* btnDown;
  QRadioButton* rbActionAlways;
  QRadioButton* rbActionOnce;
  QRadioButton* rbActionWhenOffline;
  QLineEdit* txtActionOfflineChecks;
  QRadioButton* rbOnlyMonitor = nullptr;
  QRadioButton* rbDontMonitor = nullptr;
  QListWidget* lvSchedule = nullptr;
  QPushButton* btnAdd = nullptr;
  QPushButton* btnUpdate = nullptr;
  QPushButton* btnDelete = nullptr;
  QLineEdit* txtFromHour = nullptr;
  QLineEdit* txtFromMinute = nullptr;
  QLineEdit* txtToHour = nullptr;
  QLineEdit* txtToMinute = nullptr;
  QRadioButton* rbEveryDay = nullptr;
  QRadioButton* rbSpecificDay = nullptr;
  QComboBox* cbDays = nullptr;
  QPushButton* btnOK;
  QPushButton* btnCancel;
  QPushButton* btnHelp;

  // --- list edits (the buttons' and menu entries' handlers) ---
  // Asks for a recipient of `channel` (0 e-mail, 1 network message, 2 SMS)
  // and adds it.
  void AddRecipient(int channel);
  // Asks again for the selected recipient and replaces it.
  void EditSelectedRecipient();
  void DeleteSelectedRecipient();
  void AddAction();
  void EditSelectedAction();
  // Asks, then removes the selected row's action from the dialog's copy.
  void DeleteSelectedAction();
  void MoveSelectedAction(int step);
  void AddScheduleEntry();
  void UpdateSelectedScheduleEntry();
  void DeleteSelectedScheduleEntry();
  void ShowSelectedScheduleEntry();

  // The dialog's copies of the lists, as they will be stored.
  const std::vector<std::string>& ActionStrings() const { return actions_; }
  const std::vector<std::string>& ScheduleEntries() const { return schedule_; }

 protected:
  // The layout of the general page above the interval group.
  QVBoxLayout* GeneralLayout() { return generalLayout_; }
  // Every edit of `widget` (text, check, choice) sets SettingsChanged.
  void WatchForChanges(QWidget* widget);
  void MarkChanged();
  // Keeps SettingsChanged as it was across `work` (a kind switch that only
  // presets fields).
  template <class F>
  void WithoutMarkingChanges(F&& work) {
    const bool before = settingsChanged_;
    const bool quiet = quiet_;
    quiet_ = true;
    work();
    quiet_ = quiet;
    settingsChanged_ = before;
  }
  // The interval's check at the place the dialog gives it: empty (text 371),
  // not a whole number of at least 1.
  std::optional<FrameProblem> IntervalProblem();
  // `edit` holds a whole number from `low` to `high`; else a problem naming
  // the range with the focus on `edit`. `emptyAllowed` passes an empty edit.
  static std::optional<FrameProblem> NumberProblem(QLineEdit* edit, long long low, long long high,
                                                   bool emptyAllowed);
  // Lets only digits into `edit`, at most `maxLength` of them (0: any).
  static void DigitsOnly(QLineEdit* edit, int maxLength = 0);

  // Adds to the general page the group "GBTargetComputer" (the forms'
  // "Host" and "Computer", not localized) with the edit of the computer's
  // key `keyName`, and returns the edit.
  QLineEdit* AddTargetComputer(const char* keyName);
  // Adds to the general page the group "gbAuthentication" with the edits
  // "Username" and "Password" (shown as stars); `withHints` adds the three
  // labels that show the accepted forms of a user name. The frame sets the
  // group's captions.
  struct Account {
    QLineEdit* username;
    QLineEdit* password;
  };
  Account AddAccountGroup(bool withHints);

  // Builds captions, fills the controls from the monitor (or creates the new
  // one) and clears SettingsChanged. The derived constructor ends with it.
  void Open();

  // --- what each kind adds ---
  virtual void LoadFields() = 0;
  virtual void StoreFields() = 0;
  virtual std::optional<FrameProblem> CheckGeneral() = 0;
  // The caption rows of the dialog's own controls.
  virtual std::vector<CaptionEntry> Captions() const { return {}; }

 private:
  void BuildPages();
  void BuildNotificationPage();
  void BuildActionsPage();
  void BuildSchedulePage();
  void ShowMonitor();
  void ShowInterval(const std::string& interval);
  void FillRecipientList();
  void FillActionList(int selectPosition = -1);
  void FillScheduleList(int selectRow = -1);
  void AddRecipientRow(const QString& text, int channel);
  std::optional<QString> AskRecipient(int channel, const QString& preset);
  std::optional<FrameProblem> ValidateInput();
  std::optional<InputProblem> RunCheck();
  void Store();
  void StoreRecipients();
  int SelectedActionPosition() const;

  MonitorDialogTraits traits_;
  std::unique_ptr<TMonitoring> owned_;
  TMonitoring* monitor_ = nullptr;
  bool isNew_ = false;
  bool settingsChanged_ = false;
  bool quiet_ = true;
  std::vector<std::string> actions_;
  std::vector<std::string> schedule_;
  QVBoxLayout* generalLayout_;
  std::function<bool()> okFlow_;
  // The account group: 0 none, 1 without the hints, 2 with them.
  int accountGroup_ = 0;
};

// The interval unit item (0 minutes, 1 hours) of the unit word of a stored
// interval, in either language: "minute(s)" and "Minute(n)" are minutes;
// every other word counts as hours, as the engine counts it.
int IntervalUnitIndex(std::string_view unitWord);

}  // namespace korvane
