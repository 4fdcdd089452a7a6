#pragma once
// The monitor dialogs built on MonitorDialogFrame, one file each
// (window/<kind>_monitor_dialog.cpp). The factory creates them; each is
// shown modally once and stores its monitor on OK.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "korvane/window/monitor_dialog_frame.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QStackedWidget;

namespace korvane {

// The service monitor ("SERVICE"): a service, its computer and the account.
class ServiceMonitorDialog : public MonitorDialogFrame {
 public:
  ServiceMonitorDialog(const MonitorDialogContext& context, QWidget* parent);
  QLineEdit* txtHost;
  QLineEdit* txtService;
  QPushButton* btnChooseService;
  QLineEdit* txtUsername;
  QLineEdit* txtPassword;
  // Picks the service through the service picker; another computer's
  // services cannot be listed from here, which the dialog says.
  void ChooseService();

 protected:
  void LoadFields() override;
  void StoreFields() override;
  std::optional<FrameProblem> CheckGeneral() override;
  std::vector<CaptionEntry> Captions() const override;
};

std::unique_ptr<MonitorDialog> CreateServiceMonitorDialog(const MonitorDialogContext& context, QWidget* parent);
std::unique_ptr<MonitorDialog> CreateFileMonitorDialog(const MonitorDialogContext& context, QWidget* parent);
std::unique_ptr<MonitorDialog> CreateApplicationMonitorDialog(const MonitorDialogContext& context, QWidget* parent);
std::unique_ptr<MonitorDialog> CreatePrinterMonitorDialog(const MonitorDialogContext& context, QWidget* parent);
std::unique_ptr<MonitorDialog> CreateOdbcMonitorDialog(const MonitorDialogContext& context, QWidget* parent);
std::unique_ptr<MonitorDialog> CreateHostMonitorDialog(const MonitorDialogContext& context, QWidget* parent);

// Where the ODBC dialog lists the system data sources and tries a
// connection; by default GetOdbcDataSources and TestOdbcConnection. A lister
// that raises makes the dialog say what failed and open with an empty list.
// Each setter returns the one it replaces (tests put it back).
using OdbcDataSourceLister = std::function<std::vector<std::string>()>;
using OdbcConnectionTester = std::function<bool(const std::string& dsn, const std::string& user,
                                                const std::string& password)>;
OdbcDataSourceLister SetOdbcDataSourceLister(OdbcDataSourceLister lister);
OdbcConnectionTester SetOdbcConnectionTester(OdbcConnectionTester tester);

}  // namespace korvane
