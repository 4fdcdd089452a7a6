#pragma once
// The service and process pickers: small modal dialogs that list the
// services (with their state) or the processes of a computer, so that the
// administrator picks a name instead of typing it.
//
// Protocol: create the picker through Dialogs(), set its caption and its
// computer, call its fill routine once (it raises when the list cannot be
// read: the caller shows the error and does not show the picker), show it
// with exec() and take the result only when it closed with Accepted.
//
//   auto picker = Dialogs().CreateServicePicker(this);
//   picker->SvcHost = host;
//   picker->FillServiceList();          // raises ServiceError
//   if (picker->exec() == QDialog::Accepted && !picker->SvcHost.empty()) ...
//
// OK (or a double click on a row) with no row selected shows an information
// box (text 156 services, 375 processes) and leaves the picker open.

#include <functional>
#include <string>

#include <QDialog>

class QPushButton;
class QTreeWidget;

namespace korvane {

// A modal dialog that a test can play instead of showing it: when Script is
// set, exec() runs it (it fills fields, clicks buttons) and returns the
// result the dialog then holds (Rejected unless it was accepted).
class ScriptableDialog : public QDialog {
 public:
  using QDialog::QDialog;
  std::function<void(QDialog&)> script;
  int exec() override;
};

// Image indexes of the service list: 0 any state but stopped, 1 stopped.
// The row's image index is also kept as its Qt::UserRole data.
inline constexpr int kServiceImageRunning = 0;
inline constexpr int kServiceImageStopped = 1;

// The service picker ("TfrmAvailableServices").
class ServicePicker : public ScriptableDialog {
 public:
  explicit ServicePicker(QWidget* parent = nullptr);

  // In: the computer whose services are listed ("" the local one). Out (on
  // OK): the display name of the chosen service.
  std::string SvcHost;

  // Lists the services of SvcHost through the service list, sorted by
  // display name, each with its state's image. Raises ServiceError when the
  // services cannot be listed (another computer).
  void FillServiceList();
  // Runs OK as a click would (the double click on a row does the same).
  bool TryOk();

  QTreeWidget* LVServices;
  QPushButton* btnOK;
  QPushButton* btnCancel;
};

// The process picker ("TfrmAvailableProcesses").
class ProcessPicker : public ScriptableDialog {
 public:
  explicit ProcessPicker(QWidget* parent = nullptr);

  // In: the computer ("" the local one) and the credentials for another.
  std::string Host;
  std::string Username;
  std::string Password;
  // Out (on OK): the chosen process name.
  std::string Process;

  // Lists the processes of Host through libKorvaneWmi's ListProcesses.
  // Raises its WmiError (another computer cannot be reached).
  void FillProcessList();
  bool TryOk();

  QTreeWidget* lvProcesses;
  QPushButton* btnOK;
  QPushButton* btnCancel;
};

}  // namespace korvane
