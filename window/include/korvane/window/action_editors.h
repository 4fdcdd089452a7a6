#pragma once
// The action chooser and the action editors: the dialogs in which the
// administrator adds or changes a corrective action of a monitor. Each editor
// builds one action string (korvane/common/action_string.h) in ActionValue.
//
// For the monitor dialogs the two calls at the bottom do the whole protocol:
//
//   if (auto action = AddAction(this)) actions.push_back(*action);
//   if (auto action = EditAction(this, actions[i])) actions[i] = *action;
//
// Both create their windows through Dialogs() (so tests replace them), show
// them modally and return a string only when the user confirmed with OK;
// nothing else changes. The editors are created with
// Dialogs().CreateActionEditor(kind) by the action string's kind number
// (0 service ... 7 event log); the chooser numbers its own choices
// differently (ActionKindOfChoice).
//
// Every text field whose value goes into the action string refuses the
// field mark "¤" and control characters (they would shift every later field
// of the string): OK shows an error box and puts the focus on the field.
// The values of a URL action may hold line breaks and tabs.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/window/ok_flow.h"
#include "korvane/window/pickers.h"

class QBoxLayout;
class QCheckBox;
class QComboBox;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QRadioButton;

namespace korvane {

// The chooser's numbers: 0 service, 1 process, 2 script, 3 sound, 4 restart,
// 5 terminate process, 6 event-log entry (no URL action).
inline constexpr int kChooserChoices = 7;
// The action-string kind of a chooser number; kActionUnknown (-1) outside.
int ActionKindOfChoice(int choice);
// The text id naming an action kind (318 service ... 494 event log); 0 for
// an unknown kind.
int ActionKindTextId(int kind);

// The action chooser ("TfrmAddAction"). SelectedAction is -1 until a choice
// was confirmed.
class ActionChooser : public ScriptableDialog {
 public:
  explicit ActionChooser(QWidget* parent = nullptr);
  int SelectedAction = -1;
  // Runs OK as a click would (the double click on a row does the same).
  bool TryOk();

  QListWidget* lbActions;
  QPushButton* btnOK;
  QPushButton* btnCancel;
  QPushButton* btnHelp;
};

// What every editor shares. ActionValue is empty until OK passed its check
// (the URL editor: it holds the edited string from ReadActionString on).
class ActionEditor : public ScriptableDialog {
 public:
  explicit ActionEditor(QWidget* parent = nullptr);

  std::string ActionValue;
  bool IsUpdate = false;

  // The action-string kind this editor writes.
  virtual int Kind() const = 0;
  // Copies the properties into the controls when IsUpdate is set.
  virtual void LoadAction() = 0;
  // Sets IsUpdate and the properties from an existing action string, then
  // calls LoadAction. A field that cannot be read (a damaged string) keeps
  // its default; the result is False then. Never raises.
  virtual bool ReadActionString(std::string_view action) = 0;
  // Runs OK as a click would: the check, then ActionValue and Accepted. An
  // action whose stored (enciphered) form would be longer than an ini value
  // can be read back is refused with a message.
  bool TryOk();

  QPushButton* btnOK;
  QPushButton* btnCancel;
  QPushButton* btnTest;  // never shown

 protected:
  // Puts OK and Cancel (and the hidden Test button) at the bottom of Layout.
  void AddButtons(QBoxLayout* layout);
  // The check: a problem, or nothing when it passed.
  virtual std::optional<InputProblem> Check() = 0;
  // The action string of the controls ("" when they make none).
  virtual std::string Build() = 0;

 private:
  std::string built_;
};

// "TfrmAction_Service"
class ServiceActionEditor : public ActionEditor {
 public:
  explicit ServiceActionEditor(QWidget* parent = nullptr);
  std::string Servicename, Hostname, Username, Password;
  int StartService = 1;  // 1 start, 0 stop, 2 restart

  int Kind() const override;
  void LoadAction() override;
  bool ReadActionString(std::string_view action) override;

  QLineEdit *txtService, *txtHost, *txtUsername, *txtPassword;
  QPushButton* btnChooseService;
  QRadioButton *rbStart, *rbStop, *rbRestartService;

 protected:
  std::optional<InputProblem> Check() override;
  std::string Build() override;

 private:
  void ChooseService();
};

// "TfrmAction_Process"
class ProcessActionEditor : public ActionEditor {
 public:
  explicit ProcessActionEditor(QWidget* parent = nullptr);
  std::string Process, Parameters;
  bool CheckRunning = false, WaitFor = false;

  int Kind() const override;
  void LoadAction() override;
  bool ReadActionString(std::string_view action) override;

  QLineEdit *txtProcessFile, *txtParameters;
  QPushButton* btnChooseFile;
  QCheckBox *cbCheckRunning, *cbWaitFor;

 protected:
  std::optional<InputProblem> Check() override;
  std::string Build() override;
};

// "TfrmAction_Script" and "TfrmAction_Audio": one file field.
class FileActionEditor : public ActionEditor {
 public:
  int Kind() const override { return kind_; }
  void LoadAction() override;
  bool ReadActionString(std::string_view action) override;

  QLineEdit* txtFile;  // objectName txtScript or txtAudioFile
  QPushButton* btnChooseFile;

 protected:
  FileActionEditor(int kind, QWidget* parent);
  std::optional<InputProblem> Check() override;
  std::string Build() override;
  // The property the field is loaded from.
  virtual std::string& FileProperty() = 0;

 private:
  int kind_;
};

class ScriptActionEditor : public FileActionEditor {
 public:
  explicit ScriptActionEditor(QWidget* parent = nullptr);
  std::string Script;

 protected:
  std::string& FileProperty() override { return Script; }
};

class AudioActionEditor : public FileActionEditor {
 public:
  explicit AudioActionEditor(QWidget* parent = nullptr);
  std::string AudioFile;

 protected:
  std::string& FileProperty() override { return AudioFile; }
};

// "TfrmAction_Reboot". The computer field is never shown: a new action names
// no computer, an edited one keeps its own.
class RebootActionEditor : public ActionEditor {
 public:
  explicit RebootActionEditor(QWidget* parent = nullptr);
  std::string Computername;
  int CtrlType = 1;  // 1 restart, 2 log off, 3 shut down

  int Kind() const override;
  void LoadAction() override;
  bool ReadActionString(std::string_view action) override;

  QLineEdit* txtComputer;
  QRadioButton *rbRestart, *rbLogOff, *rbShutDown;

 protected:
  std::optional<InputProblem> Check() override;
  std::string Build() override;
};

// "TfrmAction_TerminateProcess"
class TerminateProcessActionEditor : public ActionEditor {
 public:
  explicit TerminateProcessActionEditor(QWidget* parent = nullptr);
  std::string Process, Host, Username, Password;

  int Kind() const override;
  void LoadAction() override;
  bool ReadActionString(std::string_view action) override;

  QLineEdit *txtProcess, *txtHost, *txtUsername, *txtPassword;
  QPushButton* btnChooseProcess;

 protected:
  std::optional<InputProblem> Check() override;
  std::string Build() override;

 private:
  void ChooseProcess();
};

// "TfrmActEventLog". The category is always written "0"; an empty ID is
// written "0"; the ID takes digits only.
class EventLogActionEditor : public ActionEditor {
 public:
  explicit EventLogActionEditor(QWidget* parent = nullptr);
  std::string Entry, LogId, LogCategory, LogHost, LogUsername, LogPassword;
  int LogFile = 0, LogType = 0;

  int Kind() const override;
  void LoadAction() override;
  bool ReadActionString(std::string_view action) override;

  QLineEdit *txtMessage, *txtID, *txtHost, *txtUser, *txtPWD;
  QComboBox *cbLogFile, *cbLogType;

 protected:
  std::optional<InputProblem> Check() override;
  std::string Build() override;
};

// "TfrmAction_URL_Value": one form value of a URL action.
class UrlValueDialog : public ScriptableDialog {
 public:
  explicit UrlValueDialog(QWidget* parent = nullptr);
  bool IsUpdate = false;
  std::string Variable, Value;
  void LoadAction();
  bool TryOk();

  QLineEdit* txtVaraible;
  QPlainTextEdit* mValue;
  QPushButton* btnOK;
  QPushButton* btnCancel;
};

// "TfrmAction_URL". Only edits URL actions a monitor already holds (the
// chooser offers none).
class UrlActionEditor : public ActionEditor {
 public:
  explicit UrlActionEditor(QWidget* parent = nullptr);

  int Kind() const override;
  // Reads ActionValue into the controls when IsUpdate is set.
  void LoadAction() override;
  // ActionValue := Action, IsUpdate, LoadAction.
  bool ReadActionString(std::string_view action) override;

  // The value list commands (the buttons and the list's double click).
  void AddValue();
  void EditValue();
  void DeleteValue();

  QLineEdit* txtURL;
  QComboBox* cbAgent;
  QRadioButton *rbPOST, *rbGET, *rbHEAD;
  QListWidget* lbValues;
  QPushButton *btnAddValue, *btnEditValue, *btnDeleteValue;

 protected:
  std::optional<InputProblem> Check() override;
  std::string Build() override;
};

// The user agents the URL editor offers; the first is the start value.
std::vector<std::string> UrlActionAgents();

// Adds an action: the chooser (caption text 320), then the editor of the
// chosen kind (caption the kind's text). The new action string, or nothing
// when either was cancelled.
std::optional<std::string> AddAction(QWidget* parent);
// Changes an action: the editor of its kind, filled from it. The changed
// string, or nothing when it was cancelled. A string of an unknown kind is
// refused with a message; a damaged one opens after a message, its unreadable
// fields at their defaults.
std::optional<std::string> EditAction(QWidget* parent, std::string_view action);

}  // namespace korvane
