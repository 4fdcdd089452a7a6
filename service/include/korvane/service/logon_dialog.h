#pragma once
// The logon-account dialog of KorvaneLogon: sets the account the monitoring
// service "KvMon" runs under, while the service is stopped. The password is
// asked for but never stored, written or logged: on Linux a service runs
// under a user without one.

#include <QDialog>
#include <QString>
#include <functional>

#include "korvane/common/service_install.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace korvane {

// The dialog's texts in one language.
enum class LogonLanguage { Design, English, German };

// The language by the registry value Language: "GERMAN" in upper case gives
// German, any other value English, a missing value the design texts.
LogonLanguage LogonLanguageFromSettings();

class LogonDialog : public QDialog {
 public:
  // ShowError shows an error box (tests replace it).
  LogonDialog(ServiceInstallTarget target, LogonLanguage language,
              std::function<void(const QString&)> showError = {}, QWidget* parent = nullptr);

  // OK: validates and applies; the dialog closes with Accepted on success.
  void Apply();

 private:
  void SetTexts(LogonLanguage language);

  ServiceInstallTarget target_;
  LogonLanguage language_;
  std::function<void(const QString&)> showError_;
  QLabel* lblCaption_;
  QLabel* lblTopHint_;
  QLabel* lblNote1_;
  QLabel* lblNote2_;
  QRadioButton* rbLocalAccount_;
  QRadioButton* rbUserAccount_;
  QLabel* lblHint_;
  QLabel* lblComUser_;
  QLabel* lbldomuser_;
  QLabel* lblUsername_;
  QLineEdit* txtUsername_;
  QLabel* lblPassword_;
  QLineEdit* txtPassword_;
  QPushButton* btnOK_;
  QPushButton* btnCancel_;
};

}  // namespace korvane
