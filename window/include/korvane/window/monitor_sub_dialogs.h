#pragma once
// The sub-windows a monitor dialog opens besides message boxes: the action
// chooser, the action editors, and the service and process pickers. A
// monitor dialog reaches them only through SubDialogs(), so tests install
// RecordingSubDialogs and decide what "the user" picks without a window ever
// opening.
//
// The program's instance (FactorySubDialogs) creates each window through the
// dialog factory, fills it, shows it modally and reads it.
//
// Action kinds are those of action_string.h (0 service ... 7 event-log
// entry); the chooser answers in its own numbering (0 service, 1 process,
// 2 script, 3 sound, 4 restart or shutdown, 5 end process, 6 event-log
// entry). ChooserToActionKind converts.

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QString>

#include "korvane/platform/scoped_override.h"

class QWidget;

namespace korvane {

// The action kind that chooser choice `choice` creates; -1 for any other
// number.
int ChooserToActionKind(int choice);

// Where a picker looks: an empty `host` is the local computer.
struct PickerTarget {
  QString host;
  QString username;
  QString password;
};

class MonitorSubDialogs {
 public:
  virtual ~MonitorSubDialogs() = default;
  // Shows the action chooser with `caption`; the chosen entry, or -1.
  virtual int ChooseAction(QWidget* parent, const QString& caption) = 0;
  // Shows the editor of action kind `kind` for a new action; the action
  // string, or "" when it was cancelled.
  virtual std::string NewAction(QWidget* parent, int kind, const QString& caption) = 0;
  // Shows the editor of action kind `kind` filled from `action`; the edited
  // action string, or "" when it was cancelled.
  virtual std::string EditAction(QWidget* parent, int kind, const std::string& action, const QString& caption) = 0;
  // The service picker on `target`; the display name of the chosen service,
  // or nothing when it was cancelled.
  virtual std::optional<QString> ChooseService(QWidget* parent, const QString& caption,
                                               const PickerTarget& target) = 0;
  // The process picker on `target`; the chosen process name, or nothing.
  virtual std::optional<QString> ChooseProcess(QWidget* parent, const QString& caption,
                                               const PickerTarget& target) = 0;
};

// The program's instance: the action chooser, the action editors and the
// pickers of the dialog factory. A picker that cannot list (another
// computer) shows why and answers cancelled.
class FactorySubDialogs : public MonitorSubDialogs {
 public:
  int ChooseAction(QWidget* parent, const QString& caption) override;
  std::string NewAction(QWidget* parent, int kind, const QString& caption) override;
  std::string EditAction(QWidget* parent, int kind, const std::string& action, const QString& caption) override;
  std::optional<QString> ChooseService(QWidget* parent, const QString& caption, const PickerTarget& target) override;
  std::optional<QString> ChooseProcess(QWidget* parent, const QString& caption, const PickerTarget& target) override;
};

// The double for tests: records each call as one line and answers from
// queues. Lines: "choose: <caption>", "new <kind>: <caption>",
// "edit <kind>: <caption>: <action>", "services: <caption> [<host>|<user>|<password>]",
// "processes: <caption> [<host>|<user>|<password>]". Empty queues answer
// cancelled (-1, "", nothing).
class RecordingSubDialogs : public MonitorSubDialogs {
 public:
  std::vector<std::string> calls;
  std::deque<int> choices;
  std::deque<std::string> actions;  // answers of NewAction and EditAction
  std::deque<QString> picks;        // answers of both pickers

  int ChooseAction(QWidget* parent, const QString& caption) override;
  std::string NewAction(QWidget* parent, int kind, const QString& caption) override;
  std::string EditAction(QWidget* parent, int kind, const std::string& action, const QString& caption) override;
  std::optional<QString> ChooseService(QWidget* parent, const QString& caption, const PickerTarget& target) override;
  std::optional<QString> ChooseProcess(QWidget* parent, const QString& caption, const PickerTarget& target) override;
};

// The instance in use: the one installed last, else a FactorySubDialogs.
MonitorSubDialogs& SubDialogs();
std::shared_ptr<MonitorSubDialogs> SetSubDialogs(std::shared_ptr<MonitorSubDialogs> subDialogs);

using ScopedSubDialogs = ScopedOverride<SetSubDialogs>;

}  // namespace korvane
