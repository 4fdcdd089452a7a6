// The service monitor dialog: which service, on which computer, with which
// account.

#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "korvane/config/monitors.h"
#include "korvane/platform/service_backend.h"
#include "korvane/window/monitor_dialogs.h"
#include "korvane/window/monitor_sub_dialogs.h"
#include "korvane/window/ui_services.h"
#include "monitor_dialog_helpers.h"

namespace korvane {

using namespace dialog_helpers;

namespace {

// Unlike the script dialog, edits to recipients here also count as changes to the settings.
constexpr MonitorDialogTraits kServiceTraits{
    .typeWord = "SERVICE",
    .recipients = RecipientModel::ChannelLists,
    .scheduleBehindWeekGrid = true,
    .recipientEditsChangeSettings = true,
    .helpTopic = "Services.htm",
    .bannerTitleId = 20,
    .bannerHintId = 506,
};

}  // namespace

ServiceMonitorDialog::ServiceMonitorDialog(const MonitorDialogContext& context, QWidget* parent)
    : MonitorDialogFrame(kServiceTraits, context, parent) {
  // The target-computer field comes from the frame and is stored as "Computername".
  txtHost = AddTargetComputer("Computername");

  auto* gbService = Named(new QGroupBox(shtGeneral), "gbService");
  auto* serviceRow = new QHBoxLayout(gbService);
  txtService = Named(new QLineEdit(gbService), "DisplayName");
  btnChooseService = Named(new QPushButton(QStringLiteral("..."), gbService), "btnChooseService");
  serviceRow->addWidget(NamedLabel(gbService, "lblService"));
  serviceRow->addWidget(txtService);
  serviceRow->addWidget(btnChooseService);
  GeneralLayout()->addWidget(gbService);

  // The account group's username and password edits are kept so they can be loaded, stored and
  // passed to the service chooser.
  const Account account = AddAccountGroup(true);
  txtUsername = account.username;
  txtPassword = account.password;

  // Edits to any of the four fields mark the dialog as changed.
  for (QWidget* field : {txtService, txtHost, txtUsername, txtPassword}) WatchForChanges(field);
  connect(btnChooseService, &QPushButton::clicked, this, [this] { ChooseService(); });
  Open();
}

std::vector<CaptionEntry> ServiceMonitorDialog::Captions() const {
  return {{"gbService", 41}, {"lblService", 41}};
}

void ServiceMonitorDialog::LoadFields() {
  const auto& m = MonitorAs<TServiceMon>();
  txtService->setText(Q(m.DisplayName));
  txtHost->setText(Q(m.Computername));
  txtUsername->setText(Q(m.Username));
  txtPassword->setText(Q(m.Password));
}

void ServiceMonitorDialog::StoreFields() {
  auto& m = MonitorAs<TServiceMon>();
  m.DisplayName = txtService->text().toStdString();
  m.Computername = txtHost->text().toStdString();
  m.Username = txtUsername->text().toStdString();
  m.Password = txtPassword->text().toStdString();
}

std::optional<FrameProblem> ServiceMonitorDialog::CheckGeneral() {
  // Only the service name is required, with message 156 when it is empty. The computer and account
  // may be left empty.
  if (txtService->text().isEmpty()) return FrameProblem{Text(156), txtService};
  return IntervalProblem();
}

void ServiceMonitorDialog::ChooseService() {
  // Example: " LocalHost " trims to "LocalHost" and upper-cases to "LOCALHOST", so it counts as
  // local. An empty field counts as local too.
  const QString host = txtHost->text().trimmed();
  const bool local = host.isEmpty() || host.toUpper() == QStringLiteral("LOCALHOST") ||
                     IsLocalComputer(host.toStdString());
  if (!local) {
    // The service manager of another computer is out of reach here.
    Ui().ShowError(this, Text(843).arg(host));
    return;
  }
  // The target passes an empty host with the typed account. The picker is titled with text 273 and
  // the local computer's name.
  const PickerTarget target{QString(), txtUsername->text(), txtPassword->text()};
  const auto chosen = SubDialogs().ChooseService(this, Text(273, "", " ") + Q(LocalComputerName()), target);
  // A cancelled or empty choice keeps the typed service name.
  if (chosen && !chosen->isEmpty()) txtService->setText(*chosen);
}

std::unique_ptr<MonitorDialog> CreateServiceMonitorDialog(const MonitorDialogContext& context, QWidget* parent) {
  return std::make_unique<ServiceMonitorDialog>(context, parent);
}

}  // namespace korvane
