// KorvaneLogon: sets the account of the monitoring service.

#include <QApplication>
#include <iostream>

#include "korvane/service/logon_dialog.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  using namespace korvane;
  // Building the dialog inside the try means an exception from reading the settings ends with code
  // 1 and its message on standard error; Cancel also gives 1.
  try {
    LogonDialog dialog(ServiceInstallTargetFromSettings(), LogonLanguageFromSettings());
    dialog.show();
    return dialog.exec() == QDialog::Accepted ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "KorvaneLogon: " << e.what() << std::endl;
    return 1;
  }
}
