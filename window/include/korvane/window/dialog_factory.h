#pragma once
// The dialog factory: every sub-window that a window opens (monitor dialogs,
// the options dialog, the log viewer, the address book, the user tools,
// pickers, prompts, notices and the about box) is created through
// Dialogs(), never with `new` at the call site. Tests install their own
// factory with ScopedDialogFactory and so decide what "the user" does in a
// sub-window without one ever opening.
//
// The program's factory hands out the real windows only; the stand-ins
// (StandInMonitorDialog, StandInDialog) serve the test double. Adding a
// window: derive it (a monitor dialog from MonitorDialog), then return it
// from the matching method of DefaultDialogFactory in dialog_factory.cpp;
// callers do not change. A new kind of sub-window gets a new virtual method
// here.
//
// Ownership: a modal window is handed out as std::unique_ptr (the caller
// shows it with exec() and frees it); a window shown without waiting (the
// log viewer) is handed out as a pointer owned by Qt that frees itself when
// closed.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QDialog>

#include "korvane/platform/scoped_override.h"

namespace korvane {

class TMonitoring;
class AboutBox;
class ActionChooser;
class ActionEditor;
class ProcessPicker;
class ScriptableDialog;
class ServicePicker;
class UrlValueDialog;
class CredentialsDialog;
class RestartNotice;
class WarnMessengerDialog;

// The thirteen monitor dialogs.
enum class MonitorDialogKind {
  Service,
  File,
  ISDN,
  Application,
  Host,
  EventLog,
  Directory,
  Drive,
  ODBC,
  Printer,
  WebSite,
  UserGroup,
  Script,
};

// The form name of a kind ("TfrmAdd_Service"), for logs and tests.
std::string_view MonitorDialogName(MonitorDialogKind kind);

// What a monitor dialog works on: the main window's monitor list as last
// loaded, and MonID, the position in Monitoring.Items of the monitor it
// edits, -1 while a new monitor is added. The main window does not refresh
// the list while one of its monitor dialogs is open.
struct MonitorDialogContext {
  TMonitoring* monitoring = nullptr;
  int monId = -1;
};

// The base of the monitor dialogs. A dialog returns QDialog::Accepted from
// exec() when its OK flow stored the monitor.
class MonitorDialog : public QDialog {
 public:
  MonitorDialog(const MonitorDialogContext& context, QWidget* parent);
  const MonitorDialogContext& Context() const { return context_; }

  // Set by the add commands (False); no dialog needs to read it.
  bool IsUpdate = false;
  // True when an edit changed a setting, so the caller restarts the service.
  virtual bool SettingsChanged() const = 0;

 private:
  MonitorDialogContext context_;
};

// The test double's monitor dialog: a window that plays a monitor dialog
// (see RecordingDialogFactory).
class StandInMonitorDialog : public MonitorDialog {
 public:
  StandInMonitorDialog(MonitorDialogKind kind, const MonitorDialogContext& context, QWidget* parent);
  MonitorDialogKind Kind() const { return kind_; }
  bool SettingsChanged() const override { return settingsChanged_; }

  // For tests: when set, exec() does not show the window; it runs OnExec
  // (which can change the monitor file as the real dialog would), then
  // returns Result.
  std::optional<int> scriptedResult;
  std::function<void(StandInMonitorDialog&)> onExec;
  void SetSettingsChanged(bool changed) { settingsChanged_ = changed; }
  int exec() override;

 private:
  MonitorDialogKind kind_;
  bool settingsChanged_ = false;
};

// The test double's other windows (options dialog, address book, user
// tools). Name is its form name; scriptedResult as above.
class StandInDialog : public QDialog {
 public:
  StandInDialog(const QString& name, QWidget* parent);
  std::optional<int> scriptedResult;
  int exec() override;
};

class DialogFactory {
 public:
  virtual ~DialogFactory() = default;

  virtual std::unique_ptr<MonitorDialog> CreateMonitorDialog(MonitorDialogKind kind,
                                                             const MonitorDialogContext& context, QWidget* parent);
  virtual std::unique_ptr<QDialog> CreateOptionsDialog(QWidget* parent);
  // Shown without waiting; frees itself when closed.
  virtual QWidget* CreateLogViewer(QWidget* parent);
  virtual std::unique_ptr<QDialog> CreateAddressBook(QWidget* parent);
  virtual std::unique_ptr<QDialog> CreateUserTools(QWidget* parent);
  virtual std::unique_ptr<AboutBox> CreateAboutBox(QWidget* parent);
  virtual std::unique_ptr<CredentialsDialog> CreateCredentials(QWidget* parent);
  virtual std::unique_ptr<RestartNotice> CreateRestartNotice(QWidget* parent);
  virtual std::unique_ptr<WarnMessengerDialog> CreateWarnMessenger(QWidget* parent);

  // The action windows (action_editors.h, pickers.h). Monitor dialogs call
  // AddAction/EditAction of action_editors.h, which open these; the pickers
  // are also for the monitor dialogs that name a service or a process.
  virtual std::unique_ptr<ActionChooser> CreateActionChooser(QWidget* parent);
  // The editor of an action-string kind (0 service ... 7 event log, 3 URL);
  // null for any other number.
  virtual std::unique_ptr<ActionEditor> CreateActionEditor(int kind, QWidget* parent);
  // The form-value dialog of the URL editor.
  virtual std::unique_ptr<UrlValueDialog> CreateUrlValueDialog(QWidget* parent);
  virtual std::unique_ptr<ServicePicker> CreateServicePicker(QWidget* parent);
  virtual std::unique_ptr<ProcessPicker> CreateProcessPicker(QWidget* parent);
};

// The factory of the program: the real windows, each monitor dialog under
// its form name. (The base class's methods are this behaviour.)
using DefaultDialogFactory = DialogFactory;

// The double for tests: records "monitor <form name>", "options", "log",
// "addressbook", "tools", "about", "credentials", "notice", "messenger" per
// creation. Every modal window it hands out returns from exec() at once
// without showing: monitor stand-ins with monitorResult (after running
// onMonitorExec), other stand-ins with dialogResult, the about box and the
// messenger notice with Accepted (the latter with cbWarnAgain set to
// tickWarnAgain). Credentials and notices are the real windows.
// The action windows are the real ones, recorded as "chooser",
// "action <form name>", "urlvalue", "servicepicker" and "processpicker"; their
// exec() does not show them but runs onActionDialog, which plays the user
// (fills fields, calls TryOk() or reject()), and returns the result then
// held; without onActionDialog they close with Rejected.
class RecordingDialogFactory : public DialogFactory {
 public:
  std::vector<std::string> created;
  int monitorResult = QDialog::Rejected;
  bool monitorSettingsChanged = false;
  std::function<void(StandInMonitorDialog&)> onMonitorExec;
  int dialogResult = QDialog::Rejected;
  // The window title each monitor dialog had when it was shown.
  std::vector<std::string> shownCaptions;
  // The about box's caption when it was shown.
  std::string aboutCaption;
  // The last restart notice's progress steps.
  std::vector<int> noticeProgress;
  // The messenger notice's check box, ticked or not when it closes.
  bool tickWarnAgain = false;

  std::unique_ptr<MonitorDialog> CreateMonitorDialog(MonitorDialogKind kind, const MonitorDialogContext& context,
                                                     QWidget* parent) override;
  std::unique_ptr<QDialog> CreateOptionsDialog(QWidget* parent) override;
  QWidget* CreateLogViewer(QWidget* parent) override;
  std::unique_ptr<QDialog> CreateAddressBook(QWidget* parent) override;
  std::unique_ptr<QDialog> CreateUserTools(QWidget* parent) override;
  std::unique_ptr<AboutBox> CreateAboutBox(QWidget* parent) override;
  std::unique_ptr<CredentialsDialog> CreateCredentials(QWidget* parent) override;
  std::unique_ptr<RestartNotice> CreateRestartNotice(QWidget* parent) override;
  std::unique_ptr<WarnMessengerDialog> CreateWarnMessenger(QWidget* parent) override;

  std::function<void(QDialog&)> onActionDialog;
  std::unique_ptr<ActionChooser> CreateActionChooser(QWidget* parent) override;
  std::unique_ptr<ActionEditor> CreateActionEditor(int kind, QWidget* parent) override;
  std::unique_ptr<UrlValueDialog> CreateUrlValueDialog(QWidget* parent) override;
  std::unique_ptr<ServicePicker> CreateServicePicker(QWidget* parent) override;
  std::unique_ptr<ProcessPicker> CreateProcessPicker(QWidget* parent) override;

 private:
  void Script(ScriptableDialog& dialog, const std::string& record);
};

// The factory in use: the one installed last, else a DefaultDialogFactory.
DialogFactory& Dialogs();
std::shared_ptr<DialogFactory> SetDialogFactory(std::shared_ptr<DialogFactory> factory);

using ScopedDialogFactory = ScopedOverride<SetDialogFactory>;

}  // namespace korvane
