// The frame of the monitor dialogs: shared pages, list editing, checks and
// the save step.

#include "korvane/window/monitor_dialog_frame.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>

#include <QAction>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QCursor>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QStyle>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "korvane/common/action_string.h"
#include "korvane/common/email_address.h"
#include "korvane/common/schedule.h"
#include "korvane/common/texts.h"
#include "korvane/config/default_recipients.h"
#include "korvane/window/monitor_sub_dialogs.h"
#include "korvane/window/ui_services.h"

namespace korvane {

namespace {

// On recipient rows this role holds the channel: 0, 1 or 2, or -1 for rows read from
// AlertRecipients. On action rows it holds the index into actions_. That index can differ from the
// tree row, because FillActionList skips kinds it does not list.
constexpr int kRowRole = Qt::UserRole;       // recipient: channel; action: position in the group
// Each action row also stores its kind, so EditSelectedAction can pick the editor and its caption
// without parsing the action string again.
constexpr int kKindRole = Qt::UserRole + 1;  // action: its kind
// Upper bound for every numeric field the checks accept. Store narrows parsed values to
// std::int32_t, so capping at 2147483647 keeps that cast exact.
constexpr long long kMaxStoredNumber = std::numeric_limits<std::int32_t>::max();

// The caption text of the editor of each action kind.
constexpr int kEditorCaption[] = {318, 317, 316, 315, 314, 313, 383, 494};

// Converts through QString::fromStdString, which reads the bytes as UTF-8.
QString FromStd(const std::string& text) { return QString::fromStdString(text); }

// Sets the object name and hands back the same pointer, so a widget can be created, named and
// stored in one expression. The caption table in Open and the findChild call there look widgets up
// by these names.
template <class T>
T* Named(T* object, const char* name) {
  object->setObjectName(QString::fromLatin1(name));
  return object;
}

// The entries of a comma-joined recipient list, blanks around each dropped;
// empty entries give nothing.
std::vector<QString> SplitRecipients(const std::string& list) {
  std::vector<QString> entries;
  for (const QString& part : FromStd(list).split(QLatin1Char(','))) {
    const QString entry = part.trimmed();
    if (!entry.isEmpty()) entries.push_back(entry);
  }
  return entries;
}

// A row's share of AlertRecipients: "name (remark)" gives "name".
QString AlertRecipientOf(const QString& row) {
  // Example: "Ops team (night)" gives "Ops team". Without a parenthesis indexOf returns -1, and a
  // parenthesis at position 0 would leave an empty name, so both cases return the row unchanged.
  const qsizetype paren = row.indexOf(QLatin1Char('('));
  if (paren < 1) return row;
  return row.left(paren).trimmed();
}

// Parses a whole signed number from the complete text, with no blanks or plus sign allowed.
std::optional<long long> ParseWholeNumber(const QString& text) {
  const std::string digits = text.toStdString();
  // An empty text would let from_chars fail with no characters read; returning early keeps empty
  // distinct for callers that test it themselves.
  if (digits.empty()) return std::nullopt;
  long long value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The parse must use up every character: "12a" stops at 'a' and gives nothing. A value too large
  // for long long comes back as result_out_of_range and also gives nothing. "-3" parses to -3, and
  // range checks elsewhere reject it.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Checks the radio at position value, counting from 0. A value outside the list checks none and
// leaves the current choice, so an out-of-range stored type keeps the form's default.
void SetRadio(int value, std::initializer_list<QRadioButton*> radios) {
  int i = 0;
  for (QRadioButton* radio : radios) {
    if (i++ == value) radio->setChecked(true);
  }
}

// Returns the position of the first checked radio. When none is checked it falls back to 0, the
// first choice.
int CheckedRadio(std::initializer_list<QRadioButton*> radios) {
  int i = 0;
  for (QRadioButton* radio : radios) {
    if (radio->isChecked()) return i;
    ++i;
  }
  return 0;
}

}  // namespace

// Maps the unit word of a stored interval to an index in cbIntervalType. Both spellings of the
// minutes word give 0. Every other word, including an empty one, gives 1.
int IntervalUnitIndex(std::string_view unitWord) {
  if (unitWord == "minute(s)" || unitWord == "Minute(n)") return 0;
  return 1;
}

// The delegating base takes the context. Only traits_ is kept here, and the later building steps
// branch on it.
MonitorDialogFrame::MonitorDialogFrame(const MonitorDialogTraits& traits, const MonitorDialogContext& context,
                                       QWidget* parent)
    : MonitorDialog(context, parent), traits_(traits) {
  // All widgets must exist before InstallOkFlow receives btnOK and btnCancel, so the pages are
  // built first.
  BuildPages();
  // The check step is RunCheck and the save step is Store. The returned callable is kept so
  // PressOk can run the same flow.
  okFlow_ = InstallOkFlow(this, btnOK, btnCancel, [this] { return RunCheck(); }, [this] { Store(); });
  connect(btnHelp, &QPushButton::clicked, this, [this] {
    // With an empty help topic the Help button does nothing.
    if (!traits_.helpTopic.empty()) Ui().ShowHelp(std::string(traits_.helpTopic));
  });
}

MonitorDialogFrame::~MonitorDialogFrame() = default;

// Runs the same check-then-store flow that btnOK is bound to, so code that presses OK gets the
// same checks as the user.
bool MonitorDialogFrame::PressOk() { return okFlow_(); }

// ------------------------------------------------------------------ layout

void MonitorDialogFrame::BuildPages() {
  // Layout from top to bottom: the banner labels, the tab pages, then the button row. Most
  // captions stay empty here; Open fills them from the caption table.
  auto* outer = new QVBoxLayout(this);
  auto* banner = new QVBoxLayout;
  lblMon = Named(new QLabel(this), "lblMon");
  QFont bold = lblMon->font();
  bold.setBold(true);
  lblMon->setFont(bold);
  lblMonHint = Named(new QLabel(this), "lblMonHint");
  lblMonHint->setWordWrap(true);
  banner->addWidget(lblMon);
  banner->addWidget(lblMonHint);
  outer->addLayout(banner);

  pgcMain = Named(new QTabWidget(this), "pgcMain");
  outer->addWidget(pgcMain);

  shtGeneral = Named(new QWidget, "shtGeneral");
  auto* generalOuter = new QVBoxLayout(shtGeneral);
  // This inner layout sits above the interval group and the stretch. AddTargetComputer and
  // AddAccountGroup append their groups to it, so those groups always appear above the interval.
  generalLayout_ = new QVBoxLayout;
  generalOuter->addLayout(generalLayout_);
  auto* gbInterval = Named(new QGroupBox(shtGeneral), "GBInterval");
  auto* intervalRow = new QHBoxLayout(gbInterval);
  intervalRow->addWidget(Named(new QLabel(gbInterval), "lblCheckEvery"));
  // The interval starts at "5". The validator allows only digits but still allows an empty text,
  // which IntervalProblem reports on OK.
  txtInterval = Named(new QLineEdit(QStringLiteral("5"), gbInterval), "CheckInterval");
  DigitsOnly(txtInterval);
  txtInterval->setMaximumWidth(80);
  cbIntervalType = Named(new QComboBox(gbInterval), "cbIntervalType");
  intervalRow->addWidget(txtInterval);
  intervalRow->addWidget(cbIntervalType);
  intervalRow->addStretch();
  generalOuter->addWidget(gbInterval);
  generalOuter->addStretch();
  // Tab texts are set later in Open, by looking up each page with indexOf.
  pgcMain->addTab(shtGeneral, QString());

  BuildNotificationPage();
  BuildActionsPage();
  // Without a schedule page the schedule widgets are not built. Later code tests lvSchedule,
  // rbOnlyMonitor, cbDays, txtFromMinute and shtSchedule before using them.
  if (traits_.hasSchedule) BuildSchedulePage();

  auto* buttons = new QHBoxLayout;
  btnHelp = Named(new QPushButton(this), "btnHelp");
  btnOK = Named(new QPushButton(QStringLiteral("&OK"), this), "btnOK");
  btnCancel = Named(new QPushButton(this), "btnCancel");
  // Makes OK the default button, so Enter in a field presses it.
  btnOK->setDefault(true);
  buttons->addWidget(btnHelp);
  buttons->addStretch();
  buttons->addWidget(btnOK);
  buttons->addWidget(btnCancel);
  outer->addLayout(buttons);

  // Edits to the interval count as changes only while quiet_ is off, which MarkChanged checks.
  connect(txtInterval, &QLineEdit::textChanged, this, [this] { MarkChanged(); });
  connect(cbIntervalType, &QComboBox::currentIndexChanged, this, [this] { MarkChanged(); });
}

void MonitorDialogFrame::BuildNotificationPage() {
  shtAlert = Named(new QWidget, "shtAlert");
  auto* layout = new QVBoxLayout(shtAlert);
  // One column, no root decoration. Each row keeps its channel in kRowRole for saving and editing.
  lvRecipients = Named(new QTreeWidget(shtAlert), "lvRecipients");
  lvRecipients->setColumnCount(1);
  lvRecipients->setRootIsDecorated(false);
  layout->addWidget(lvRecipients);
  auto* row = new QHBoxLayout;
  btnAddRecipient = Named(new QPushButton(shtAlert), "btnAddRecipient");
  btnDeleteRecipient = Named(new QPushButton(shtAlert), "btnDeleteRecipient");
  row->addWidget(btnAddRecipient);
  row->addWidget(btnDeleteRecipient);
  row->addStretch();
  layout->addLayout(row);

  // The menu belongs to the dialog. Its three actions lead to AddRecipient with channels 0, 1 and
  // 2 below.
  pmAddRecipient = Named(new QMenu(this), "pmAddRecipient");
  miEMailNotification = Named(pmAddRecipient->addAction(QString()), "miEMailNotification");
  miSendnetworkmessage = Named(pmAddRecipient->addAction(QString()), "miSendnetworkmessage");
  miSendSMSmessage = Named(pmAddRecipient->addAction(QString()), "miSendSMSmessage");

  auto* gbSchedule = Named(new QGroupBox(shtAlert), "gbScheduleNotifications");
  auto* grid = new QGridLayout(gbSchedule);
  rbAlertAlways = Named(new QRadioButton(gbSchedule), "rbAlertAlways");
  rbAlertOnlyOnce = Named(new QRadioButton(gbSchedule), "rbAlertOnlyOnce");
  rbAlertWhenOffline = Named(new QRadioButton(gbSchedule), "rbAlertWhenOffline");
  // AlertType 0 is the default choice for a new monitor, matching the first radio.
  rbAlertAlways->setChecked(true);
  // Defaults to "1". An emptied field is also stored as 1 by Store.
  txtAlertOfflineChecks = Named(new QLineEdit(QStringLiteral("1"), gbSchedule), "AlertOfflineChecks");
  DigitsOnly(txtAlertOfflineChecks);
  txtAlertOfflineChecks->setMaximumWidth(80);
  cbNotifyBackups = Named(new QCheckBox(gbSchedule), "NotifiyBackups");
  grid->addWidget(rbAlertAlways, 0, 0, 1, 3);
  grid->addWidget(rbAlertOnlyOnce, 1, 0, 1, 3);
  grid->addWidget(rbAlertWhenOffline, 2, 0);
  grid->addWidget(txtAlertOfflineChecks, 2, 1);
  grid->addWidget(Named(new QLabel(gbSchedule), "lblNotChecks"), 2, 2);
  grid->addWidget(cbNotifyBackups, 3, 0, 1, 3);
  layout->addWidget(gbSchedule);

  gbComment = Named(new QGroupBox(shtAlert), "gbComment");
  auto* commentLayout = new QVBoxLayout(gbComment);
  commentLayout->addWidget(Named(new QLabel(gbComment), "lblComment"));
  mComment = Named(new QPlainTextEdit(gbComment), "mComment");
  commentLayout->addWidget(mComment);
  layout->addWidget(gbComment);
  // Every dialog keeps the comment group hidden; the lines pass through.
  gbComment->hide();
  pgcMain->addTab(shtAlert, QString());

  connect(btnAddRecipient, &QPushButton::clicked, this, [this] {
    // Without traits_.recipientPopup the add button shows nothing, so no recipient can be added
    // from it.
    if (traits_.recipientPopup) pmAddRecipient->popup(QCursor::pos());
  });
  connect(btnDeleteRecipient, &QPushButton::clicked, this, [this] { DeleteSelectedRecipient(); });
  connect(miEMailNotification, &QAction::triggered, this, [this] { AddRecipient(0); });
  connect(miSendnetworkmessage, &QAction::triggered, this, [this] { AddRecipient(1); });
  connect(miSendSMSmessage, &QAction::triggered, this, [this] { AddRecipient(2); });
  // A double-click edits the current item. EditSelectedRecipient ignores rows whose channel is
  // outside 0 to 2.
  connect(lvRecipients, &QTreeWidget::itemDoubleClicked, this, [this] { EditSelectedRecipient(); });
}

void MonitorDialogFrame::BuildActionsPage() {
  shtActions = Named(new QWidget, "shtActions");
  auto* layout = new QVBoxLayout(shtActions);
  auto* listRow = new QHBoxLayout;
  // Shows only the listed kinds of actions_. Row order follows actions_, but rows may skip
  // entries.
  lvActions = Named(new QTreeWidget(shtActions), "lvActions");
  lvActions->setColumnCount(1);
  lvActions->setRootIsDecorated(false);
  listRow->addWidget(lvActions);
  auto* arrows = new QVBoxLayout;
  btnUp = Named(new QPushButton(shtActions), "btnUp");
  btnDown = Named(new QPushButton(shtActions), "btnDown");
  // The arrow icons come from the current style, so they follow the platform theme.
  btnUp->setIcon(style()->standardIcon(QStyle::SP_ArrowUp));
  btnDown->setIcon(style()->standardIcon(QStyle::SP_ArrowDown));
  arrows->addWidget(btnUp);
  arrows->addWidget(btnDown);
  arrows->addStretch();
  listRow->addLayout(arrows);
  layout->addLayout(listRow);
  auto* row = new QHBoxLayout;
  btnAddAction = Named(new QPushButton(shtActions), "btnAddAction");
  btnEditAction = Named(new QPushButton(shtActions), "btnEditAction");
  btnDeleteAction = Named(new QPushButton(shtActions), "btnDeleteAction");
  row->addWidget(btnAddAction);
  row->addWidget(btnEditAction);
  row->addWidget(btnDeleteAction);
  row->addStretch();
  layout->addLayout(row);

  auto* gb = Named(new QGroupBox(shtActions), "gbScheduleActions");
  auto* grid = new QGridLayout(gb);
  rbActionAlways = Named(new QRadioButton(gb), "rbActionAlways");
  rbActionOnce = Named(new QRadioButton(gb), "rbActionOnce");
  rbActionWhenOffline = Named(new QRadioButton(gb), "rbActionWhenOffline");
  rbActionAlways->setChecked(true);
  txtActionOfflineChecks = Named(new QLineEdit(QStringLiteral("1"), gb), "ActionOfflineChecks");
  DigitsOnly(txtActionOfflineChecks);
  txtActionOfflineChecks->setMaximumWidth(80);
  grid->addWidget(rbActionAlways, 0, 0, 1, 3);
  grid->addWidget(rbActionOnce, 1, 0, 1, 3);
  grid->addWidget(rbActionWhenOffline, 2, 0);
  grid->addWidget(txtActionOfflineChecks, 2, 1);
  grid->addWidget(Named(new QLabel(gb), "lblActionChecks"), 2, 2);
  layout->addWidget(gb);
  pgcMain->addTab(shtActions, QString());

  connect(btnAddAction, &QPushButton::clicked, this, [this] { AddAction(); });
  connect(btnEditAction, &QPushButton::clicked, this, [this] { EditSelectedAction(); });
  connect(lvActions, &QTreeWidget::itemDoubleClicked, this, [this] { EditSelectedAction(); });
  connect(btnDeleteAction, &QPushButton::clicked, this, [this] { DeleteSelectedAction(); });
  // Up and Down move by one index in actions_; MoveSelectedAction checks the bounds.
  connect(btnUp, &QPushButton::clicked, this, [this] { MoveSelectedAction(-1); });
  connect(btnDown, &QPushButton::clicked, this, [this] { MoveSelectedAction(1); });
}

void MonitorDialogFrame::BuildSchedulePage() {
  // The placeholder tab is added before the real schedule page, which moves that page one index
  // later in pgcMain.
  if (traits_.scheduleBehindWeekGrid) {
    // The half-hour week grid of these forms is never shown and holds no
    // state; it only keeps the schedule page at its place.
    auto* grid = Named(new QWidget, "shtSchedule");
    pgcMain->addTab(grid, QString());
    pgcMain->setTabVisible(pgcMain->indexOf(grid), false);
  }
  // When the placeholder already uses the name "shtSchedule", the real page takes "shtSchedule2",
  // so the two object names stay distinct.
  shtSchedule = Named(new QWidget, traits_.scheduleBehindWeekGrid ? "shtSchedule2" : "shtSchedule");
  auto* outer = new QVBoxLayout(shtSchedule);
  auto* gb = Named(new QGroupBox(shtSchedule), "gbScheduling");
  auto* layout = new QVBoxLayout(gb);
  rbOnlyMonitor = Named(new QRadioButton(gb), "rbOnlyMonitor");
  rbDontMonitor = Named(new QRadioButton(gb), "rbDontMonitor");
  // The mode and the day share one group box: each pair is its own choice.
  auto* modeGroup = new QButtonGroup(gb);
  modeGroup->addButton(rbOnlyMonitor);
  modeGroup->addButton(rbDontMonitor);
  rbOnlyMonitor->setChecked(true);
  layout->addWidget(rbOnlyMonitor);
  layout->addWidget(rbDontMonitor);
  lvSchedule = Named(new QListWidget(gb), "lvSchedule");
  layout->addWidget(lvSchedule);

  auto* window = new QGridLayout;
  // Builds one two-digit time field. The maximum length of 2 plus the digits validator lets
  // UpdateSelectedScheduleEntry test for exactly two characters by size.
  const auto timeEdit = [gb](const char* name, const char* text) {
    auto* edit = Named(new QLineEdit(QString::fromLatin1(text), gb), name);
    DigitsOnly(edit, 2);
    edit->setMaximumWidth(40);
    return edit;
  };
  // The window defaults to the whole day, 00:00 to 23:59.
  txtFromHour = timeEdit("txtFromHour", "00");
  txtFromMinute = timeEdit("txtFromMinute", "00");
  txtToHour = timeEdit("txtToHour", "23");
  txtToMinute = timeEdit("txtToMinute", "59");
  window->addWidget(Named(new QLabel(gb), "lblFrom"), 0, 0);
  window->addWidget(txtFromHour, 0, 1);
  window->addWidget(txtFromMinute, 0, 2);
  window->addWidget(Named(new QLabel(gb), "lblTo"), 0, 3);
  window->addWidget(txtToHour, 0, 4);
  window->addWidget(txtToMinute, 0, 5);
  rbEveryDay = Named(new QRadioButton(gb), "rbEveryDay");
  rbSpecificDay = Named(new QRadioButton(gb), "rbSpecificDay");
  auto* dayGroup = new QButtonGroup(gb);
  dayGroup->addButton(rbEveryDay);
  dayGroup->addButton(rbSpecificDay);
  rbEveryDay->setChecked(true);
  cbDays = Named(new QComboBox(gb), "cbDays");
  window->addWidget(rbEveryDay, 1, 0, 1, 2);
  window->addWidget(rbSpecificDay, 1, 2, 1, 2);
  window->addWidget(cbDays, 1, 4, 1, 2);
  layout->addLayout(window);

  auto* row = new QHBoxLayout;
  btnAdd = Named(new QPushButton(gb), "btnAdd");
  btnUpdate = Named(new QPushButton(gb), "btnUpdate");
  btnDelete = Named(new QPushButton(gb), "btnDelete");
  row->addWidget(btnAdd);
  row->addWidget(btnUpdate);
  row->addWidget(btnDelete);
  row->addStretch();
  layout->addLayout(row);
  outer->addWidget(gb);
  pgcMain->addTab(shtSchedule, QString());

  // Checking rbDontMonitor unchecks rbOnlyMonitor within their group, so this one toggled signal
  // covers both radios.
  connect(rbOnlyMonitor, &QRadioButton::toggled, this, [this] { MarkChanged(); });
  connect(btnAdd, &QPushButton::clicked, this, [this] { AddScheduleEntry(); });
  connect(btnUpdate, &QPushButton::clicked, this, [this] { UpdateSelectedScheduleEntry(); });
  connect(btnDelete, &QPushButton::clicked, this, [this] { DeleteSelectedScheduleEntry(); });
  // A click loads the clicked entry into the day and time controls, ready for Update.
  connect(lvSchedule, &QListWidget::itemClicked, this, [this] { ShowSelectedScheduleEntry(); });
}

// The validator is parented to the edit, so it is deleted with it. The pattern matches the empty
// string, so callers must check for empty text themselves. A maxLength of 0 or below leaves the
// length unlimited.
void MonitorDialogFrame::DigitsOnly(QLineEdit* edit, int maxLength) {
  edit->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), edit));
  if (maxLength > 0) edit->setMaxLength(maxLength);
}

// The caller picks the edit's object name and gets the edit back to load and store itself. The
// "Host" and "Computer" texts are fixed here and are not in Open's caption table.
QLineEdit* MonitorDialogFrame::AddTargetComputer(const char* keyName) {
  auto* gbTarget = Named(new QGroupBox(QStringLiteral("Host"), shtGeneral), "GBTargetComputer");
  auto* form = new QFormLayout(gbTarget);
  auto* edit = Named(new QLineEdit(gbTarget), keyName);
  form->addRow(Named(new QLabel(QStringLiteral("Computer"), gbTarget), "lblHost"), edit);
  generalLayout_->addWidget(gbTarget);
  return edit;
}

// Adds a user name and password group to the general page and returns both edits for the caller's
// load and store steps.
MonitorDialogFrame::Account MonitorDialogFrame::AddAccountGroup(bool withHints) {
  auto* gbAuthentication = Named(new QGroupBox(shtGeneral), "gbAuthentication");
  auto* form = new QFormLayout(gbAuthentication);
  if (withHints) {
    // These three hint labels are made only with hints. Open captions them only when accountGroup_
    // is 2.
    for (const char* name : {"lblHint", "lblComUser", "lbldomuser"})
      form->addRow(Named(new QLabel(gbAuthentication), name));
  }
  Account account{Named(new QLineEdit(gbAuthentication), "Username"),
                  Named(new QLineEdit(gbAuthentication), "Password")};
  // Password echo mode hides the typed characters in the edit.
  account.password->setEchoMode(QLineEdit::Password);
  form->addRow(Named(new QLabel(gbAuthentication), "lblUsername"), account.username);
  form->addRow(Named(new QLabel(gbAuthentication), "lblPassword"), account.password);
  generalLayout_->addWidget(gbAuthentication);
  // Records which caption entries Open must add: 1 for the plain group, 2 when the hint labels
  // exist as well.
  accountGroup_ = withHints ? 2 : 1;
  return account;
}

// Connects the change signal for whichever widget type matches. QCheckBox and QRadioButton count
// as QAbstractButton. Other widget types get no connection.
void MonitorDialogFrame::WatchForChanges(QWidget* widget) {
  const auto mark = [this] { MarkChanged(); };
  if (auto* edit = qobject_cast<QLineEdit*>(widget)) connect(edit, &QLineEdit::textChanged, this, mark);
  if (auto* box = qobject_cast<QAbstractButton*>(widget)) connect(box, &QAbstractButton::toggled, this, mark);
  if (auto* combo = qobject_cast<QComboBox*>(widget)) connect(combo, &QComboBox::currentIndexChanged, this, mark);
  if (auto* memo = qobject_cast<QPlainTextEdit*>(widget)) connect(memo, &QPlainTextEdit::textChanged, this, mark);
}

void MonitorDialogFrame::MarkChanged() {
  // While quiet_ is set, programmatic fills do not mark the settings as changed.
  if (!quiet_) settingsChanged_ = true;
}

// ----------------------------------------------------------------- opening

void MonitorDialogFrame::Open() {
  // Maps object names to text ids for ApplyCaptions. The optional groups are appended only when
  // built, then the entries from Captions() go last.
  std::vector<CaptionEntry> table = {
      {"GBInterval", 38},          {"lblCheckEvery", 147},         {"btnAddRecipient", 3},
      {"btnDeleteRecipient", 5},   {"miEMailNotification", 456},   {"miSendnetworkmessage", 457},
      {"miSendSMSmessage", 458},   {"gbScheduleNotifications", 292}, {"rbAlertAlways", 293},
      {"rbAlertOnlyOnce", 294},    {"rbAlertWhenOffline", 295},    {"lblNotChecks", 296},
      {"NotifiyBackups", 297},     {"gbComment", 540},             {"lblComment", 541},
      {"btnAddAction", 3},         {"btnEditAction", 4},           {"btnDeleteAction", 5},
      {"gbScheduleActions", 299},  {"rbActionAlways", 293},        {"rbActionOnce", 298},
      {"rbActionWhenOffline", 295}, {"lblActionChecks", 296},      {"btnCancel", 1},
      {"btnHelp", 287},
  };
  // Schedule captions are added only when the schedule page exists, so no name refers to a missing
  // widget.
  if (traits_.hasSchedule) {
    const CaptionEntry schedule[] = {
        {"gbScheduling", 428}, {"rbOnlyMonitor", 422}, {"rbDontMonitor", 423}, {"btnAdd", 3},
        {"btnUpdate", 421},    {"btnDelete", 5},       {"lblFrom", 424},       {"lblTo", 425},
        {"rbEveryDay", 426},   {"rbSpecificDay", 427},
    };
    table.insert(table.end(), std::begin(schedule), std::end(schedule));
  }
  if (accountGroup_ > 0) {
    const CaptionEntry account[] = {{"gbAuthentication", 272}, {"lblUsername", 86}, {"lblPassword", 85}};
    table.insert(table.end(), std::begin(account), std::end(account));
  }
  if (accountGroup_ > 1) {
    const CaptionEntry hints[] = {{"lblHint", 468}, {"lblComUser", 86, "Computername\\"}};
    table.insert(table.end(), std::begin(hints), std::end(hints));
  }
  const auto own = Captions();
  table.insert(table.end(), own.begin(), own.end());
  ApplyCaptions(this, table);
  // The minute fields of the schedule window follow the hour fields that
  // their labels name: each gets a name of its own.
  if (txtFromMinute) {
    // Both minute fields would otherwise share the names of their hour fields' labels. Joining the
    // From or To label text with the minutes unit text gives each field a distinct accessible
    // name.
    txtFromMinute->setAccessibleName(Text(424) + " " + Text(148));
    txtToMinute->setAccessibleName(Text(425) + " " + Text(148));
  }
  // findChild finds lbldomuser only because AddAccountGroup(true) created it, which is what
  // accountGroup_ > 1 records.
  if (accountGroup_ > 1) findChild<QLabel*>(QStringLiteral("lbldomuser"))->setText(Text(469, "", "\\") + Text(86));

  pgcMain->setTabText(pgcMain->indexOf(shtGeneral), Text(70));
  pgcMain->setTabText(pgcMain->indexOf(shtAlert), Text(39));
  pgcMain->setTabText(pgcMain->indexOf(shtActions), Text(75));
  if (shtSchedule) pgcMain->setTabText(pgcMain->indexOf(shtSchedule), Text(430));
  lvRecipients->setHeaderLabels({Text(291)});
  lvActions->setHeaderLabels({Text(300)});
  // Clearing first keeps a repeated Open from duplicating the items. Index 0 must be the minutes
  // unit, which matches IntervalUnitIndex returning 0 for minutes.
  cbIntervalType->clear();
  cbIntervalType->addItems({Text(148), Text(149)});
  cbIntervalType->setCurrentIndex(0);
  if (cbDays) {
    cbDays->clear();
    // Seven ids fill indices 0 to 6. These indices match the day digit '0' to '6' at the start of
    // a schedule entry; '7' is handled by rbEveryDay instead.
    for (int id = 414; id <= 420; ++id) cbDays->addItem(Text(id));
    cbDays->setCurrentIndex(0);
  }
  lblMon->setText(traits_.bannerTitleId > 0 ? Text(traits_.bannerTitleId) : QString());
  lblMonHint->setText(traits_.bannerHintId > 0 ? Text(traits_.bannerHintId) : QString());
  // Banner labels with no text id are hidden, so they take no space.
  lblMon->setVisible(traits_.bannerTitleId > 0);
  lblMonHint->setVisible(traits_.bannerHintId > 0);
  // The dialog always opens on the first tab.
  pgcMain->setCurrentIndex(0);

  // Change tracking is switched on only after ShowMonitor has filled the controls. The flag is
  // then reset, so filling the controls never leaves the dialog marked as changed.
  ShowMonitor();
  quiet_ = false;
  settingsChanged_ = false;
}

void MonitorDialogFrame::ShowMonitor() {
  // monId must index an existing item of the monitoring list. Any other value, or no list at all,
  // opens a new monitor instead.
  const MonitorDialogContext& context = Context();
  TMonitoring* listed = nullptr;
  if (context.monitoring && context.monId >= 0 &&
      context.monId < static_cast<int>(context.monitoring->Items.size())) {
    listed = context.monitoring->Items[static_cast<std::size_t>(context.monId)].get();
    // A row whose monitor is of another class cannot be edited here.
    if (listed && listed->TypeWord() != traits_.typeWord) listed = nullptr;
  }
  if (!listed) {
    // A new monitor: the class's defaults, the form's defaults in the
    // controls, no section yet.
    owned_ = CreateMonitor(traits_.typeWord);
    monitor_ = owned_.get();
    monitor_->Index = -1;
    isNew_ = true;
    // The class's default schedule becomes the working copy, and the list shows it.
    if (auto* schedule = monitor_->ScheduleList()) schedule_ = *schedule;
    FillScheduleList();
    return;
  }
  // The monitor keeps its own section number: the dialog never sets Index
  // from the row, so a gap in the file never makes it write another
  // monitor's section.
  monitor_ = listed;
  isNew_ = false;
  // LoadFields fills the class's own controls from the monitor before the shared fields below are
  // filled.
  LoadFields();
  if (auto* comments = monitor_->CommentList()) {
    // Comment lines are joined with newlines: ["a", "b"] becomes "a\nb".
    mComment->setPlainText(FromStd([&] {
      std::string joined;
      for (std::size_t i = 0; i < comments->size(); ++i) joined += (i ? "\n" : "") + (*comments)[i];
      return joined;
    }()));
    // Clearing the modified flag lets Store rewrite the comments only when the user actually
    // edited them.
    mComment->document()->setModified(false);
  }
  // Each shared field is shown only if this monitor class has it. A missing field leaves the
  // form's default.
  if (const auto* interval = monitor_->StringField("CheckInterval")) ShowInterval(*interval);
  if (const auto* type = monitor_->IntegerField("AlertType"))
    SetRadio(*type, {rbAlertAlways, rbAlertOnlyOnce, rbAlertWhenOffline});
  if (const auto* checks = monitor_->IntegerField("AlertOfflineChecks"))
    txtAlertOfflineChecks->setText(QString::number(*checks));
  if (const auto* backups = monitor_->BoolField("NotifiyBackups")) cbNotifyBackups->setChecked(*backups);
  if (const auto* checks = monitor_->IntegerField("ActionOfflineChecks"))
    txtActionOfflineChecks->setText(QString::number(*checks));
  if (const auto* type = monitor_->IntegerField("ActionType"))
    SetRadio(*type, {rbActionAlways, rbActionOnce, rbActionWhenOffline});
  // The mode radios exist only with a schedule page.
  if (rbOnlyMonitor) {
    if (const auto* only = monitor_->BoolField("ScheduleMonitoring")) {
      rbOnlyMonitor->setChecked(*only);
      rbDontMonitor->setChecked(!*only);
    }
  }
  // schedule_ and actions_ are working copies. Edits change only these copies until Store writes
  // them back.
  if (auto* schedule = monitor_->ScheduleList()) schedule_ = *schedule;
  actions_ = monitor_->Actions.ActionStrings;
  FillScheduleList();
  FillRecipientList();
  FillActionList();
}

void MonitorDialogFrame::ShowInterval(const std::string& interval) {
  // Example: "10 minute(s)" gives count "10" and unit index 0. "2 hours" gives index 1. With no
  // blank, substr returns the whole text as the count and the empty unit gives index 1.
  const std::size_t blank = interval.find(' ');
  const QString count = FromStd(interval.substr(0, blank));
  const std::string unit = blank == std::string::npos ? std::string() : interval.substr(blank + 1);
  // A count that is no whole number (a placeholder default) is not shown:
  // the check on OK then asks for one instead of storing a guess.
  txtInterval->setText(ParseWholeNumber(count) ? count : QString());
  cbIntervalType->setCurrentIndex(IntervalUnitIndex(unit));
}

// --------------------------------------------------------------- recipients

void MonitorDialogFrame::AddRecipientRow(const QString& text, int channel) {
  // The channel stored in kRowRole decides which list StoreRecipients puts the row into.
  auto* item = new QTreeWidgetItem(lvRecipients, {text});
  item->setData(0, kRowRole, channel);
  static const QStyle::StandardPixmap kIcons[] = {QStyle::SP_DialogYesButton, QStyle::SP_ComputerIcon,
                                                  QStyle::SP_DriveNetIcon};
  // Only channels 0 to 2 get an icon. Rows with -1, from AlertRecipients, show none.
  if (channel >= 0 && channel <= 2) item->setIcon(0, style()->standardIcon(kIcons[channel]));
}

void MonitorDialogFrame::FillRecipientList() {
  lvRecipients->clear();
  // In the AllOnly model the single AlertRecipients list is shown, and every row gets channel -1.
  if (traits_.recipients == RecipientModel::AllOnly) {
    if (const auto* all = monitor_->StringField("AlertRecipients"))
      for (const QString& entry : SplitRecipients(*all)) AddRecipientRow(entry, -1);
    return;
  }
  // Rows are grouped by channel in this order: the e-mail list first, then the net send list, then
  // the SMS list.
  const char* const keys[] = {"EMailRecipients", "NetSendRecipients", "SMSRecipients"};
  for (int channel = 0; channel < 3; ++channel)
    if (const auto* list = monitor_->StringField(keys[channel]))
      for (const QString& entry : SplitRecipients(*list)) AddRecipientRow(entry, channel);
}

std::optional<QString> MonitorDialogFrame::AskRecipient(int channel, const QString& preset) {
  // Prompt text ids are indexed by channel, so callers must pass 0, 1 or 2.
  static const int kPrompts[] = {361, 454, 455};
  const auto answer = Ui().AskText(this, Text(453), Text(kPrompts[channel], "", ":"), preset);
  // Cancelling, or an answer of only blanks, gives no result.
  if (!answer || answer->trimmed().isEmpty()) return std::nullopt;
  const QString text = answer->trimmed();
  // The lists are stored joined with commas: a comma inside one recipient
  // would split it into two on the next load.
  if (text.contains(QLatin1Char(','))) {
    Ui().ShowError(this, Text(840).arg(text));
    return std::nullopt;
  }
  // For channel 0, an address that IsValidEmailAddress rejects gives no result, and this method
  // shows no message for it.
  if (channel == 0 && !IsValidEmailAddress(text.toStdString())) return std::nullopt;
  return text;
}

void MonitorDialogFrame::AddRecipient(int channel) {
  if (channel < 0 || channel > 2) return;
  std::string preset;
  // Without default presets, e-mail starts from "@" and the other channels start empty. With them,
  // each channel starts from its configured default.
  if (!traits_.presetDefaultRecipients) preset = channel == 0 ? "@" : "";
  else if (channel == 0) preset = GetDefaultMailRecipient();
  else if (channel == 1) preset = GetDefaultNetSendRecipient();
  else preset = GetDefaultSmsRecipient();
  const auto text = AskRecipient(channel, FromStd(preset));
  if (!text) return;
  AddRecipientRow(*text, channel);
  // Whether adding counts as a change depends on traits_.recipientEditsChangeSettings.
  if (traits_.recipientEditsChangeSettings) MarkChanged();
}

void MonitorDialogFrame::EditSelectedRecipient() {
  QTreeWidgetItem* item = lvRecipients->currentItem();
  if (!item) return;
  // Rows from the AllOnly list carry -1 and cannot be edited here.
  const int channel = item->data(0, kRowRole).toInt();
  if (channel < 0 || channel > 2) return;
  if (const auto text = AskRecipient(channel, item->text(0))) item->setText(0, *text);
}

void MonitorDialogFrame::DeleteSelectedRecipient() {
  QTreeWidgetItem* item = lvRecipients->currentItem();
  if (!item) return;
  // Deleting a QTreeWidgetItem also removes it from its tree.
  delete item;
  if (traits_.recipientEditsChangeSettings) MarkChanged();
}

// ------------------------------------------------------------------ actions

void MonitorDialogFrame::FillActionList(int selectPosition) {
  lvActions->clear();
  // Example: with lastListedKind 3 and actions of kinds 0, 5 and 2, two rows are listed, holding
  // indices 0 and 2. The hidden entry stays in actions_ and is saved as it is.
  for (std::size_t i = 0; i < actions_.size(); ++i) {
    const int kind = GetActionKind(actions_[i]);
    // A kind this dialog does not list keeps its place in the group.
    if (kind < 0 || kind > traits_.lastListedKind) continue;
    auto* item = new QTreeWidgetItem(lvActions, {FromStd(GetActionCaption(actions_[i]))});
    item->setData(0, kRowRole, static_cast<int>(i));
    item->setData(0, kKindRole, kind);
    // selectPosition is an index into actions_, compared with i rather than with the tree row. A
    // value that matches no listed entry leaves no row selected.
    if (static_cast<int>(i) == selectPosition) lvActions->setCurrentItem(item);
  }
}

// Returns an index into actions_, or -1 when no row is current.
int MonitorDialogFrame::SelectedActionPosition() const {
  const QTreeWidgetItem* item = lvActions->currentItem();
  return item ? item->data(0, kRowRole).toInt() : -1;
}

void MonitorDialogFrame::AddAction() {
  // Choices above traits_.lastAddChoice are not offered by this dialog and are ignored. A negative
  // value means the chooser was closed.
  const int choice = SubDialogs().ChooseAction(this, Text(320));
  if (choice < 0 || choice > traits_.lastAddChoice) return;
  const int kind = ChooserToActionKind(choice);
  if (kind < 0) return;
  // An empty string back from the editor means it was cancelled.
  const std::string action = SubDialogs().NewAction(this, kind, Text(kEditorCaption[kind]));
  if (action.empty()) return;
  actions_.push_back(action);
  // The new action is last in actions_, so its index selects the new row.
  FillActionList(static_cast<int>(actions_.size()) - 1);
  if (traits_.actionAddChangesSettings) MarkChanged();
}

void MonitorDialogFrame::EditSelectedAction() {
  const int position = SelectedActionPosition();
  if (position < 0) return;
  // The kind comes from the row rather than from parsing the action again.
  const int kind = lvActions->currentItem()->data(0, kKindRole).toInt();
  const std::string action = SubDialogs().EditAction(this, kind, actions_[static_cast<std::size_t>(position)],
                                                     Text(kEditorCaption[kind]));
  // An empty result from the editor means cancel, and the old action stays.
  if (action.empty()) return;
  actions_[static_cast<std::size_t>(position)] = action;
  FillActionList(position);
}

void MonitorDialogFrame::DeleteSelectedAction() {
  const int position = SelectedActionPosition();
  if (position < 0) return;
  if (!Ui().Confirm(this, Text(310))) return;
  // Only the dialog's copy changes: OK stores it, Cancel forgets it.
  actions_.erase(actions_.begin() + position);
  FillActionList();
}

// The step applies to the index in actions_, not to the tree row. The bounds are those of
// actions_, so moving the first entry up or the last one down does nothing.
void MonitorDialogFrame::MoveSelectedAction(int step) {
  const int position = SelectedActionPosition();
  const int target = position + step;
  if (position < 0 || target < 0 || target >= static_cast<int>(actions_.size())) return;
  std::swap(actions_[static_cast<std::size_t>(position)], actions_[static_cast<std::size_t>(target)]);
  FillActionList(target);
}

// ----------------------------------------------------------------- schedule

void MonitorDialogFrame::FillScheduleList(int selectRow) {
  // Forms without a schedule page keep schedule_ but show no list.
  if (!lvSchedule) return;
  lvSchedule->clear();
  for (const std::string& entry : schedule_) {
    const std::string caption = GetScheduleCaption(entry);
    // Entries that GetScheduleCaption cannot describe are shown as their raw text.
    lvSchedule->addItem(FromStd(caption.empty() ? entry : caption));
  }
  if (selectRow >= 0 && selectRow < lvSchedule->count()) lvSchedule->setCurrentRow(selectRow);
}

void MonitorDialogFrame::ShowSelectedScheduleEntry() {
  const int row = lvSchedule ? lvSchedule->currentRow() : -1;
  if (row < 0 || row >= static_cast<int>(schedule_.size())) return;
  const std::string& entry = schedule_[static_cast<std::size_t>(row)];
  // The first character picks the day: '7' means every day, and '0' to '6' select that index in
  // cbDays. Any other character leaves the day radios as they were.
  if (!entry.empty() && entry[0] == '7') {
    rbEveryDay->setChecked(true);
  } else if (!entry.empty() && entry[0] >= '0' && entry[0] <= '6') {
    rbSpecificDay->setChecked(true);
    cbDays->setCurrentIndex(entry[0] - '0');
  }
  std::string fromHour, fromMinute, toHour, toMinute;
  SplitSchedule(entry, fromHour, fromMinute, toHour, toMinute);
  // The old quiet_ value is saved and restored, so loading the times marks no change and a caller
  // already in quiet mode stays in it.
  const bool quiet = quiet_;
  quiet_ = true;
  txtFromHour->setText(FromStd(fromHour));
  txtFromMinute->setText(FromStd(fromMinute));
  txtToHour->setText(FromStd(toHour));
  txtToMinute->setText(FromStd(toMinute));
  quiet_ = quiet;
}

void MonitorDialogFrame::AddScheduleEntry() {
  MarkChanged();
  // Appends the default entry and selects it. The time fields are not loaded until the user clicks
  // the entry.
  schedule_.emplace_back(kDefaultScheduleEntry);
  FillScheduleList(static_cast<int>(schedule_.size()) - 1);
}

void MonitorDialogFrame::UpdateSelectedScheduleEntry() {
  MarkChanged();
  const int row = lvSchedule->currentRow();
  if (row < 0 || row >= static_cast<int>(schedule_.size())) return;
  for (QLineEdit* edit : {txtFromHour, txtFromMinute, txtToHour, txtToMinute}) {
    // The fields take at most two digits, so a size below 2 means a field is empty or holds one
    // digit, as in "8". The hour and minute ranges are checked on OK by ValidateInput.
    if (edit->text().size() < 2) {
      Ui().ShowError(this, QStringLiteral("Please check the time values"));
      return;
    }
  }
  const QString day = rbEveryDay->isChecked() ? QStringLiteral("7") : QString::number(cbDays->currentIndex());
  // Example: every day from 08:00 to 17:30 gives "7, 08:00 - 17:30". Day index 1 with the same
  // times gives "1, 08:00 - 17:30".
  const QString entry = day + ", " + txtFromHour->text() + ":" + txtFromMinute->text() + " - " + txtToHour->text() +
                        ":" + txtToMinute->text();
  schedule_[static_cast<std::size_t>(row)] = entry.toStdString();
  FillScheduleList(row);
}

void MonitorDialogFrame::DeleteSelectedScheduleEntry() {
  MarkChanged();
  const int row = lvSchedule->currentRow();
  if (row < 0 || row >= static_cast<int>(schedule_.size())) return;
  // At least one entry must remain, so deleting the last one shows an error instead.
  if (schedule_.size() < 2) {
    Ui().ShowError(this, Text(429));
    return;
  }
  schedule_.erase(schedule_.begin() + row);
  // Selects the row that took the deleted one's place, or the new last row when the last one was
  // deleted.
  FillScheduleList(std::min(row, static_cast<int>(schedule_.size()) - 1));
}

// ------------------------------------------------------------------- checks

std::optional<FrameProblem> MonitorDialogFrame::NumberProblem(QLineEdit* edit, long long low, long long high,
                                                              bool emptyAllowed) {
  // Blanks are trimmed first. An empty text passes only when emptyAllowed is set.
  const QString text = edit->text().trimmed();
  if (text.isEmpty() && emptyAllowed) return std::nullopt;
  const auto value = ParseWholeNumber(text);
  // Bounds are inclusive. With low 1, "0" fails and "1" passes. Text that is not a whole number,
  // or that overflows, also fails.
  if (value && *value >= low && *value <= high) return std::nullopt;
  // The message is built with the range, and the failing edit is returned as the field to focus.
  return FrameProblem{Text(841).arg(low).arg(high), edit};
}

std::optional<FrameProblem> MonitorDialogFrame::IntervalProblem() {
  // An empty interval gets its own message instead of the range message.
  if (txtInterval->text().isEmpty()) return FrameProblem{Text(371), txtInterval};
  // 0 is taken as it stands: the engine counts it as one minute.
  return NumberProblem(txtInterval, 0, kMaxStoredNumber, false);
}

std::optional<FrameProblem> MonitorDialogFrame::ValidateInput() {
  // The class's own checks run first, so their problems are reported before the shared ones.
  if (auto problem = CheckGeneral()) return problem;
  // Offline counts: an empty one is stored as 1; anything else must be a
  // number the file can hold, so the save never fails half-way.
  for (QLineEdit* edit : {txtAlertOfflineChecks, txtActionOfflineChecks})
    if (auto problem = NumberProblem(edit, 1, kMaxStoredNumber, true)) return problem;
  if (lvSchedule) {
    // Every stored entry is checked, not only edited ones, since entries loaded from the file may
    // also be malformed.
    for (std::size_t i = 0; i < schedule_.size(); ++i) {
      std::string fromHour, fromMinute, toHour, toMinute;
      SplitSchedule(schedule_[i], fromHour, fromMinute, toHour, toMinute);
      const auto isDigits = [](const std::string& part) {
        // Each time part must be exactly two digits. IsScheduleWindowValid then checks the window
        // itself.
        return part.size() == 2 && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
      };
      if (!isDigits(fromHour) || !isDigits(fromMinute) || !isDigits(toHour) || !isDigits(toMinute) ||
          !IsScheduleWindowValid(fromHour, fromMinute, toHour, toMinute)) {
        // Selecting the failing row shows the user which entry to fix.
        lvSchedule->setCurrentRow(static_cast<int>(i));
        return FrameProblem{Text(434), lvSchedule};
      }
    }
  }
  return std::nullopt;
}

std::optional<InputProblem> MonitorDialogFrame::RunCheck() {
  auto problem = ValidateInput();
  if (!problem) return std::nullopt;
  // Switches to the tab whose page contains the problem field. This only happens when the problem
  // asks for it and names a field.
  if (problem->switchPage && problem->field) {
    for (int page = 0; page < pgcMain->count(); ++page) {
      if (pgcMain->widget(page)->isAncestorOf(problem->field)) pgcMain->setCurrentIndex(page);
    }
  }
  // Converts the frame's problem into the form the OK flow takes.
  return InputProblem{problem->message, problem->field};
}

// --------------------------------------------------------------------- save

void MonitorDialogFrame::StoreRecipients() {
  // The channel buckets feed the three lists. The all list gets every row, including -1 rows, with
  // any "(remark)" part removed.
  std::vector<QString> channels[3];
  QStringList all;
  for (int row = 0; row < lvRecipients->topLevelItemCount(); ++row) {
    const QTreeWidgetItem* item = lvRecipients->topLevelItem(row);
    const int channel = item->data(0, kRowRole).toInt();
    if (channel >= 0 && channel <= 2) channels[channel].push_back(item->text(0));
    all.push_back(AlertRecipientOf(item->text(0)));
  }
  if (traits_.recipients != RecipientModel::AllOnly) {
    const char* const lists[] = {"EMailRecipients", "NetSendRecipients", "SMSRecipients"};
    const char* const flags[] = {"EMailNotification", "NetSendNotification", "SMSNotification"};
    // Each channel's notification flag is set exactly when that channel's list is not empty.
    for (int channel = 0; channel < 3; ++channel) {
      QStringList joined(channels[channel].begin(), channels[channel].end());
      if (auto* list = monitor_->StringField(lists[channel])) *list = joined.join(QLatin1Char(',')).toStdString();
      if (auto* flag = monitor_->BoolField(flags[channel])) *flag = !joined.isEmpty();
    }
  }
  // AlertRecipients is written for every model other than ChannelLists.
  if (traits_.recipients != RecipientModel::ChannelLists) {
    if (auto* list = monitor_->StringField("AlertRecipients")) *list = all.join(QLatin1Char(',')).toStdString();
  }
}

void MonitorDialogFrame::Store() {
  // StoreFields writes the class's own controls first, then the shared fields follow.
  StoreFields();
  if (auto* interval = monitor_->StringField("CheckInterval"))
    *interval = (txtInterval->text() + " " + cbIntervalType->currentText()).toStdString();
  if (auto* backups = monitor_->BoolField("NotifiyBackups")) *backups = cbNotifyBackups->isChecked();
  if (rbOnlyMonitor)
    if (auto* only = monitor_->BoolField("ScheduleMonitoring")) *only = rbOnlyMonitor->isChecked();
  // Comments are replaced only after a user edit, one line per text line.
  if (auto* comments = monitor_->CommentList(); comments && mComment->document()->isModified()) {
    comments->clear();
    for (const QString& line : mComment->toPlainText().split(QLatin1Char('\n'))) comments->push_back(line.toStdString());
  }
  if (auto* type = monitor_->IntegerField("AlertType"))
    *type = CheckedRadio({rbAlertAlways, rbAlertOnlyOnce, rbAlertWhenOffline});
  if (auto* type = monitor_->IntegerField("ActionType"))
    *type = CheckedRadio({rbActionAlways, rbActionOnce, rbActionWhenOffline});
  // An empty offline count is set to "1" in the edit itself, so the parse below always has text.
  for (QLineEdit* edit : {txtAlertOfflineChecks, txtActionOfflineChecks})
    if (edit->text().trimmed().isEmpty()) edit->setText(QStringLiteral("1"));
  if (auto* checks = monitor_->IntegerField("AlertOfflineChecks"))
    *checks = static_cast<std::int32_t>(*ParseWholeNumber(txtAlertOfflineChecks->text().trimmed()));
  if (auto* checks = monitor_->IntegerField("ActionOfflineChecks"))
    *checks = static_cast<std::int32_t>(*ParseWholeNumber(txtActionOfflineChecks->text().trimmed()));
  StoreRecipients();
  // The working copies go back to the monitor here. The schedule is written only when its page was
  // built.
  monitor_->Actions.ActionStrings = actions_;
  if (auto* schedule = monitor_->ScheduleList(); schedule && lvSchedule) *schedule = schedule_;
  // The monitor is saved only after all of its fields have been set.
  monitor_->Save();
}

}  // namespace korvane
