// The sub-windows of the monitor dialogs: stand-ins and the test double.

#include "korvane/window/monitor_sub_dialogs.h"

#include "korvane/window/dialog_factory.h"

namespace korvane {

// Maps a chooser index from 0 to 6 to an action kind, and anything outside that range to -1; for
// example 2 stays 2, 3 becomes 4 and 6 becomes 7, so kind 3 is never produced here.
int ChooserToActionKind(int choice) {
  if (choice < 0 || choice > 6) return -1;
  // The chooser has no URL entry: from sound on, its numbers are one below
  // the kinds.
  return choice < 3 ? choice : choice + 1;
}

namespace {

// Kinds 0 to 7 index the table directly; any other kind, including the -1 returned for an unusable
// choice, falls back to the chooser form's name.
const char* EditorFormName(int kind) {
  static const char* const kNames[] = {"TfrmAction_Service", "TfrmAction_Process", "TfrmAction_Script",
                                       "TfrmAction_URL",     "TfrmAction_Audio",   "TfrmAction_Reboot",
                                       "TfrmAction_TerminateProcess", "TfrmActEventLog"};
  return kind >= 0 && kind <= 7 ? kNames[kind] : "TfrmAddAction";
}

void ShowStandIn(QWidget* parent, const char* name, const QString& caption) {
  StandInDialog dialog(QString::fromLatin1(name), parent);
  dialog.setWindowTitle(caption);
  dialog.exec();
}

// Renders host, username and password as one bracketed, bar-separated field, such as "[h|u|p]",
// for the call log.
std::string Target(const PickerTarget& target) {
  return "[" + target.host.toStdString() + "|" + target.username.toStdString() + "|" +
         target.password.toStdString() + "]";
}

// Shared by both pickers, so service and process picks come out of one queue in call order; an
// empty queue yields nullopt.
std::optional<QString> NextPick(std::deque<QString>& picks) {
  if (picks.empty()) return std::nullopt;
  QString pick = picks.front();
  picks.pop_front();
  return pick;
}

}  // namespace

int StandInSubDialogs::ChooseAction(QWidget* parent, const QString& caption) {
  ShowStandIn(parent, "TfrmAddAction", caption);
  return -1;
}

std::string StandInSubDialogs::NewAction(QWidget* parent, int kind, const QString& caption) {
  ShowStandIn(parent, EditorFormName(kind), caption);
  return {};
}

std::string StandInSubDialogs::EditAction(QWidget* parent, int kind, const std::string&, const QString& caption) {
  ShowStandIn(parent, EditorFormName(kind), caption);
  return {};
}

std::optional<QString> StandInSubDialogs::ChooseService(QWidget* parent, const QString& caption,
                                                        const PickerTarget&) {
  ShowStandIn(parent, "TfrmAvailableServices", caption);
  return std::nullopt;
}

std::optional<QString> StandInSubDialogs::ChooseProcess(QWidget* parent, const QString& caption,
                                                        const PickerTarget&) {
  ShowStandIn(parent, "TfrmAvailableProcesses", caption);
  return std::nullopt;
}

// The call is logged before the queue is checked, so calls are recorded even when no choice is
// left.
int RecordingSubDialogs::ChooseAction(QWidget*, const QString& caption) {
  calls.push_back("choose: " + caption.toStdString());
  if (choices.empty()) return -1;
  const int choice = choices.front();
  choices.pop_front();
  return choice;
}

// New and edit calls draw from the one actions queue in call order.
std::string RecordingSubDialogs::NewAction(QWidget*, int kind, const QString& caption) {
  calls.push_back("new " + std::to_string(kind) + ": " + caption.toStdString());
  if (actions.empty()) return {};
  std::string action = actions.front();
  actions.pop_front();
  return action;
}

std::string RecordingSubDialogs::EditAction(QWidget*, int kind, const std::string& action, const QString& caption) {
  calls.push_back("edit " + std::to_string(kind) + ": " + caption.toStdString() + ": " + action);
  if (actions.empty()) return {};
  std::string edited = actions.front();
  actions.pop_front();
  return edited;
}

std::optional<QString> RecordingSubDialogs::ChooseService(QWidget*, const QString& caption,
                                                          const PickerTarget& target) {
  calls.push_back("services: " + caption.toStdString() + " " + Target(target));
  return NextPick(picks);
}

std::optional<QString> RecordingSubDialogs::ChooseProcess(QWidget*, const QString& caption,
                                                          const PickerTarget& target) {
  calls.push_back("processes: " + caption.toStdString() + " " + Target(target));
  return NextPick(picks);
}

namespace {
std::shared_ptr<MonitorSubDialogs>& Current() {
  static std::shared_ptr<MonitorSubDialogs> current = std::make_shared<StandInSubDialogs>();
  return current;
}
}  // namespace

// The reference stays valid only while some owner of the current object exists, for example the
// pointer a later SetSubDialogs returns.
MonitorSubDialogs& SubDialogs() { return *Current(); }

// Returns the replaced object so that a caller can put it back later.
std::shared_ptr<MonitorSubDialogs> SetSubDialogs(std::shared_ptr<MonitorSubDialogs> subDialogs) {
  auto previous = Current();
  Current() = subDialogs ? std::move(subDialogs) : std::make_shared<StandInSubDialogs>();
  return previous;
}

}  // namespace korvane
