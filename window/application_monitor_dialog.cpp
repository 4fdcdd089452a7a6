// The application monitor dialog: a program's process name on a computer and
// how many running instances count as a failure.

#include <limits>

#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include "korvane/config/monitors.h"
#include "korvane/window/monitor_dialogs.h"
#include "korvane/window/monitor_sub_dialogs.h"

namespace korvane {

namespace {

constexpr MonitorDialogTraits kApplicationTraits{
    .typeWord = "PROCESS",
    .recipients = RecipientModel::ChannelListsAndAll,
    .hasSchedule = true,
    .scheduleBehindWeekGrid = false,
    .recipientPopup = true,
    .recipientEditsChangeSettings = true,
    .actionAddChangesSettings = true,
    .lastAddChoice = 6,
    .lastListedKind = 7,
    .helpTopic = "Applications.htm",
    .bannerTitleId = 374,
    .bannerHintId = 511,
};

QString Q(const std::string& text) { return QString::fromStdString(text); }

template <class T>
T* Named(T* widget, const char* name) {
  widget->setObjectName(QString::fromLatin1(name));
  return widget;
}

class ApplicationMonitorDialog : public MonitorDialogFrame {
 public:
  ApplicationMonitorDialog(const MonitorDialogContext& context, QWidget* parent)
      : MonitorDialogFrame(kApplicationTraits, context, parent) {
    auto* gbApplication = Named(new QGroupBox(shtGeneral), "gbApplication");
    auto* appLayout = new QFormLayout(gbApplication);
    auto* appRow = new QHBoxLayout;
    txtApplication = Named(new QLineEdit(gbApplication), "Filename");
    btnChooseHost = Named(new QPushButton(QStringLiteral("..."), gbApplication), "btnChooseHost");
    appRow->addWidget(txtApplication);
    appRow->addWidget(btnChooseHost);
    appLayout->addRow(Named(new QLabel(gbApplication), "lblApplication"), appRow);
    auto* alertRow = new QHBoxLayout;
    cbAlert = Named(new QComboBox(gbApplication), "LessThan");
    cbAlert->addItems({Text(520), Text(521)});
    txtInstances = Named(new QLineEdit(QStringLiteral("1"), gbApplication), "Instances");
    DigitsOnly(txtInstances);
    alertRow->addWidget(Named(new QLabel(gbApplication), "lblAlert"));
    alertRow->addWidget(cbAlert);
    alertRow->addWidget(txtInstances);
    alertRow->addWidget(Named(new QLabel(gbApplication), "lblAlert2"));
    appLayout->addRow(alertRow);
    GeneralLayout()->addWidget(gbApplication);

    auto* gbAuthentication = Named(new QGroupBox(shtGeneral), "gbAuthentication");
    auto* authForm = new QFormLayout(gbAuthentication);
    for (const char* name : {"lblHint", "lblComUser", "lbldomuser"}) authForm->addRow(Named(new QLabel, name));
    txtUsername = Named(new QLineEdit(gbAuthentication), "Username");
    txtPassword = Named(new QLineEdit(gbAuthentication), "Password");
    txtPassword->setEchoMode(QLineEdit::Password);
    authForm->addRow(Named(new QLabel, "lblUsername"), txtUsername);
    authForm->addRow(Named(new QLabel, "lblPassword"), txtPassword);
    GeneralLayout()->addWidget(gbAuthentication);

    auto* gbTarget = Named(new QGroupBox(QStringLiteral("Host"), shtGeneral), "GBTargetComputer");
    auto* targetForm = new QFormLayout(gbTarget);
    txtHost = Named(new QLineEdit(gbTarget), "Host");
    targetForm->addRow(new QLabel(QStringLiteral("Computer"), gbTarget), txtHost);
    GeneralLayout()->addWidget(gbTarget);

    for (QWidget* field :
         std::initializer_list<QWidget*>{txtApplication, cbAlert, txtInstances, txtUsername, txtPassword, txtHost,
                                         mComment})
      WatchForChanges(field);
    connect(btnChooseHost, &QPushButton::clicked, this, [this] { ChooseProcess(); });
    Open();
    findChild<QLabel*>(QStringLiteral("lbldomuser"))->setText(Text(469, "", "\\") + Text(86));
  }

  QLineEdit* txtApplication;
  QPushButton* btnChooseHost;
  QComboBox* cbAlert;
  QLineEdit* txtInstances;
  QLineEdit* txtUsername;
  QLineEdit* txtPassword;
  QLineEdit* txtHost;

 protected:
  std::vector<CaptionEntry> Captions() const override {
    return {{"gbApplication", 373}, {"lblApplication", 373}, {"lblAlert", 519},  {"lblAlert2", 522},
            {"gbAuthentication", 272}, {"lblHint", 468},     {"lblComUser", 86, "Computername\\"},
            {"lblUsername", 86},    {"lblPassword", 85}};
  }

  void LoadFields() override {
    const auto& m = MonitorAs<TProcessMon>();
    txtHost->setText(Q(m.Host));
    txtInstances->setText(QString::number(m.Instances));
    cbAlert->setCurrentIndex(m.LessThan ? 1 : 0);
    txtApplication->setText(Q(m.Filename));
    txtUsername->setText(Q(m.Username));
    txtPassword->setText(Q(m.Password));
  }

  void StoreFields() override {
    auto& m = MonitorAs<TProcessMon>();
    m.Filename = txtApplication->text().toStdString();
    m.Host = txtHost->text().toStdString();
    m.Password = txtPassword->text().toStdString();
    m.Username = txtUsername->text().toStdString();
    m.Instances = txtInstances->text().toInt();
    m.LessThan = cbAlert->currentIndex() == 1;
  }

  std::optional<FrameProblem> CheckGeneral() override {
    if (txtApplication->text().isEmpty()) return FrameProblem{Text(170), txtApplication};
    if (auto problem = IntervalProblem()) return problem;
    // The count is stored as a number: anything else is refused here, before
    // the save starts.
    return NumberProblem(txtInstances, 0, std::numeric_limits<std::int32_t>::max(), false);
  }

 private:
  void ChooseProcess() {
    const QString host = txtHost->text();
    const QString caption = host.isEmpty() ? Text(378, "", " localhost") : Text(378, "", " ") + host;
    PickerTarget target;
    if (!host.isEmpty()) target = {host, txtUsername->text(), txtPassword->text()};
    const auto chosen = SubDialogs().ChooseProcess(this, caption, target);
    if (chosen && !chosen->isEmpty()) txtApplication->setText(*chosen);
  }
};

}  // namespace

std::unique_ptr<MonitorDialog> CreateApplicationMonitorDialog(const MonitorDialogContext& context, QWidget* parent) {
  return std::make_unique<ApplicationMonitorDialog>(context, parent);
}

}  // namespace korvane
