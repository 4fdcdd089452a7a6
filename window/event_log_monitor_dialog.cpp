// The event-log monitor dialog: which entries of the event log count as a
// failure, and which address-book entries are told.

#include <QApplication>
#include <QCheckBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <set>

#include "korvane/common/address_book.h"
#include "korvane/config/monitors.h"
#include "korvane/platform/event_log.h"
#include "korvane/platform/service_backend.h"
#include "korvane/window/command_guard.h"
#include "korvane/window/system_monitor_dialogs.h"
#include "korvane/window/ui_services.h"
#include "monitor_dialog_helpers.h"

namespace korvane {

using namespace dialog_helpers;

namespace {

// The frame reads these traits when it is built; unlike the file and drive traits, no banner title
// or hint text ids are given here.
constexpr MonitorDialogTraits kEventLogTraits{
    .typeWord = "EVENTLOG",
    .recipients = RecipientModel::AllOnly,
    .recipientPopup = false,
    .lastAddChoice = 5,
    .lastListedKind = 6,
    .helpTopic = "EventLog.htm",
};

// kAllLogs is always the first item of the log list and the choice at index 0 when a stored log is
// not found; kAllSources is the first source item and the text shown when the source edit is
// empty.
constexpr const char* kAllLogs = "ALL";
constexpr const char* kAllSources = "All";
// How many records of each log are read to learn the sources that write
// to it.
constexpr std::size_t kSourceScanLimit = 20000;

// The picker is not editable and starts at the first name; a cancel and an empty pick both give
// nullopt, so callers handle them the same way.
std::optional<QString> ChooseFromList(QWidget* parent, const QStringList& names) {
  bool ok = false;
  const QString name = QInputDialog::getItem(parent, Text(883), Text(884, "", ":"), names, 0, false, &ok);
  if (!ok || name.isEmpty()) return std::nullopt;
  return name;
}

// A function-local static set to ChooseFromList on first use and shared by every event-log dialog;
// SetRecipientChooser replaces it and AddRecipientFromAddressBook calls through it.
EventLogMonitorDialog::RecipientChooser& Chooser() {
  static EventLogMonitorDialog::RecipientChooser chooser = ChooseFromList;
  return chooser;
}

// A recipient row's name: "name (remark)" gives "name", as the stored list
// is built.
std::string NameOfRow(const QString& row) {
  // A paren at index 0 or none at all (-1) keeps the whole row: "Ops (night)" has its paren at 4
  // and gives "Ops", while "(x)" stays "(x)".
  const qsizetype paren = row.indexOf(QLatin1Char('('));
  return S(paren < 1 ? row : row.left(paren).trimmed());
}

}  // namespace

// Flags only switch on: each comma-separated name is trimmed, and blanks or names without an
// address-book entry are skipped. For "Ann, ,Bob", where Ann has only an e-mail and Bob only a
// phone, email and sms become true and netSend stays false. Empty input gives the default flags.
NotificationFlags NotificationFlagsOf(const std::string& names) {
  NotificationFlags flags;
  for (const QString& part : Q(names).split(QLatin1Char(','))) {
    const QString name = part.trimmed();
    if (name.isEmpty()) continue;
    const int entry = FindAddressBookEntry(S(name));
    if (entry < 0) continue;
    if (!ReadAddressBookEMail(entry).empty()) flags.email = true;
    if (!ReadAddressBookHost(entry).empty()) flags.netSend = true;
    if (!ReadAddressBookPhone(entry).empty()) flags.sms = true;
  }
  return flags;
}

// Returns the chooser that was in effect before, so a caller can restore it later; an empty
// chooser brings back ChooseFromList, so Chooser() never holds an empty one.
EventLogMonitorDialog::RecipientChooser EventLogMonitorDialog::SetRecipientChooser(RecipientChooser chooser) {
  RecipientChooser previous = Chooser();
  Chooser() = chooser ? std::move(chooser) : RecipientChooser(ChooseFromList);
  return previous;
}

// FillEventLogLists runs at the end of the constructor only for a new monitor; LoadFields runs it
// for a loaded one, after it has set the stored source and log.
EventLogMonitorDialog::EventLogMonitorDialog(const MonitorDialogContext& context, QWidget* parent)
    : MonitorDialogFrame(kEventLogTraits, context, parent) {
  auto* gbEventLog = Named(new QGroupBox(QStringLiteral("Eventlog"), shtGeneral), "gbEventLog");
  auto* grid = new QGridLayout(gbEventLog);
  cbLogFile = Named(new QComboBox(gbEventLog), "EventLogFile");
  cbLogFile->addItem(QString::fromLatin1(kAllLogs));
  cbEventSources = Named(new QComboBox(gbEventLog), "EventSource");
  cbEventSources->setEditable(true);
  cbEventSources->addItem(QString::fromLatin1(kAllSources));
  grid->addWidget(NamedLabel(gbEventLog, "lblLogFile", QStringLiteral("Log File")), 0, 0);
  grid->addWidget(cbLogFile, 0, 1);
  grid->addWidget(NamedLabel(gbEventLog, "lblEventSource"), 1, 0);
  grid->addWidget(cbEventSources, 1, 1);
  grid->addWidget(NamedLabel(gbEventLog, "lblEventType"), 2, 0);
  auto* types = new QGridLayout;
  cbEventType_Error = Named(new QCheckBox(gbEventLog), "EventType_Error");
  cbEventType_Information = Named(new QCheckBox(gbEventLog), "EventType_Information");
  cbEventType_Warning = Named(new QCheckBox(gbEventLog), "EventType_Warning");
  cbEventType_Auditsuccess = Named(new QCheckBox(gbEventLog), "EventType_AuditSuccess");
  cbEventType_AuditFailure = Named(new QCheckBox(gbEventLog), "EventType_AuditFailure");
  types->addWidget(cbEventType_Error, 0, 0);
  types->addWidget(cbEventType_Information, 0, 1);
  types->addWidget(cbEventType_Warning, 0, 2);
  types->addWidget(cbEventType_Auditsuccess, 1, 0);
  types->addWidget(cbEventType_AuditFailure, 1, 1);
  grid->addLayout(types, 2, 1);
  txtEventCategory = Named(new QLineEdit(QStringLiteral("*"), gbEventLog), "EventLogCategory");
  txtEventID = Named(new QLineEdit(QStringLiteral("*"), gbEventLog), "EventLogID");
  txtEventUser = Named(new QLineEdit(QStringLiteral("*"), gbEventLog), "EventLogUser");
  grid->addWidget(NamedLabel(gbEventLog, "lblEventCategory"), 3, 0);
  grid->addWidget(txtEventCategory, 3, 1);
  grid->addWidget(NamedLabel(gbEventLog, "lblEventID"), 4, 0);
  grid->addWidget(txtEventID, 4, 1);
  grid->addWidget(NamedLabel(gbEventLog, "lblEventUser"), 5, 0);
  grid->addWidget(txtEventUser, 5, 1);
  cbCheckDescription = Named(new QCheckBox(gbEventLog), "CheckDescription");
  txtDescription = Named(new QLineEdit(QStringLiteral("*"), gbEventLog), "DescriptionText");
  // Stays disabled until cbCheckDescription is toggled; the connection is made below.
  txtDescription->setEnabled(false);
  grid->addWidget(cbCheckDescription, 6, 0);
  grid->addWidget(txtDescription, 6, 1);
  GeneralLayout()->addWidget(gbEventLog);

  // No computer chooser: only this computer's event log can be read.
  txtHost = AddTargetComputer("Computername");
  const Account account = AddAccountGroup(false);
  txtUsername = account.username;
  txtPassword = account.password;

  // Hidden until FillEventLogLists sets a non-empty problem text.
  lblEventLogProblem = NamedLabel(shtGeneral, "lblEventLogProblem");
  lblEventLogProblem->setWordWrap(true);
  lblEventLogProblem->hide();
  GeneralLayout()->addWidget(lblEventLogProblem);

  // This monitor's back-to-normal notices are never sent; the stored value
  // passes through the hidden box.
  cbNotifyBackups->hide();

  connect(cbCheckDescription, &QCheckBox::toggled, txtDescription, &QWidget::setEnabled);
  // Leaving the computer field refills both lists, so a remote name shows its problem at once.
  connect(txtHost, &QLineEdit::editingFinished, this, Guarded(this, [this] { FillEventLogLists(); }));
  connect(btnAddRecipient, &QPushButton::clicked, this, Guarded(this, [this] { AddRecipientFromAddressBook(); }));
  Open();
  if (IsNewMonitor()) FillEventLogLists();
}

std::vector<CaptionEntry> EventLogMonitorDialog::Captions() const {
  return {{"lblEventSource", 445},        {"lblEventType", 446},          {"EventType_Error", 180},
          {"EventType_Information", 178}, {"EventType_Warning", 179},     {"EventType_AuditSuccess", 447},
          {"EventType_AuditFailure", 448}, {"lblEventCategory", 449},     {"lblEventID", 450},
          {"lblEventUser", 451},          {"CheckDescription", 452}};
}

void EventLogMonitorDialog::FillEventLogLists() {
  // LoadFields sets the log index to -1, which makes this use storedLogFile_ instead of whatever
  // the combo held before.
  const QString logChoice = cbLogFile->currentIndex() >= 0 ? cbLogFile->currentText() : Q(storedLogFile_);
  const QString sourceText = cbEventSources->currentText();
  QApplication::setOverrideCursor(Qt::WaitCursor);
  std::vector<std::string> logs;
  std::set<QString> sources;
  QString problem;
  const QString host = txtHost->text().trimmed();
  // An empty host, "localhost" in any letter case, or a name IsLocalComputer accepts counts as
  // this computer; any other host gets problem text 881 and leaves both lists empty.
  if (!host.isEmpty() && host.compare(QStringLiteral("localhost"), Qt::CaseInsensitive) != 0 &&
      !IsLocalComputer(S(host))) {
    problem = Text(881).arg(host);
  } else {
    // An exception from opening or listing the log becomes problem text 880; any logs listed
    // before the throw are kept.
    try {
      auto log = MachineEventLog();
      logs = log->ListLogs();
      for (const std::string& name : logs) {
        // Up to kSourceScanLimit records of each log are read only to collect source names; the
        // std::set drops duplicates and keeps them sorted.
        const EventReadResult read = log->ReadAfter(name, "", kSourceScanLimit);
        if (!read.ok) {
          problem = Text(880).arg(Q(name + ": " + read.error));
          // The first log that cannot be read stops the scan; the full log list and the sources
          // found so far are still shown.
          break;
        }
        for (const EventRecord& record : read.records)
          if (!record.source.empty()) sources.insert(Q(record.source));
      }
    } catch (const std::exception& error) {
      problem = Text(880).arg(QString::fromUtf8(error.what()));
    }
  }
  QApplication::restoreOverrideCursor();

  cbLogFile->clear();
  cbLogFile->addItem(QString::fromLatin1(kAllLogs));
  for (const std::string& name : logs) cbLogFile->addItem(Q(name));
  // MatchFixedString ignores case, so a stored "system" selects a listed "System".
  const int found = cbLogFile->findText(logChoice, Qt::MatchFixedString);
  if (found >= 0) {
    cbLogFile->setCurrentIndex(found);
  } else if (problem.isEmpty() || logChoice.isEmpty()) {
    // The computer has no such log: all logs are watched.
    cbLogFile->setCurrentIndex(0);
  } else {
    // The logs could not be listed: the stored choice is shown and kept.
    cbLogFile->addItem(logChoice);
    cbLogFile->setCurrentIndex(cbLogFile->count() - 1);
  }

  // The combo is cleared, which loses its text, so the text was saved in sourceText before the
  // scan.
  cbEventSources->clear();
  cbEventSources->addItem(QString::fromLatin1(kAllSources));
  for (const QString& source : sources) cbEventSources->addItem(source);
  // The source typed or stored stays the choice, listed or not.
  cbEventSources->setEditText(sourceText.isEmpty() ? QString::fromLatin1(kAllSources) : sourceText);

  lblEventLogProblem->setText(problem);
  lblEventLogProblem->setVisible(!problem.isEmpty());
}

// Fills lvRecipients from the address book. With no usable names it shows message 882. A chosen
// name already present is refused with message 895; rows are compared by NameOfRow, so a row "Ann
// (remark)" blocks a second "Ann".
void EventLogMonitorDialog::AddRecipientFromAddressBook() {
  QStringList names;
  for (const std::string& name : ListAddressBookNames()) {
    // A name holding a comma would split the stored list.
    if (!name.empty() && name.find(',') == std::string::npos) names.push_back(Q(name));
  }
  if (names.isEmpty()) {
    Ui().ShowMessage(this, Text(882));
    return;
  }
  const auto chosen = Chooser()(this, names);
  if (!chosen || chosen->isEmpty()) return;
  for (int row = 0; row < lvRecipients->topLevelItemCount(); ++row) {
    if (NameOfRow(lvRecipients->topLevelItem(row)->text(0)) == S(*chosen)) {
      Ui().ShowMessage(this, Text(895).arg(*chosen));
      return;
    }
  }
  auto* item = new QTreeWidgetItem(lvRecipients, {*chosen});
  // The new row stores -1 in its user data at column 0.
  item->setData(0, Qt::UserRole, -1);
}

void EventLogMonitorDialog::LoadFields() {
  const auto& m = MonitorAs<TEventLogMon>();
  txtEventCategory->setText(Q(m.EventLogCategory));
  txtEventID->setText(Q(m.EventLogID));
  txtEventUser->setText(Q(m.EventLogUser));
  txtUsername->setText(Q(m.Username));
  txtPassword->setText(Q(m.Password));
  txtHost->setText(Q(m.Computername));
  cbEventType_Error->setChecked(m.EventType_Error);
  cbEventType_Information->setChecked(m.EventType_Information);
  cbEventType_Warning->setChecked(m.EventType_Warning);
  cbEventType_Auditsuccess->setChecked(m.EventType_AuditSuccess);
  cbEventType_AuditFailure->setChecked(m.EventType_AuditFailure);
  cbCheckDescription->setChecked(m.CheckDescription);
  txtDescription->setText(Q(m.DescriptionText));
  txtDescription->setEnabled(m.CheckDescription);
  // The source is set before FillEventLogLists, which keeps the current edit text whether or not
  // the scan lists it.
  cbEventSources->setEditText(Q(m.EventSource));
  storedLogFile_ = m.EventLogFile;
  cbLogFile->setCurrentIndex(-1);
  FillEventLogLists();
}

// Copies every field back into the TEventLogMon. The log and source stored are the texts shown,
// which may be "ALL", "All" or a source that was typed in.
void EventLogMonitorDialog::StoreFields() {
  auto& m = MonitorAs<TEventLogMon>();
  m.Username = S(txtUsername->text());
  m.Password = S(txtPassword->text());
  m.EventLogCategory = S(txtEventCategory->text());
  m.EventLogID = S(txtEventID->text());
  m.EventLogUser = S(txtEventUser->text());
  m.Computername = S(txtHost->text());
  m.EventType_Error = cbEventType_Error->isChecked();
  m.EventType_Information = cbEventType_Information->isChecked();
  m.EventType_Warning = cbEventType_Warning->isChecked();
  m.EventType_AuditSuccess = cbEventType_Auditsuccess->isChecked();
  m.EventType_AuditFailure = cbEventType_AuditFailure->isChecked();
  m.CheckDescription = cbCheckDescription->isChecked();
  m.DescriptionText = S(txtDescription->text());
  m.EventSource = S(cbEventSources->currentText());
  m.EventLogFile = S(cbLogFile->currentText());
  // The frame stores the rows as AlertRecipients; the flags follow from the
  // same names.
  std::string names;
  // Rows are joined by bare commas: rows "Ann (mail)" and "Bob" give "Ann,Bob", which
  // NotificationFlagsOf then resolves.
  for (int row = 0; row < lvRecipients->topLevelItemCount(); ++row)
    names += (row ? "," : "") + NameOfRow(lvRecipients->topLevelItem(row)->text(0));
  const NotificationFlags flags = NotificationFlagsOf(names);
  m.EMailNotification = flags.email;
  m.NetSendNotification = flags.netSend;
  m.SMSNotification = flags.sms;
}

// No field of this page is required; only the frame's interval check applies.
std::optional<FrameProblem> EventLogMonitorDialog::CheckGeneral() { return IntervalProblem(); }

// Callers receive the dialog through the MonitorDialog interface.
std::unique_ptr<MonitorDialog> CreateEventLogMonitorDialog(const MonitorDialogContext& context, QWidget* parent) {
  return std::make_unique<EventLogMonitorDialog>(context, parent);
}

}  // namespace korvane
