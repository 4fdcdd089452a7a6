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
#include "monitor_dialog_helpers.h"

namespace korvane {

using namespace dialog_helpers;

namespace {

// Constant traits shared by every ApplicationMonitorDialog; the constructor hands them to
// MonitorDialogFrame before any widget of its own is built.
constexpr MonitorDialogTraits kApplicationTraits{
    .typeWord = "PROCESS",
    .recipientEditsChangeSettings = true,
    .actionAddChangesSettings = true,
    .helpTopic = "Applications.htm",
    .bannerTitleId = 374,
    .bannerHintId = 511,
};

// Puts the process name, the instance rule and the target computer with its account on the general
// sheet. It moves them to and from a TProcessMon through LoadFields and StoreFields, and
// CheckGeneral refuses a missing name or a bad count.
class ApplicationMonitorDialog : public MonitorDialogFrame {
 public:
  // Every widget is built, watched and connected before Open() is called last, so each field that
  // Captions names or LoadFields writes already exists by then.
  ApplicationMonitorDialog(const MonitorDialogContext& context, QWidget* parent)
      : MonitorDialogFrame(kApplicationTraits, context, parent) {
    // The names given to the group box and the three labels are the keys used in Captions(), so a
    // rename here must be made there too.
    auto* gbApplication = Named(new QGroupBox(shtGeneral), "gbApplication");
    auto* appLayout = new QFormLayout(gbApplication);
    auto* appRow = new QHBoxLayout;
    txtApplication = Named(new QLineEdit(gbApplication), "Filename");
    btnChooseHost = Named(new QPushButton(QStringLiteral("..."), gbApplication), "btnChooseHost");
    appRow->addWidget(txtApplication);
    appRow->addWidget(btnChooseHost);
    appLayout->addRow(Named(new QLabel(gbApplication), "lblApplication"), appRow);
    auto* alertRow = new QHBoxLayout;
    // The order of the two items matters: index 1 means LessThan is true in both LoadFields and
    // StoreFields, and index 0 means it is false.
    cbAlert = Named(new QComboBox(gbApplication), "LessThan");
    cbAlert->addItems({Text(520), Text(521)});
    // A new monitor starts at 1 instance, and DigitsOnly limits typing to digits. CheckGeneral
    // still checks the range 0 to the int32 maximum.
    txtInstances = Named(new QLineEdit(QStringLiteral("1"), gbApplication), "Instances");
    DigitsOnly(txtInstances);
    alertRow->addWidget(Named(new QLabel(gbApplication), "lblAlert"));
    alertRow->addWidget(cbAlert);
    alertRow->addWidget(txtInstances);
    alertRow->addWidget(Named(new QLabel(gbApplication), "lblAlert2"));
    appLayout->addRow(alertRow);
    GeneralLayout()->addWidget(gbApplication);

    // The account group supplies the username and password edits, and AddTargetComputer supplies
    // the host edit that ChooseProcess reads.
    const Account account = AddAccountGroup(true);
    txtUsername = account.username;
    txtPassword = account.password;
    txtHost = AddTargetComputer("Host");

    // mComment comes from the frame and is watched together with this dialog's own fields, so
    // editing any of the seven can mark the settings changed.
    for (QWidget* field :
         std::initializer_list<QWidget*>{txtApplication, cbAlert, txtInstances, txtUsername, txtPassword, txtHost,
                                         mComment})
      WatchForChanges(field);
    // The lambda is bound to this dialog as context, so the connection ends when the dialog is
    // destroyed.
    connect(btnChooseHost, &QPushButton::clicked, this, [this] { ChooseProcess(); });
    Open();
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
    return {{"gbApplication", 373}, {"lblApplication", 373}, {"lblAlert", 519}, {"lblAlert2", 522}};
  }

  // LessThan true selects index 1. The count is shown with QString::number, so a stored 3 becomes
  // "3".
  void LoadFields() override {
    const auto& m = MonitorAs<TProcessMon>();
    txtHost->setText(Q(m.Host));
    txtInstances->setText(QString::number(m.Instances));
    cbAlert->setCurrentIndex(m.LessThan ? 1 : 0);
    txtApplication->setText(Q(m.Filename));
    txtUsername->setText(Q(m.Username));
    txtPassword->setText(Q(m.Password));
  }

  // toInt gives 0 for text that is not an int, for example "abc" or a value above the int32
  // maximum.
  void StoreFields() override {
    auto& m = MonitorAs<TProcessMon>();
    m.Filename = txtApplication->text().toStdString();
    m.Host = txtHost->text().toStdString();
    m.Password = txtPassword->text().toStdString();
    m.Username = txtUsername->text().toStdString();
    m.Instances = txtInstances->text().toInt();
    m.LessThan = cbAlert->currentIndex() == 1;
  }

  // The checks run in order and the first problem is returned with the widget it concerns: an
  // empty name first, then the interval, then the instance count.
  std::optional<FrameProblem> CheckGeneral() override {
    if (txtApplication->text().isEmpty()) return FrameProblem{Text(170), txtApplication};
    if (auto problem = IntervalProblem()) return problem;
    // The count is stored as a number: anything else is refused here, before
    // the save starts.
    return NumberProblem(txtInstances, 0, std::numeric_limits<std::int32_t>::max(), false);
  }

 private:
  // With no host the caption ends in " localhost" and the target stays default-constructed. With a
  // host, the host is sent together with the username and password typed here. A cancelled or
  // empty choice leaves the name unchanged.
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

// NewMonitorDialog in dialog_factory.cpp uses this for MonitorDialogKind::Application. The dialog
// is returned as a MonitorDialog owned by the caller.
std::unique_ptr<MonitorDialog> CreateApplicationMonitorDialog(const MonitorDialogContext& context, QWidget* parent) {
  return std::make_unique<ApplicationMonitorDialog>(context, parent);
}

}  // namespace korvane
