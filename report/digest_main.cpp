// KorvaneDigest: starts the report program, or tells the user why not: in a
// message box when a display is there, else on standard error.

#include <QApplication>
#include <QMessageBox>
#include <cstdlib>
#include <iostream>

#include "korvane/report/digest.h"

namespace {

bool DisplayAvailable() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    if (v && *v) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const auto message = korvane::LaunchReport();
  if (!message) return 0;
  if (DisplayAvailable()) {
    QApplication app(argc, argv);
    QMessageBox::critical(nullptr, QStringLiteral("Korvane"), QString::fromStdString(*message));
  } else {
    std::cerr << *message << std::endl;
  }
  return 1;
}
