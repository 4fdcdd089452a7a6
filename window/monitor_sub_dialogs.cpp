// The sub-windows of the monitor dialogs: the real windows through the
// dialog factory, and the test double.

#include "korvane/window/monitor_sub_dialogs.h"

#include <exception>

#include "korvane/window/action_editors.h"
#include "korvane/window/captions.h"
#include "korvane/window/dialog_factory.h"
#include "korvane/window/pickers.h"
#include "korvane/window/ui_services.h"

namespace korvane {

int ChooserToActionKind(int choice) { return ActionKindOfChoice(choice); }

namespace {

std::string Target(const PickerTarget& target) {
  return "[" + target.host.toStdString() + "|" + target.username.toStdString() + "|" +
         target.password.toStdString() + "]";
}

std::optional<QString> NextPick(std::deque<QString>& picks) {
  if (picks.empty()) return std::nullopt;
  QString pick = picks.front();
  picks.pop_front();
  return pick;
}

}  // namespace

int FactorySubDialogs::ChooseAction(QWidget* parent, const QString& caption) {
  auto chooser = Dialogs().CreateActionChooser(parent);
  chooser->setWindowTitle(caption);
  if (chooser->exec() != QDialog::Accepted) return -1;
  return chooser->SelectedAction;
}

std::string FactorySubDialogs::NewAction(QWidget* parent, int kind, const QString& caption) {
  auto editor = Dialogs().CreateActionEditor(kind, parent);
  if (!editor) return {};
  editor->setWindowTitle(caption);
  if (editor->exec() != QDialog::Accepted) return {};
  return editor->ActionValue;
}

std::string FactorySubDialogs::EditAction(QWidget* parent, int kind, const std::string& action, const QString& caption) {
  auto editor = Dialogs().CreateActionEditor(kind, parent);
  if (!editor) return {};
  editor->setWindowTitle(caption);
  // A damaged string opens with its unreadable fields at their defaults.
  if (!editor->ReadActionString(action)) Ui().ShowMessage(parent, Text(833));
  if (editor->exec() != QDialog::Accepted) return {};
  return editor->ActionValue;
}

std::optional<QString> FactorySubDialogs::ChooseService(QWidget* parent, const QString& caption,
                                                        const PickerTarget& target) {
  auto picker = Dialogs().CreateServicePicker(parent);
  picker->setWindowTitle(caption);
  picker->SvcHost = target.host.toStdString();
  try {
    picker->FillServiceList();
  } catch (const std::exception& e) {
    Ui().ShowError(parent, QString::fromUtf8(e.what()));
    return std::nullopt;
  }
  if (picker->exec() != QDialog::Accepted || picker->SvcHost.empty()) return std::nullopt;
  return QString::fromStdString(picker->SvcHost);
}

std::optional<QString> FactorySubDialogs::ChooseProcess(QWidget* parent, const QString& caption,
                                                        const PickerTarget& target) {
  auto picker = Dialogs().CreateProcessPicker(parent);
  picker->setWindowTitle(caption);
  picker->Host = target.host.toStdString();
  picker->Username = target.username.toStdString();
  picker->Password = target.password.toStdString();
  try {
    picker->FillProcessList();
  } catch (const std::exception& e) {
    Ui().ShowError(parent, QString::fromUtf8(e.what()) + QStringLiteral(" - User account informations are probably wrong"));
    return std::nullopt;
  }
  if (picker->exec() != QDialog::Accepted || picker->Process.empty()) return std::nullopt;
  return QString::fromStdString(picker->Process);
}

int RecordingSubDialogs::ChooseAction(QWidget*, const QString& caption) {
  calls.push_back("choose: " + caption.toStdString());
  if (choices.empty()) return -1;
  const int choice = choices.front();
  choices.pop_front();
  return choice;
}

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
  static std::shared_ptr<MonitorSubDialogs> current = std::make_shared<FactorySubDialogs>();
  return current;
}
}  // namespace

MonitorSubDialogs& SubDialogs() { return *Current(); }

std::shared_ptr<MonitorSubDialogs> SetSubDialogs(std::shared_ptr<MonitorSubDialogs> subDialogs) {
  auto previous = Current();
  Current() = subDialogs ? std::move(subDialogs) : std::make_shared<FactorySubDialogs>();
  return previous;
}

}  // namespace korvane
