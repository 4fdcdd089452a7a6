#pragma once
// The OK flow of every dialog with an input check.
//
// Pressing OK (mouse or keyboard) runs the check. Only a passing check
// stores the result and closes the dialog with the OK result. A failing
// check shows an error box with an OK button, puts the focus on the field
// concerned and leaves the dialog open. Double-clicking a row of a pick list
// runs the same flow (call TryAccept). Cancel closes with the Cancel result
// and stores nothing. An error raised by Store (a save that cannot happen)
// is shown and leaves the dialog open, so nothing typed is lost.
//
//   auto ok = InstallOkFlow(this, btnOK, btnCancel,
//       [this]() -> std::optional<InputProblem> {
//         if (txtHost->text().isEmpty()) return InputProblem{Text(123), txtHost};
//         return std::nullopt;
//       },
//       [this] { monitor_.Host = txtHost->text().toStdString(); monitor_.Save(); });
//   connect(list, &QTreeWidget::itemDoubleClicked, this, [ok] { ok(); });

#include <functional>
#include <optional>

#include <QString>

class QAbstractButton;
class QDialog;
class QWidget;

namespace korvane {

// Why a check failed: the error text and the field that gets the focus.
struct InputProblem {
  QString message;
  QWidget* field = nullptr;
};

using InputCheck = std::function<std::optional<InputProblem>()>;
using StoreResult = std::function<void()>;

// Runs the flow once: check, then store and accept(). True when the dialog
// was accepted. Never raises (errors are shown through Ui()).
bool TryAcceptDialog(QDialog* dialog, const InputCheck& check, const StoreResult& store);

// Connects OkButton to the flow and CancelButton (may be null) to reject();
// returns the flow as a callable for double-clicks on pick lists.
std::function<bool()> InstallOkFlow(QDialog* dialog, QAbstractButton* okButton, QAbstractButton* cancelButton,
                                    InputCheck check, StoreResult store);

}  // namespace korvane
