/*
 * Joins a dialog's OK button to one sequence run under RunGuarded: check the input, store the
 * result, then accept. Cancel only rejects, and it is wired only when a cancel button is given.
 */
#include "korvane/window/ok_flow.h"

#include <QAbstractButton>
#include <QDialog>

#include "korvane/window/command_guard.h"
#include "korvane/window/ui_services.h"

namespace korvane {

// Returns true only after the check passed, store ran and the dialog was accepted. A problem shows
// its message and focuses its field, if it names one, and leaves the dialog open. An empty check
// or store is skipped.
bool TryAcceptDialog(QDialog* dialog, const InputCheck& check, const StoreResult& store) {
  bool accepted = false;
  RunGuarded(dialog, [&] {
    if (check) {
      if (auto problem = check()) {
        Ui().ShowError(dialog, problem->message);
        if (problem->field) problem->field->setFocus(Qt::OtherFocusReason);
        return;
      }
    }
    if (store) store();
    dialog->accept();
    accepted = true;
  });
  return accepted;
}

std::function<bool()> InstallOkFlow(QDialog* dialog, QAbstractButton* okButton, QAbstractButton* cancelButton,
                                    InputCheck check, StoreResult store) {
  auto flow = [dialog, check = std::move(check), store = std::move(store)] {
    return TryAcceptDialog(dialog, check, store);
  };
  QObject::connect(okButton, &QAbstractButton::clicked, dialog, [flow] { flow(); });
  if (cancelButton) QObject::connect(cancelButton, &QAbstractButton::clicked, dialog, &QDialog::reject);
  // The flow is handed back so code other than the OK click can run the same check-store-accept
  // sequence.
  return flow;
}

}  // namespace korvane
