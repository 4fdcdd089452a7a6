// The action chooser and the editors of service, program, script, sound,
// restart, terminate-process and event-log actions.

#include "korvane/window/action_editors.h"

#include <array>

#include <QBoxLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>

#include "action_editor_util.h"
#include "korvane/common/action_string.h"
#include "korvane/common/cipher.h"
#include "korvane/platform/ini_file.h"
#include "korvane/platform/service_backend.h"
#include "korvane/window/captions.h"
#include "korvane/window/command_guard.h"
#include "korvane/window/dialog_factory.h"
#include "korvane/window/monitor_sub_dialogs.h"
#include "korvane/window/ui_services.h"

namespace korvane {

using namespace action_editor_util;

namespace {

// Chooser number -> action-string kind.
constexpr std::array<int, kChooserChoices> kChoiceKinds = {kActionService,          kActionProcess, kActionScript,
                                                           kActionAudio,            kActionReboot,
                                                           kActionTerminateProcess, kActionEventLog};
// Action-string kind -> its text id.
constexpr std::array<int, 8> kKindTextIds = {318, 317, 316, 315, 314, 313, 383, 494};

// The mark is built once as a std::string so that Field can join it with plain string
// concatenation.
const std::string kMark(kActionFieldMark);

// One field of an action string: the mark, the key, ":" and the value.
std::string Field(std::string_view key, std::string_view value) {
  // For example, Field("Ctrl", "1") gives the mark followed by "Ctrl:1". The value is written as
  // it is, so each editor runs CheckFields on its text before Build.
  return kMark + std::string(key) + ":" + std::string(value);
}

}  // namespace

int ActionKindOfChoice(int choice) {
  // The choice is an index into kChoiceKinds; anything outside 0 to kChooserChoices-1 gives
  // kActionUnknown. For example, choice 4 gives kActionReboot.
  return choice >= 0 && choice < kChooserChoices ? kChoiceKinds[static_cast<std::size_t>(choice)] : kActionUnknown;
}

int ActionKindTextId(int kind) {
  // The kind is an index into kKindTextIds, so kind 0 gives text 318; any kind outside 0 to 7
  // gives 0.
  return kind >= 0 && kind < static_cast<int>(kKindTextIds.size()) ? kKindTextIds[static_cast<std::size_t>(kind)] : 0;
}

// ------------------------------------------------------------------ chooser

ActionChooser::ActionChooser(QWidget* parent) : ScriptableDialog(parent) {
  setObjectName(QStringLiteral("TfrmAddAction"));
  setWindowTitle(QStringLiteral("Add Action"));
  lbActions = new QListWidget(this);
  lbActions->setObjectName(QStringLiteral("lbActions"));
  // Rows are added in choice order, so a row number is also a choice number: TryOk stores the row,
  // and ActionKindOfChoice maps it back to a kind.
  for (int choice = 0; choice < kChooserChoices; ++choice)
    lbActions->addItem(Text(ActionKindTextId(ActionKindOfChoice(choice))));
  btnOK = NamedButton("btnOK", QStringLiteral("&OK"), this);
  // As the default button, OK also runs TryOk when Enter is pressed.
  btnOK->setDefault(true);
  btnCancel = NamedButton("btnCancel", QStringLiteral("Cancel"), this);
  btnHelp = NamedButton("btnHelp", QStringLiteral("Help"), this);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(lbActions);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(btnHelp);
  buttons->addStretch();
  buttons->addWidget(btnOK);
  buttons->addWidget(btnCancel);
  layout->addLayout(buttons);
  // The dialog takes its layout's size hint and cannot be resized.
  layout->setSizeConstraint(QLayout::SetFixedSize);

  // Each entry pairs an object name with a text id. OK is not listed, so it keeps its literal
  // caption.
  static constexpr CaptionEntry kCaptions[] = {{"btnCancel", 1}, {"btnHelp", 287}};
  ApplyCaptions(this, kCaptions);

  connect(btnOK, &QPushButton::clicked, this, [this] { TryOk(); });
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(btnHelp, &QPushButton::clicked, this, Guarded(this, [] { Ui().ShowHelp("Actions.htm"); }));
  // A double-click on a row accepts the dialog just as OK does.
  connect(lbActions, &QListWidget::itemDoubleClicked, this, [this] { TryOk(); });
}

bool ActionChooser::TryOk() {
  // With no row selected, the check returns text 319 with no field to focus. The commit reads the
  // first selected item, and the check has already made sure there is one.
  return TryAcceptDialog(
      this,
      [this]() -> std::optional<InputProblem> {
        if (lbActions->selectedItems().isEmpty()) return InputProblem{Text(319), nullptr};
        return std::nullopt;
      },
      [this] { SelectedAction = lbActions->row(lbActions->selectedItems().front()); });
}

// ------------------------------------------------------------------- editor

ActionEditor::ActionEditor(QWidget* parent) : ScriptableDialog(parent) {
  btnOK = NamedButton("btnOK", QStringLiteral("&OK"), this);
  btnOK->setDefault(true);
  btnCancel = NamedButton("btnCancel", QStringLiteral("Cancel"), this);
  // Test is created hidden and stays hidden in every editor here; AddButtons only places it in the
  // row.
  btnTest = NamedButton("btnTest", QStringLiteral("Test"), this);
  btnTest->hide();
  connect(btnOK, &QPushButton::clicked, this, [this] { TryOk(); });
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

// Each editor's constructor calls this after adding its own widgets: it appends the button row
// last, fixes the size and sets the captions of Cancel and Test.
void ActionEditor::AddButtons(QBoxLayout* layout) {
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(btnTest);
  buttons->addStretch();
  buttons->addWidget(btnOK);
  buttons->addWidget(btnCancel);
  layout->addLayout(buttons);
  layout->setSizeConstraint(QLayout::SetFixedSize);
  static constexpr CaptionEntry kCaptions[] = {{"btnCancel", 1}, {"btnTest", 321}};
  ApplyCaptions(this, kCaptions);
}

bool ActionEditor::TryOk() {
  // The editor's Check runs first, so Build only ever sees checked text. The built string is kept
  // in built_, so the commit stores exactly the string whose length was tested.
  return TryAcceptDialog(
      this,
      [this]() -> std::optional<InputProblem> {
        if (auto problem = Check()) return problem;
        built_ = Build();
        // The monitor file keeps the action enciphered, and an ini value is
        // read back cut to its longest length: a longer action would be lost.
        if (EncryptText(built_).size() > kIniMaxValueLength) return InputProblem{Text(834), nullptr};
        return std::nullopt;
      },
      [this] { ActionValue = built_; });
}

// ------------------------------------------------------------------ service

ServiceActionEditor::ServiceActionEditor(QWidget* parent) : ActionEditor(parent) {
  setObjectName(QStringLiteral("TfrmAction_Service"));
  setWindowTitle(QStringLiteral("Control service"));
  auto* gbService = NamedGroup("gbService", QStringLiteral("Service"), this);
  txtService = NamedEdit("txtService", gbService);
  btnChooseService = NamedButton("btnChooseService", QStringLiteral("..."), gbService);
  txtHost = NamedEdit("txtHost", gbService);
  auto* grid = new QGridLayout(gbService);
  grid->addWidget(NamedLabel("lblService", QStringLiteral("Service"), gbService), 0, 0);
  grid->addWidget(txtService, 0, 1);
  grid->addWidget(btnChooseService, 0, 2);
  grid->addWidget(NamedLabel("lblHost", QStringLiteral("Computer"), gbService), 1, 0);
  grid->addWidget(txtHost, 1, 1, 1, 2);

  auto* gbAuthentication = NamedGroup("gbAuthentication", QStringLiteral("Authentication"), this);
  txtUsername = NamedEdit("txtUsername", gbAuthentication);
  txtPassword = NamedEdit("txtPassword", gbAuthentication);
  txtPassword->setEchoMode(QLineEdit::Password);
  // The label starts empty and gets its text only after ApplyCaptions has run.
  auto* lblDomainUser = NamedLabel("lblDomainUser", QString(), gbAuthentication);
  grid = new QGridLayout(gbAuthentication);
  grid->addWidget(NamedLabel("lblUsername", QStringLiteral("User name"), gbAuthentication), 0, 0);
  grid->addWidget(txtUsername, 0, 1);
  grid->addWidget(lblDomainUser, 1, 1);
  grid->addWidget(NamedLabel("lblPassword", QStringLiteral("Password"), gbAuthentication), 2, 0);
  grid->addWidget(txtPassword, 2, 1);

  auto* gbCtrlService = NamedGroup("gbCtrlService", QStringLiteral("Service control"), this);
  rbStart = NamedRadio("rbStart", QStringLiteral("Start service"), gbCtrlService);
  rbStop = NamedRadio("rbStop", QStringLiteral("Stop service"), gbCtrlService);
  rbRestartService = NamedRadio("rbRestartService", QStringLiteral("Restart service"), gbCtrlService);
  // Start is the preset choice for a new action, and it is also Build's fallback.
  rbStart->setChecked(true);
  auto* radios = new QVBoxLayout(gbCtrlService);
  radios->addWidget(rbStart);
  radios->addWidget(rbStop);
  radios->addWidget(rbRestartService);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(gbService);
  layout->addWidget(gbAuthentication);
  layout->addWidget(gbCtrlService);
  AddButtons(layout);

  static constexpr CaptionEntry kCaptions[] = {
      {"gbService", 41},   {"lblService", 41}, {"gbAuthentication", 272}, {"lblUsername", 86},
      {"lblPassword", 85}, {"gbCtrlService", 327}, {"rbStart", 140},      {"rbStop", 141},
      {"rbRestartService", 515},
  };
  ApplyCaptions(this, kCaptions);
  // The hint is made of two catalogue texts: if 469 were "Domain" and 86 were "User name", it
  // would read "(Domain\User name)".
  lblDomainUser->setText(QStringLiteral("(") + Text(469) + QStringLiteral("\\") + Text(86) + QStringLiteral(")"));

  connect(btnChooseService, &QPushButton::clicked, this, Guarded(this, [this] { ChooseService(); }));
}

int ServiceActionEditor::Kind() const { return kActionService; }

void ServiceActionEditor::LoadAction() {
  // A new action keeps the constructor's empty fields; the stored values go into the fields only
  // after ReadActionString has set IsUpdate.
  if (!IsUpdate) return;
  txtService->setText(Q(Servicename));
  txtHost->setText(Q(Hostname));
  txtUsername->setText(Q(Username));
  txtPassword->setText(Q(Password));
  // 1, 0 and 2 are the same numbers Build writes as Ctrl. Any other value leaves the radio as it
  // was, which for a new editor is Start.
  if (StartService == 1) rbStart->setChecked(true);
  else if (StartService == 0) rbStop->setChecked(true);
  else if (StartService == 2) rbRestartService->setChecked(true);
}

bool ServiceActionEditor::ReadActionString(std::string_view action) {
  // Only the control value can fail to read. The other four values are still loaded and shown,
  // StartService keeps its earlier value, and false reports the action as incomplete.
  IsUpdate = true;
  Servicename = GetServiceActionName(action);
  Hostname = GetServiceActionComputer(action);
  Username = GetServiceActionUser(action);
  Password = GetServiceActionPassword(action);
  bool whole = true;
  try {
    StartService = GetServiceActionControl(action);
  } catch (const ActionStringError&) {
    whole = false;
  }
  LoadAction();
  return whole;
}

std::optional<InputProblem> ServiceActionEditor::Check() {
  // An empty service name is refused first, with the focus on its field; after that all four
  // fields are tested for forbidden characters.
  if (txtService->text().isEmpty()) return InputProblem{Text(156), txtService};
  return CheckFields({txtService, txtHost, txtUsername, txtPassword});
}

std::string ServiceActionEditor::Build() {
  // Stop gives "0" and restart gives "2"; anything else gives "1", so start is chosen even when no
  // radio is checked.
  const char* control = rbStop->isChecked() ? "0" : rbRestartService->isChecked() ? "2" : "1";
  // With service "Spooler" and the other fields empty, this gives "SERVICE:Spooler" followed by
  // the marked fields "Computer:", "Username:", "Password:" and "Ctrl:1". The password is written
  // as typed.
  return "SERVICE:" + S(txtService->text()) + Field("Computer", S(txtHost->text())) +
         Field("Username", S(txtUsername->text())) + Field("Password", S(txtPassword->text())) +
         Field("Ctrl", control);
}

void ServiceActionEditor::ChooseService() {
  auto picker = Dialogs().CreateServicePicker(this);
  const QString host = txtHost->text();
  // An empty host field puts the local computer's name in the title.
  picker->setWindowTitle(Text(273) + QStringLiteral(" ") + (host.isEmpty() ? Q(LocalComputerName()) : host));
  // SvcHost passes the host into the picker, and after exec the same member is read back as the
  // chosen service.
  picker->SvcHost = S(host);
  try {
    // If filling the list throws, for example because the host cannot be reached, the error is
    // shown and the picker is never opened.
    picker->FillServiceList();
  } catch (const std::exception& e) {
    Ui().ShowError(this, QString::fromUtf8(e.what()));
    return;
  }
  // A cancelled picker, or an accepted one with nothing in SvcHost, leaves the service field
  // unchanged.
  if (picker->exec() == QDialog::Accepted && !picker->SvcHost.empty()) txtService->setText(Q(picker->SvcHost));
}

// ------------------------------------------------------------------ process

ProcessActionEditor::ProcessActionEditor(QWidget* parent) : ActionEditor(parent) {
  setObjectName(QStringLiteral("TfrmAction_Process"));
  setWindowTitle(QStringLiteral("Run program"));
  txtProcessFile = NamedEdit("txtProcessFile", this);
  btnChooseFile = NamedButton("btnChooseFile", QStringLiteral("..."), this);
  txtParameters = NamedEdit("txtParameters", this);
  cbCheckRunning = NamedCheck("cbCheckRunning", QStringLiteral("Do not start when already running"), this);
  cbWaitFor = NamedCheck("cbWaitFor", QStringLiteral("Wait until the program ends"), this);
  auto* grid = new QGridLayout;
  grid->addWidget(NamedLabel("lblProgramFile", QStringLiteral("Program file"), this), 0, 0);
  grid->addWidget(txtProcessFile, 0, 1);
  grid->addWidget(btnChooseFile, 0, 2);
  grid->addWidget(NamedLabel("lblParams", QStringLiteral("Parameters"), this), 1, 0);
  grid->addWidget(txtParameters, 1, 1, 1, 2);
  grid->addWidget(cbCheckRunning, 2, 1, 1, 2);
  grid->addWidget(cbWaitFor, 3, 1, 1, 2);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(grid);
  AddButtons(layout);

  static constexpr CaptionEntry kCaptions[] = {
      {"lblProgramFile", 324}, {"lblParams", 146}, {"cbCheckRunning", 254}, {"cbWaitFor", 499}};
  ApplyCaptions(this, kCaptions);

  // Programs on this system seldom carry an extension: all files come first.
  connect(btnChooseFile, &QPushButton::clicked, this, Guarded(this, [this] {
            ChooseFileInto(this, txtProcessFile, Text(324),
                           QStringLiteral("All files (*);;EXE (*.exe);;BAT (*.bat);;Shell scripts (*.sh)"));
          }));
}

int ProcessActionEditor::Kind() const { return kActionProcess; }

void ProcessActionEditor::LoadAction() {
  if (!IsUpdate) return;
  txtProcessFile->setText(Q(Process));
  txtParameters->setText(Q(Parameters));
  cbCheckRunning->setChecked(CheckRunning);
  cbWaitFor->setChecked(WaitFor);
}

// The two flags are read in separate try blocks, so a bad first flag does not stop the second from
// being read; either failure makes the result false.
bool ProcessActionEditor::ReadActionString(std::string_view action) {
  IsUpdate = true;
  bool whole = true;
  Process = GetProcessActionFile(action);
  Parameters = GetProcessActionParameters(action);
  try {
    CheckRunning = GetProcessActionCheckRunning(action);
  } catch (const ActionStringError&) {
    whole = false;
  }
  try {
    WaitFor = GetProcessActionWaitFor(action);
  } catch (const ActionStringError&) {
    whole = false;
  }
  LoadAction();
  return whole;
}

std::optional<InputProblem> ProcessActionEditor::Check() {
  // Unlike the other editors, an empty program file gives no field to focus.
  if (txtProcessFile->text().isEmpty()) return InputProblem{Text(323), nullptr};
  return CheckFields({txtProcessFile, txtParameters});
}

std::string ProcessActionEditor::Build() {
  // The fields go in the order Running, Parameters, WaitFor, and each check box is written as "1"
  // or "0".
  return "PROCESS:" + S(txtProcessFile->text()) + Field("Running", cbCheckRunning->isChecked() ? "1" : "0") +
         Field("Parameters", S(txtParameters->text())) + Field("WaitFor", cbWaitFor->isChecked() ? "1" : "0");
}

// ----------------------------------------------------------- script, sound

namespace {
// Holds the texts in which the script and sound editors differ: object names, captions, the
// empty-field text id, the action prefix and the chooser filter.
struct FileEditorTraits {
  const char* form;
  const char* title;
  const char* field;
  const char* label;
  const char* labelText;
  int emptyTextId;
  const char* prefix;
  const char* filter;
};

const FileEditorTraits& TraitsOf(int kind) {
  static const FileEditorTraits script{"TfrmAction_Script", "Run script",  "txtScript",
                                       "lblScript",         "Script file", 302,
                                       "SCRIPT:",           "Visual Basic Script (*.vbs);;All files (*)"};
  static const FileEditorTraits audio{"TfrmAction_Audio", "Play sound", "txtAudioFile", "lblFile",
                                      "Sound file",       309,          "AUDIO:",       "WAV (*.wav)"};
  // Any kind other than kActionScript gets the sound editor's traits.
  return kind == kActionScript ? script : audio;
}
}  // namespace

// kind_ is stored because Check, Build and the file chooser look up the traits again later.
FileActionEditor::FileActionEditor(int kind, QWidget* parent) : ActionEditor(parent), kind_(kind) {
  const auto& traits = TraitsOf(kind);
  setObjectName(QString::fromUtf8(traits.form));
  setWindowTitle(QString::fromUtf8(traits.title));
  txtFile = NamedEdit(traits.field, this);
  btnChooseFile = NamedButton("btnChooseFile", QStringLiteral("..."), this);
  auto* label = NamedLabel(traits.label, QString::fromUtf8(traits.labelText), this);
  auto* row = new QHBoxLayout;
  row->addWidget(label);
  row->addWidget(txtFile, 1);
  row->addWidget(btnChooseFile);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(row);
  AddButtons(layout);
  // The label is captured so that the chooser's caption is the label's current text, including the
  // catalogue text that the sound editor puts on it.
  connect(btnChooseFile, &QPushButton::clicked, this, Guarded(this, [this, label] {
            ChooseFileInto(this, txtFile, label->text(), QString::fromUtf8(TraitsOf(kind_).filter));
          }));
}

void FileActionEditor::LoadAction() {
  // FileProperty() is assigned through in ReadActionString, so it yields the stored file value
  // itself, which is read back here.
  if (IsUpdate) txtFile->setText(Q(FileProperty()));
}

bool FileActionEditor::ReadActionString(std::string_view action) {
  IsUpdate = true;
  FileProperty() = GetActionArgument(action);
  LoadAction();
  // The argument is read without a try block, so this editor always reports the action as whole.
  return true;
}

std::optional<InputProblem> FileActionEditor::Check() {
  if (txtFile->text().isEmpty()) return InputProblem{Text(TraitsOf(kind_).emptyTextId), nullptr};
  return CheckFields({txtFile});
}

// For example, "SCRIPT:" followed by "/opt/run.vbs" gives "SCRIPT:/opt/run.vbs"; these actions
// have no marked fields.
std::string FileActionEditor::Build() { return TraitsOf(kind_).prefix + S(txtFile->text()); }

ScriptActionEditor::ScriptActionEditor(QWidget* parent) : FileActionEditor(kActionScript, parent) {}

AudioActionEditor::AudioActionEditor(QWidget* parent) : FileActionEditor(kActionAudio, parent) {
  // Only the sound editor takes its label from the catalogue; the script editor keeps "Script
  // file".
  static constexpr CaptionEntry kCaptions[] = {{"lblFile", 322}};
  ApplyCaptions(this, kCaptions);
}

// ------------------------------------------------------------------ restart

RebootActionEditor::RebootActionEditor(QWidget* parent) : ActionEditor(parent) {
  setObjectName(QStringLiteral("TfrmAction_Reboot"));
  setWindowTitle(QStringLiteral("Restart computer"));
  rbRestart = NamedRadio("rbRestart", QStringLiteral("Restart computer"), this);
  rbLogOff = NamedRadio("rbLogOff", QStringLiteral("Log off"), this);
  rbShutDown = NamedRadio("rbShutDown", QStringLiteral("Shut down"), this);
  rbRestart->setChecked(true);
  txtComputer = NamedEdit("txtComputer", this);
  auto* lblComputer = NamedLabel("lblComputer", QStringLiteral("Computer"), this);
  // The computer field and its label are hidden and never added to the layout. LoadAction still
  // fills the field from a read action and Build still writes it, so a computer name read from an
  // action is kept through an edit.
  lblComputer->setBuddy(txtComputer);
  txtComputer->hide();
  lblComputer->hide();
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(rbRestart);
  layout->addWidget(rbLogOff);
  layout->addWidget(rbShutDown);
  AddButtons(layout);
  static constexpr CaptionEntry kCaptions[] = {{"rbRestart", 313}, {"rbLogOff", 325}, {"rbShutDown", 326}};
  ApplyCaptions(this, kCaptions);
  // Sets the radio from CtrlType as it stands at construction; if that is not 1, 2 or 3, Restart
  // stays checked.
  LoadAction();
}

int RebootActionEditor::Kind() const { return kActionReboot; }

void RebootActionEditor::LoadAction() {
  // 1 means restart, 2 log off and 3 shut down, the same numbers Build writes as Type.
  if (CtrlType == 1) rbRestart->setChecked(true);
  else if (CtrlType == 2) rbLogOff->setChecked(true);
  else if (CtrlType == 3) rbShutDown->setChecked(true);
  if (IsUpdate) txtComputer->setText(Q(Computername));
}

bool RebootActionEditor::ReadActionString(std::string_view action) {
  IsUpdate = true;
  // If the reboot type cannot be read, the computer name is still kept, CtrlType keeps its earlier
  // value and false reports the action as incomplete.
  Computername = GetActionTarget(action);
  bool whole = true;
  try {
    CtrlType = GetRebootType(action);
  } catch (const ActionStringError&) {
    whole = false;
  }
  LoadAction();
  return whole;
}

// The choice is made only through the radios, so this editor refuses nothing.
std::optional<InputProblem> RebootActionEditor::Check() { return std::nullopt; }

std::string RebootActionEditor::Build() {
  const char* type = rbRestart->isChecked() ? "1" : rbLogOff->isChecked() ? "2" : rbShutDown->isChecked() ? "3" : "";
  // When no radio is checked, Build returns an empty action.
  if (*type == '\0') return std::string();
  return "REBOOT:" + S(txtComputer->text()) + Field("Type", type);
}

// -------------------------------------------------------- terminate process

TerminateProcessActionEditor::TerminateProcessActionEditor(QWidget* parent) : ActionEditor(parent) {
  setObjectName(QStringLiteral("TfrmAction_TerminateProcess"));
  setWindowTitle(QStringLiteral("Terminate process"));
  txtProcess = NamedEdit("txtProcess", this);
  btnChooseProcess = NamedButton("btnChooseProcess", QStringLiteral("..."), this);
  txtHost = NamedEdit("txtHost", this);
  txtUsername = NamedEdit("txtUsername", this);
  txtPassword = NamedEdit("txtPassword", this);
  txtPassword->setEchoMode(QLineEdit::Password);
  auto* lblUsername = NamedLabel("lblUsername", QStringLiteral("User name"), this);
  auto* grid = new QGridLayout;
  grid->addWidget(NamedLabel("lblProcess", QStringLiteral("Application"), this), 0, 0);
  grid->addWidget(txtProcess, 0, 1);
  grid->addWidget(btnChooseProcess, 0, 2);
  grid->addWidget(NamedLabel("lblHost", QStringLiteral("Computer"), this), 1, 0);
  grid->addWidget(txtHost, 1, 1, 1, 2);
  grid->addWidget(lblUsername, 2, 0);
  grid->addWidget(txtUsername, 2, 1, 1, 2);
  grid->addWidget(NamedLabel("lblPassword", QStringLiteral("Password"), this), 3, 0);
  grid->addWidget(txtPassword, 3, 1, 1, 2);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(grid);
  AddButtons(layout);
  static constexpr CaptionEntry kCaptions[] = {{"lblProcess", 373}, {"lblPassword", 85}};
  ApplyCaptions(this, kCaptions);
  // The catalogue text 86 appears twice, with the literal "Domain" between the two.
  lblUsername->setText(Text(86) + QStringLiteral(" (Domain\\") + Text(86) + QStringLiteral(")"));
  connect(btnChooseProcess, &QPushButton::clicked, this, Guarded(this, [this] { ChooseProcess(); }));
}

int TerminateProcessActionEditor::Kind() const { return kActionTerminateProcess; }

void TerminateProcessActionEditor::LoadAction() {
  if (!IsUpdate) return;
  txtProcess->setText(Q(Process));
  txtHost->setText(Q(Host));
  txtUsername->setText(Q(Username));
  txtPassword->setText(Q(Password));
}

bool TerminateProcessActionEditor::ReadActionString(std::string_view action) {
  IsUpdate = true;
  Process = GetTerminateActionProcess(action);
  Host = GetTerminateActionHost(action);
  Username = GetTerminateActionUser(action);
  Password = GetTerminateActionPassword(action);
  LoadAction();
  return true;
}

std::optional<InputProblem> TerminateProcessActionEditor::Check() {
  // An empty process text is refused first, with the focus on the process field.
  if (txtProcess->text().isEmpty()) return InputProblem{Text(375), txtProcess};
  return CheckFields({txtProcess, txtHost, txtUsername, txtPassword});
}

std::string TerminateProcessActionEditor::Build() {
  // The fields go in the order Host, Username, Password, all as typed; the password is not
  // enciphered here.
  return "TERMINATEPROC:" + S(txtProcess->text()) + Field("Host", S(txtHost->text())) +
         Field("Username", S(txtUsername->text())) + Field("Password", S(txtPassword->text()));
}

void TerminateProcessActionEditor::ChooseProcess() {
  auto picker = Dialogs().CreateProcessPicker(this);
  const QString host = txtHost->text();
  // The title is text 378 followed by " localhost" when the host field is empty, or by a blank and
  // the host otherwise.
  picker->setWindowTitle(Text(378) + (host.isEmpty() ? QStringLiteral(" localhost") : QStringLiteral(" ") + host));
  picker->Host = S(host);
  // Credentials go to the picker only for a named host; a local listing gets none.
  if (!host.isEmpty()) {
    picker->Username = S(txtUsername->text());
    picker->Password = S(txtPassword->text());
  }
  try {
    picker->FillProcessList();
  } catch (const std::exception& e) {
    // Any error while filling the list gets the English hint about the account appended, and the
    // picker is not opened.
    Ui().ShowError(this, QString::fromUtf8(e.what()) + QStringLiteral(" - User account informations are probably wrong"));
    return;
  }
  // An accepted picker with an empty Process, or a cancelled one, leaves the process field
  // unchanged.
  if (picker->exec() == QDialog::Accepted && !picker->Process.empty()) txtProcess->setText(Q(picker->Process));
}

// ---------------------------------------------------------------- event log

EventLogActionEditor::EventLogActionEditor(QWidget* parent) : ActionEditor(parent) {
  setObjectName(QStringLiteral("TfrmActEventLog"));
  setWindowTitle(QStringLiteral("Write event log entry"));
  auto* gbEntry = NamedGroup("gbEntry", QStringLiteral("Event log entry"), this);
  txtMessage = NamedEdit("txtMessage", gbEntry);
  cbLogFile = new QComboBox(gbEntry);
  cbLogFile->setObjectName(QStringLiteral("cbLogFile"));
  // The list index itself is the value written as Log, and LoadAction turns a stored value back
  // into an index, so the order of these items is what the stored numbers mean.
  cbLogFile->addItems({QStringLiteral("Application"), QStringLiteral("Security"), QStringLiteral("System")});
  cbLogType = new QComboBox(gbEntry);
  cbLogType->setObjectName(QStringLiteral("cbLogType"));
  // Like the log list, the index of the chosen item is the value written as Type.
  cbLogType->addItems({QStringLiteral("Information"), QStringLiteral("Warning"), QStringLiteral("Error"),
                       QStringLiteral("Audit Succes"), QStringLiteral("Audit Failure")});
  txtID = NamedEdit("txtID", gbEntry);
  // The ID takes digits only: other keys (blank and "+" included) are dropped.
  txtID->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), txtID));
  txtHost = NamedEdit("txtHost", gbEntry);
  txtUser = NamedEdit("txtUser", gbEntry);
  txtPWD = NamedEdit("txtPWD", gbEntry);
  txtPWD->setEchoMode(QLineEdit::Password);
  auto* grid = new QGridLayout(gbEntry);
  int row = 0;
  // Each call puts one label and its field on the next grid row, in the order of the calls.
  const auto add = [&](const char* label, const char* text, QWidget* field) {
    grid->addWidget(NamedLabel(label, QString::fromUtf8(text), gbEntry), row, 0);
    grid->addWidget(field, row++, 1);
  };
  add("lblMessage", "Message", txtMessage);
  add("lblLog", "Log", cbLogFile);
  add("lblType", "Type", cbLogType);
  add("lblID", "ID", txtID);
  add("lblHost", "Computer", txtHost);
  add("lblUsername", "User name", txtUser);
  add("lblPWD", "Password", txtPWD);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(gbEntry);
  AddButtons(layout);
  // lblLog and lblID are not listed, so they keep their English text.
  static constexpr CaptionEntry kCaptions[] = {{"gbEntry", 495}, {"lblMessage", 224}, {"lblType", 339},
                                               {"lblUsername", 86}, {"lblPWD", 85}};
  ApplyCaptions(this, kCaptions);
}

int EventLogActionEditor::Kind() const { return kActionEventLog; }

void EventLogActionEditor::LoadAction() {
  if (!IsUpdate) return;
  txtMessage->setText(Q(Entry));
  txtID->setText(Q(LogId));
  txtHost->setText(Q(LogHost));
  txtUser->setText(Q(LogUsername));
  txtPWD->setText(Q(LogPassword));
  // A stored index outside the list leaves the current item, which for a new editor is the first.
  if (LogFile >= 0 && LogFile < cbLogFile->count()) cbLogFile->setCurrentIndex(LogFile);
  if (LogType >= 0 && LogType < cbLogType->count()) cbLogType->setCurrentIndex(LogType);
}

bool EventLogActionEditor::ReadActionString(std::string_view action) {
  // None of these reads is in a try block, so this editor always reports the action as whole.
  IsUpdate = true;
  Entry = GetEventLogActionMessage(action);
  LogFile = GetEventLogActionLog(action);
  LogType = GetEventLogActionType(action);
  LogId = GetEventLogActionId(action);
  LogCategory = GetEventLogActionCategory(action);
  LogHost = GetEventLogActionHost(action);
  LogUsername = GetEventLogActionUser(action);
  LogPassword = GetEventLogActionPassword(action);
  LoadAction();
  return true;
}

std::optional<InputProblem> EventLogActionEditor::Check() {
  if (txtMessage->text().isEmpty()) return InputProblem{Text(497), txtMessage};
  // Blanks around the ID are dropped; what remains must be digits.
  const QString id = txtID->text().trimmed();
  for (const QChar c : id)
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return InputProblem{Text(831), txtID};
  txtID->setText(id);
  // The password is written enciphered, so any character of it is safe.
  return CheckFields({txtMessage, txtHost, txtUser});
}

std::string EventLogActionEditor::Build() {
  // An empty ID is written as "0", and the field is updated to match what is stored.
  if (txtID->text().isEmpty()) txtID->setText(QStringLiteral("0"));
  // Only the password field is enciphered with EncryptText; the message, host and user are written
  // as typed. Category is always written as "0".
  return "EVENTLOG:" + S(txtMessage->text()) + Field("Log", std::to_string(cbLogFile->currentIndex())) +
         Field("Type", std::to_string(cbLogType->currentIndex())) + Field("ID", S(txtID->text())) +
         Field("Category", "0") + Field("Host", S(txtHost->text())) + Field("Username", S(txtUser->text())) +
         Field("Password", EncryptText(S(txtPWD->text())));
}

// ----------------------------------------------------------------- protocol

std::optional<std::string> AddAction(QWidget* parent) {
  FactorySubDialogs windows;
  // The chooser's row becomes a kind; a result outside the list gives kActionUnknown, which ends
  // here without opening an editor.
  const int kind = ActionKindOfChoice(windows.ChooseAction(parent, Text(320)));
  if (kind == kActionUnknown) return std::nullopt;
  std::string action = windows.NewAction(parent, kind, Text(ActionKindTextId(kind)));
  // An empty string from the editor means no action was made, and the caller gets no value.
  if (action.empty()) return std::nullopt;
  return action;
}

std::optional<std::string> EditAction(QWidget* parent, std::string_view action) {
  // The kind is taken from the action string itself; an unknown kind shows text 832 and opens no
  // editor.
  const int kind = GetActionKind(action);
  if (kind == kActionUnknown) {
    Ui().ShowError(parent, Text(832));
    return std::nullopt;
  }
  std::string edited = FactorySubDialogs().EditAction(parent, kind, std::string(action), Text(ActionKindTextId(kind)));
  // An empty result means the edit was given up, and the caller gets no value, so the old action
  // stays as it was.
  if (edited.empty()) return std::nullopt;
  return edited;
}

}  // namespace korvane
