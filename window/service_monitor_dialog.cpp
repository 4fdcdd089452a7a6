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

namespace korvane {

namespace {

constexpr MonitorDialogTraits kServiceTraits{
    .typeWord = "SERVICE",
    .recipients = RecipientModel::ChannelLists,
    .hasSchedule = true,
    .scheduleBehindWeekGrid = true,
    .recipientPopup = true,
    .recipientEditsChangeSettings = true,
    .actionAddChangesSettings = false,
    .lastAddChoice = 6,
    .lastListedKind = 7,
    .helpTopic = "Services.htm",
    .bannerTitleId = 20,
    .bannerHintId = 506,
};

QString Q(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

ServiceMonitorDialog::ServiceMonitorDialog(const MonitorDialogContext& context, QWidget* parent)
    : MonitorDialogFrame(kServiceTraits, context, parent) {
  auto* gbTarget = new QGroupBox(QStringLiteral("Host"), shtGeneral);
  gbTarget->setObjectName(QStringLiteral("GBTargetComputer"));
  auto* targetForm = new QFormLayout(gbTarget);
  txtHost = new QLineEdit(gbTarget);
  txtHost->setObjectName(QStringLiteral("Computername"));
  targetForm->addRow(new QLabel(QStringLiteral("Computer"), gbTarget), txtHost);
  GeneralLayout()->addWidget(gbTarget);

  auto* gbService = new QGroupBox(shtGeneral);
  gbService->setObjectName(QStringLiteral("gbService"));
  auto* serviceRow = new QHBoxLayout(gbService);
  auto* lblService = new QLabel(gbService);
  lblService->setObjectName(QStringLiteral("lblService"));
  txtService = new QLineEdit(gbService);
  txtService->setObjectName(QStringLiteral("DisplayName"));
  btnChooseService = new QPushButton(QStringLiteral("..."), gbService);
  btnChooseService->setObjectName(QStringLiteral("btnChooseService"));
  serviceRow->addWidget(lblService);
  serviceRow->addWidget(txtService);
  serviceRow->addWidget(btnChooseService);
  GeneralLayout()->addWidget(gbService);

  auto* gbAuthentication = new QGroupBox(shtGeneral);
  gbAuthentication->setObjectName(QStringLiteral("gbAuthentication"));
  auto* authForm = new QFormLayout(gbAuthentication);
  for (const char* name : {"lblHint", "lblComUser", "lbldomuser"}) {
    auto* label = new QLabel(gbAuthentication);
    label->setObjectName(QString::fromLatin1(name));
    authForm->addRow(label);
  }
  auto* lblUsername = new QLabel(gbAuthentication);
  lblUsername->setObjectName(QStringLiteral("lblUsername"));
  txtUsername = new QLineEdit(gbAuthentication);
  txtUsername->setObjectName(QStringLiteral("Username"));
  auto* lblPassword = new QLabel(gbAuthentication);
  lblPassword->setObjectName(QStringLiteral("lblPassword"));
  txtPassword = new QLineEdit(gbAuthentication);
  txtPassword->setObjectName(QStringLiteral("Password"));
  txtPassword->setEchoMode(QLineEdit::Password);
  authForm->addRow(lblUsername, txtUsername);
  authForm->addRow(lblPassword, txtPassword);
  GeneralLayout()->addWidget(gbAuthentication);

  for (QWidget* field : {txtService, txtHost, txtUsername, txtPassword}) WatchForChanges(field);
  connect(btnChooseService, &QPushButton::clicked, this, [this] { ChooseService(); });
  Open();
  findChild<QLabel*>(QStringLiteral("lbldomuser"))->setText(Text(469, "", "\\") + Text(86));
}

std::vector<CaptionEntry> ServiceMonitorDialog::Captions() const {
  return {{"gbService", 41},          {"lblService", 41},
          {"gbAuthentication", 272},  {"lblHint", 468},
          {"lblComUser", 86, "Computername\\"},
          {"lblUsername", 86},        {"lblPassword", 85}};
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
  if (txtService->text().isEmpty()) return FrameProblem{Text(156), txtService};
  return IntervalProblem();
}

void ServiceMonitorDialog::ChooseService() {
  const QString host = txtHost->text().trimmed();
  const bool local = host.isEmpty() || host.toUpper() == QStringLiteral("LOCALHOST") ||
                     IsLocalComputer(host.toStdString());
  if (!local) {
    // The service manager of another computer is out of reach here.
    Ui().ShowError(this, Text(833).arg(host));
    return;
  }
  const PickerTarget target{QString(), txtUsername->text(), txtPassword->text()};
  const auto chosen = SubDialogs().ChooseService(this, Text(273, "", " ") + Q(LocalComputerName()), target);
  if (chosen && !chosen->isEmpty()) txtService->setText(*chosen);
}

std::unique_ptr<MonitorDialog> CreateServiceMonitorDialog(const MonitorDialogContext& context, QWidget* parent) {
  return std::make_unique<ServiceMonitorDialog>(context, parent);
}

}  // namespace korvane
