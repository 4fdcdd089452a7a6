#include "korvane/window/command_guard.h"

#include <exception>

#include <QString>

#include "korvane/window/ui_services.h"

namespace korvane {

bool RunGuarded(QWidget* parent, const std::function<void()>& handler) noexcept {
  QString message;
  try {
    handler();
    return true;
  } catch (const std::exception& e) {
    message = QString::fromStdString(e.what());
  } catch (...) {
    message = QStringLiteral("The command failed for an unknown reason.");
  }
  try {
    Ui().ShowError(parent, message);
  } catch (...) {
    // The error box itself failed: nothing is left to tell the user with,
    // and the slot must still return normally.
  }
  return false;
}

}  // namespace korvane
