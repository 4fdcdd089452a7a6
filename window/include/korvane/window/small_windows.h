#pragma once
// The four small windows of the configuration program: the credentials
// prompt, the notice shown while the monitoring service restarts, the notice
// that the messenger is disabled, and the about box. Each has no logic
// beyond its captions; its caller creates it (through the dialog factory),
// shows it, reads it and frees it.

#include <functional>

#include <QDialog>

class QCheckBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace korvane {

// Asks for a computer, a user name and a password. The caller fills the
// three edits before showing it and reads them only after OK; the dialog
// neither checks nor stores them.
class CredentialsDialog : public QDialog {
 public:
  explicit CredentialsDialog(QWidget* parent = nullptr);
  QLineEdit* txtComputer;
  QLineEdit* txtUsername;
  QLineEdit* txtPassword;  // shows "*" for each character
};

// Shown, not modal, while the main window restarts the monitoring service.
// It stays above other windows and the user cannot close it; the restart
// routine closes it.
class RestartNotice : public QDialog {
 public:
  explicit RestartNotice(QWidget* parent = nullptr);
  // The bar's position := Percent (0..100), painted at once, because the
  // service calls that follow block the user-interface thread.
  void SetProgress(int percent);
  int Progress() const;
  // Called with every step SetProgress makes (tests follow the restart).
  std::function<void(int)> progressObserver;
  // Lets the next close() through (the restart routine's own close).
  void CloseByOwner();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void reject() override;

 private:
  QProgressBar* bar_;
  bool closing_ = false;
};

// Tells that network messages cannot be delivered; the caller reads
// cbWarnAgain after it closed.
class WarnMessengerDialog : public QDialog {
 public:
  explicit WarnMessengerDialog(QWidget* parent = nullptr);
  QCheckBox* cbWarnAgain;
};

// The about box. Its own caption is the version of the build; every caller
// replaces it, keeping the version: the main window with text 133 +
// " Korvane " + VersionText(), the others with text 133 + " " + VersionText().
class AboutBox : public QDialog {
 public:
  explicit AboutBox(QWidget* parent = nullptr);
  // The version of this build ("0.1.0").
  static QString VersionText();
};

}  // namespace korvane
