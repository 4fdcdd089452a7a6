// The dialog factory of the program and its test double with its stand-ins.

#include "korvane/window/dialog_factory.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <stdexcept>

#include "korvane/common/action_string.h"
#include "korvane/window/action_editors.h"
#include "korvane/window/pickers.h"
#include "korvane/window/address_book_window.h"
#include "korvane/window/log_viewer.h"
#include "korvane/window/options_dialog.h"
#include "korvane/window/monitor_dialogs.h"
#include "korvane/window/small_windows.h"
#include "korvane/window/user_tools.h"
#include "korvane/window/system_monitor_dialogs.h"

namespace korvane {

// The returned name is used as the object name of both the real and the recording dialogs. The
// empty string is reached only for a value outside the enum.
std::string_view MonitorDialogName(MonitorDialogKind kind) {
  switch (kind) {
    case MonitorDialogKind::Service: return "TfrmAdd_Service";
    case MonitorDialogKind::File: return "TfrmAdd_File";
    case MonitorDialogKind::ISDN: return "TfrmAdd_ISDN";
    case MonitorDialogKind::Application: return "TfrmAdd_Application";
    case MonitorDialogKind::Host: return "TfrmAdd_Host";
    case MonitorDialogKind::EventLog: return "TfrmAdd_EventLog";
    case MonitorDialogKind::Directory: return "TfrmAdd_Dir";
    case MonitorDialogKind::Drive: return "TfrmAdd_Drive";
    case MonitorDialogKind::ODBC: return "TfrmAddODBC";
    case MonitorDialogKind::Printer: return "TfrmAddPrinter";
    case MonitorDialogKind::WebSite: return "TfrmAdd_WebSite";
    case MonitorDialogKind::UserGroup: return "TfrmAdd_UserGroup";
    case MonitorDialogKind::Script: return "TfrmAdd_Script";
  }
  return "";
}

// The context is copied into context_ before any subclass builds its widgets.
MonitorDialog::MonitorDialog(const MonitorDialogContext& context, QWidget* parent)
    : QDialog(parent), context_(context) {}

namespace {

// The body of a stand-in: a line saying the window is not available and a
// Close button.
void BuildStandIn(QDialog* dialog, const QString& name) {
  // The label's object name and the Close button's object name let callers find them with
  // findChild, and Close rejects the dialog.
  dialog->setObjectName(name);
  auto* label = new QLabel(QStringLiteral("This window (%1) is not available in this build.").arg(name), dialog);
  label->setObjectName(QStringLiteral("lblStandIn"));
  auto* btnCancel = new QPushButton(QStringLiteral("Close"), dialog);
  btnCancel->setObjectName(QStringLiteral("btnCancel"));
  QObject::connect(btnCancel, &QPushButton::clicked, dialog, &QDialog::reject);
  auto* layout = new QVBoxLayout(dialog);
  layout->addWidget(label);
  layout->addWidget(btnCancel, 0, Qt::AlignRight);
}

}  // namespace

// The name is converted with an explicit size because a string_view need not end in a null
// character.
StandInMonitorDialog::StandInMonitorDialog(MonitorDialogKind kind, const MonitorDialogContext& context,
                                           QWidget* parent)
    : MonitorDialog(context, parent), kind_(kind) {
  BuildStandIn(this, QString::fromUtf8(MonitorDialogName(kind).data(), MonitorDialogName(kind).size()));
}

// With no scriptedResult this is an ordinary modal run. Otherwise onExec runs first, so it sees
// the dialog before a result exists, and then the scripted value is set and returned without
// showing anything. For example, a scriptedResult of QDialog::Accepted returns 1 at once.
int StandInMonitorDialog::exec() {
  if (!scriptedResult) return QDialog::exec();
  if (onExec) onExec(*this);
  setResult(*scriptedResult);
  return *scriptedResult;
}

// Builds the same body as the monitor version, named by the given string.
StandInDialog::StandInDialog(const QString& name, QWidget* parent) : QDialog(parent) { BuildStandIn(this, name); }

// Works like StandInMonitorDialog::exec but has no onExec hook.
int StandInDialog::exec() {
  if (!scriptedResult) return QDialog::exec();
  setResult(*scriptedResult);
  return *scriptedResult;
}

// ----------------------------------------------------------- the program's

namespace {

// Each kind returns from its own case, so the throw is reached only for a value outside
// MonitorDialogKind.
std::unique_ptr<MonitorDialog> NewMonitorDialog(MonitorDialogKind kind, const MonitorDialogContext& context,
                                                QWidget* parent) {
  switch (kind) {
    case MonitorDialogKind::Service: return CreateServiceMonitorDialog(context, parent);
    case MonitorDialogKind::File: return CreateFileMonitorDialog(context, parent);
    case MonitorDialogKind::Application: return CreateApplicationMonitorDialog(context, parent);
    case MonitorDialogKind::Printer: return CreatePrinterMonitorDialog(context, parent);
    case MonitorDialogKind::ODBC: return CreateOdbcMonitorDialog(context, parent);
    case MonitorDialogKind::Host: return CreateHostMonitorDialog(context, parent);
    case MonitorDialogKind::Drive: return CreateDriveMonitorDialog(context, parent);
    case MonitorDialogKind::WebSite: return CreateWebSiteMonitorDialog(context, parent);
    case MonitorDialogKind::Script: return CreateScriptMonitorDialog(context, parent);
    case MonitorDialogKind::EventLog: return CreateEventLogMonitorDialog(context, parent);
    case MonitorDialogKind::Directory: return CreateDirectoryMonitorDialog(context, parent);
    case MonitorDialogKind::UserGroup: return CreateUserGroupMonitorDialog(context, parent);
    case MonitorDialogKind::ISDN: return CreateIsdnMonitorDialog(context, parent);
  }
  throw std::invalid_argument("no monitor dialog of this kind");
}

}  // namespace

// The object name is set after the subclass has been built, so it replaces any name the subclass
// gave itself. The names are plain ASCII, so reading them as Latin-1 gives the same text.
std::unique_ptr<MonitorDialog> DialogFactory::CreateMonitorDialog(MonitorDialogKind kind,
                                                                  const MonitorDialogContext& context,
                                                                  QWidget* parent) {
  auto dialog = NewMonitorDialog(kind, context, parent);
  dialog->setObjectName(QString::fromLatin1(MonitorDialogName(kind).data(),
                                            static_cast<qsizetype>(MonitorDialogName(kind).size())));
  return dialog;
}

// The caller owns the dialog through the returned unique_ptr.
std::unique_ptr<QDialog> DialogFactory::CreateOptionsDialog(QWidget* parent) {
  return std::make_unique<OptionsDialog>(parent);
}

// A raw pointer is returned. Under Qt's parent-child rule, a non-null parent deletes the viewer;
// with a null parent the caller must delete it.
QWidget* DialogFactory::CreateLogViewer(QWidget* parent) {
  return new LogViewer(parent);
}

std::unique_ptr<QDialog> DialogFactory::CreateAddressBook(QWidget* parent) {
  return std::make_unique<AddressBookWindow>(parent);
}

std::unique_ptr<QDialog> DialogFactory::CreateUserTools(QWidget* parent) {
  return std::make_unique<UserToolsDialog>(parent);
}

std::unique_ptr<AboutBox> DialogFactory::CreateAboutBox(QWidget* parent) { return std::make_unique<AboutBox>(parent); }

std::unique_ptr<CredentialsDialog> DialogFactory::CreateCredentials(QWidget* parent) {
  return std::make_unique<CredentialsDialog>(parent);
}

std::unique_ptr<RestartNotice> DialogFactory::CreateRestartNotice(QWidget* parent) {
  return std::make_unique<RestartNotice>(parent);
}

std::unique_ptr<WarnMessengerDialog> DialogFactory::CreateWarnMessenger(QWidget* parent) {
  return std::make_unique<WarnMessengerDialog>(parent);
}

std::unique_ptr<ActionChooser> DialogFactory::CreateActionChooser(QWidget* parent) {
  return std::make_unique<ActionChooser>(parent);
}

// An unknown kind gives nullptr, and callers have to check for it, as
// RecordingDialogFactory::CreateActionEditor does.
std::unique_ptr<ActionEditor> DialogFactory::CreateActionEditor(int kind, QWidget* parent) {
  switch (kind) {
    case kActionService: return std::make_unique<ServiceActionEditor>(parent);
    case kActionProcess: return std::make_unique<ProcessActionEditor>(parent);
    case kActionScript: return std::make_unique<ScriptActionEditor>(parent);
    case kActionUrl: return std::make_unique<UrlActionEditor>(parent);
    case kActionAudio: return std::make_unique<AudioActionEditor>(parent);
    case kActionReboot: return std::make_unique<RebootActionEditor>(parent);
    case kActionTerminateProcess: return std::make_unique<TerminateProcessActionEditor>(parent);
    case kActionEventLog: return std::make_unique<EventLogActionEditor>(parent);
    default: return nullptr;
  }
}

std::unique_ptr<UrlValueDialog> DialogFactory::CreateUrlValueDialog(QWidget* parent) {
  return std::make_unique<UrlValueDialog>(parent);
}

std::unique_ptr<ServicePicker> DialogFactory::CreateServicePicker(QWidget* parent) {
  return std::make_unique<ServicePicker>(parent);
}

std::unique_ptr<ProcessPicker> DialogFactory::CreateProcessPicker(QWidget* parent) {
  return std::make_unique<ProcessPicker>(parent);
}

// ------------------------------------------------------------------ double

namespace {

// exec copies the window title into *shownCaption when the pointer is set, then reports Accepted
// without showing the box.
class InstantAboutBox : public AboutBox {
 public:
  using AboutBox::AboutBox;
  std::string* shownCaption = nullptr;
  int exec() override {
    if (shownCaption) *shownCaption = windowTitle().toStdString();
    setResult(Accepted);
    return Accepted;
  }
};

// exec ticks or clears cbWarnAgain as set at construction, then reports Accepted without showing
// the dialog.
class InstantWarnMessenger : public WarnMessengerDialog {
 public:
  InstantWarnMessenger(QWidget* parent, bool tick) : WarnMessengerDialog(parent), tick_(tick) {}
  int exec() override {
    cbWarnAgain->setChecked(tick_);
    setResult(Accepted);
    return Accepted;
  }

 private:
  bool tick_;
};

}  // namespace

// Records the request, for example "monitor TfrmAdd_Application", and returns a
// StandInMonitorDialog. The onExec lambda captures this, so the factory has to outlive every exec
// of the dialog.
std::unique_ptr<MonitorDialog> RecordingDialogFactory::CreateMonitorDialog(MonitorDialogKind kind,
                                                                           const MonitorDialogContext& context,
                                                                           QWidget* parent) {
  created.push_back("monitor " + std::string(MonitorDialogName(kind)));
  auto dialog = std::make_unique<StandInMonitorDialog>(kind, context, parent);
  // An empty monitorResult leaves the dialog to run a real modal loop when exec is called.
  dialog->scriptedResult = monitorResult;
  dialog->SetSettingsChanged(monitorSettingsChanged);
  // Each scripted exec adds the dialog's window title to shownCaptions, then calls onMonitorExec
  // if one is set at that moment.
  dialog->onExec = [this](StandInMonitorDialog& shown) {
    shownCaptions.push_back(shown.windowTitle().toStdString());
    if (onMonitorExec) onMonitorExec(shown);
  };
  return dialog;
}

// Records "options" and returns a StandInDialog that returns dialogResult from exec when one is
// set.
std::unique_ptr<QDialog> RecordingDialogFactory::CreateOptionsDialog(QWidget* parent) {
  created.push_back("options");
  auto dialog = std::make_unique<StandInDialog>(QStringLiteral("TfrmOptions"), parent);
  dialog->scriptedResult = dialogResult;
  return dialog;
}

// The real viewer is created; only the request is recorded.
QWidget* RecordingDialogFactory::CreateLogViewer(QWidget* parent) {
  created.push_back("log");
  return DialogFactory::CreateLogViewer(parent);
}

std::unique_ptr<QDialog> RecordingDialogFactory::CreateAddressBook(QWidget* parent) {
  created.push_back("addressbook");
  auto dialog = std::make_unique<StandInDialog>(QStringLiteral("TfrmAddressbook"), parent);
  dialog->scriptedResult = dialogResult;
  return dialog;
}

std::unique_ptr<QDialog> RecordingDialogFactory::CreateUserTools(QWidget* parent) {
  created.push_back("tools");
  auto dialog = std::make_unique<StandInDialog>(QStringLiteral("TfrmConfTools"), parent);
  dialog->scriptedResult = dialogResult;
  return dialog;
}

// shownCaption points at this factory's aboutCaption, so the factory must outlive the box's exec.
std::unique_ptr<AboutBox> RecordingDialogFactory::CreateAboutBox(QWidget* parent) {
  created.push_back("about");
  auto box = std::make_unique<InstantAboutBox>(parent);
  box->shownCaption = &aboutCaption;
  return box;
}

std::unique_ptr<CredentialsDialog> RecordingDialogFactory::CreateCredentials(QWidget* parent) {
  created.push_back("credentials");
  return DialogFactory::CreateCredentials(parent);
}

// noticeProgress is cleared on each creation, so it holds the steps of the latest notice only.
std::unique_ptr<RestartNotice> RecordingDialogFactory::CreateRestartNotice(QWidget* parent) {
  created.push_back("notice");
  noticeProgress.clear();
  auto notice = DialogFactory::CreateRestartNotice(parent);
  notice->progressObserver = [this](int step) { noticeProgress.push_back(step); };
  return notice;
}

// tickWarnAgain is copied when the dialog is created; later changes do not reach a dialog that
// already exists.
std::unique_ptr<WarnMessengerDialog> RecordingDialogFactory::CreateWarnMessenger(QWidget* parent) {
  created.push_back("messenger");
  return std::make_unique<InstantWarnMessenger>(parent, tickWarnAgain);
}

// onActionDialog is read when the script runs, not when it is installed, so it can be set after
// the dialog has been created.
void RecordingDialogFactory::Script(ScriptableDialog& dialog, const std::string& record) {
  created.push_back(record);
  dialog.script = [this](QDialog& shown) {
    if (onActionDialog) onActionDialog(shown);
  };
}

std::unique_ptr<ActionChooser> RecordingDialogFactory::CreateActionChooser(QWidget* parent) {
  auto dialog = DialogFactory::CreateActionChooser(parent);
  Script(*dialog, "chooser");
  return dialog;
}

// A null editor is returned as it is and nothing is recorded. Otherwise the record uses the
// editor's object name, for example "action " followed by that name.
std::unique_ptr<ActionEditor> RecordingDialogFactory::CreateActionEditor(int kind, QWidget* parent) {
  auto dialog = DialogFactory::CreateActionEditor(kind, parent);
  if (dialog) Script(*dialog, "action " + dialog->objectName().toStdString());
  return dialog;
}

std::unique_ptr<UrlValueDialog> RecordingDialogFactory::CreateUrlValueDialog(QWidget* parent) {
  auto dialog = DialogFactory::CreateUrlValueDialog(parent);
  Script(*dialog, "urlvalue");
  return dialog;
}

std::unique_ptr<ServicePicker> RecordingDialogFactory::CreateServicePicker(QWidget* parent) {
  auto dialog = DialogFactory::CreateServicePicker(parent);
  Script(*dialog, "servicepicker");
  return dialog;
}

std::unique_ptr<ProcessPicker> RecordingDialogFactory::CreateProcessPicker(QWidget* parent) {
  auto dialog = DialogFactory::CreateProcessPicker(parent);
  Script(*dialog, "processpicker");
  return dialog;
}

// ---------------------------------------------------------------- instance

namespace {
// A function-local static, created with a default DialogFactory on first use.
std::shared_ptr<DialogFactory>& Current() {
  static std::shared_ptr<DialogFactory> current = std::make_shared<DialogFactory>();
  return current;
}
}  // namespace

// The reference stays valid only while this factory is current. After SetDialogFactory replaces
// it, the old factory lives only as long as someone holds the returned shared_ptr.
DialogFactory& Dialogs() { return *Current(); }

// Null installs a fresh default factory. The previous factory is returned so that it can be put
// back later.
std::shared_ptr<DialogFactory> SetDialogFactory(std::shared_ptr<DialogFactory> factory) {
  auto previous = Current();
  Current() = factory ? std::move(factory) : std::make_shared<DialogFactory>();
  return previous;
}

}  // namespace korvane
