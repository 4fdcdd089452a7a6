// The drive monitor dialog: the free space of a drive letter or mount point.

#include <QFormLayout>
#include <QGroupBox>
#include <QLineEdit>
#include <QVBoxLayout>

#include <cstdint>
#include <limits>

#include "korvane/config/monitors.h"
#include "korvane/platform/disk_space.h"
#include "korvane/platform/mount_points.h"
#include "korvane/window/system_monitor_dialogs.h"
#include "monitor_dialog_helpers.h"

namespace korvane {

using namespace dialog_helpers;

namespace {

constexpr MonitorDialogTraits kDriveTraits{
    .typeWord = "DRIVE",
    .recipients = RecipientModel::ChannelListsAndAll,
    .helpTopic = "Drive.htm",
    .bannerTitleId = 16,
    .bannerHintId = 509,
};

// The drive letters that mean something here (those of the drive table),
// then the machine's mount points.
QStringList DriveChoices() {
  QStringList choices;
  for (char letter = 'A'; letter <= 'Z'; ++letter)
    if (DriveMountPoint(letter)) choices.push_back(QString(QLatin1Char(letter)) + QLatin1Char(':'));
  for (const std::string& point : ListMountPoints()) choices.push_back(Q(point));
  return choices;
}

// The free space of a drive letter or mount point ("DRIVE").
class DriveMonitorDialog : public MonitorDialogFrame {
 public:
  DriveMonitorDialog(const MonitorDialogContext& context, QWidget* parent);
  QLineEdit* txtHost;
  QComboBox* cbDrives;  // the letters of the drive table, then the mount points
  QLineEdit* txtFreeSpace;
  QComboBox* cbSizeValue;
  QLineEdit* txtUsername;
  QLineEdit* txtPassword;

 protected:
  void LoadFields() override;
  void StoreFields() override;
  std::optional<FrameProblem> CheckGeneral() override;
  std::vector<CaptionEntry> Captions() const override;
};

}  // namespace

DriveMonitorDialog::DriveMonitorDialog(const MonitorDialogContext& context, QWidget* parent)
    : MonitorDialogFrame(kDriveTraits, context, parent) {
  txtHost = AddTargetComputer("Computername");

  auto* gbDrive = Named(new QGroupBox(shtGeneral), "gbDrive");
  auto* driveForm = new QFormLayout(gbDrive);
  cbDrives = Named(new QComboBox(gbDrive), "Drive");
  cbDrives->addItems(DriveChoices());
  cbDrives->setCurrentIndex(std::max(0, cbDrives->findText(QStringLiteral("C:"))));
  cbDrives->setToolTip(Text(888));
  driveForm->addRow(NamedLabel(gbDrive, "lblDrive"), cbDrives);
  txtFreeSpace = Named(new QLineEdit(gbDrive), "FreeSpace");
  DigitsOnly(txtFreeSpace);
  cbSizeValue = Named(new QComboBox(gbDrive), "SizeValue");
  cbSizeValue->addItems({QStringLiteral("Megabytes"), QStringLiteral("Kilobytes"), QStringLiteral("Bytes")});
  auto* sizeRow = new QHBoxLayout;
  sizeRow->addWidget(txtFreeSpace);
  sizeRow->addWidget(cbSizeValue);
  driveForm->addRow(NamedLabel(gbDrive, "lblFreeSpace"), sizeRow);
  GeneralLayout()->addWidget(gbDrive);

  const Account account = AddAccountGroup(true);
  txtUsername = account.username;
  txtPassword = account.password;

  for (QWidget* field : std::initializer_list<QWidget*>{txtHost, cbDrives, txtFreeSpace, cbSizeValue, txtUsername,
                                                        txtPassword})
    WatchForChanges(field);
  Open();
}

std::vector<CaptionEntry> DriveMonitorDialog::Captions() const {
  return {{"gbDrive", 44}, {"lblDrive", 44}, {"lblFreeSpace", 355}};
}

void DriveMonitorDialog::LoadFields() {
  const auto& m = MonitorAs<TDriveMon>();
  txtHost->setText(Q(m.Computername));
  txtUsername->setText(Q(m.Username));
  txtPassword->setText(Q(m.Password));
  txtFreeSpace->setText(QString::number(m.FreeSpace));
  SelectOrKeep(cbDrives, m.Drive);
  SelectOrKeep(cbSizeValue, m.SizeValue);
}

void DriveMonitorDialog::StoreFields() {
  auto& m = MonitorAs<TDriveMon>();
  m.Drive = S(cbDrives->currentText());
  m.FreeSpace = static_cast<std::int32_t>(txtFreeSpace->text().trimmed().toLongLong());
  m.SizeValue = S(cbSizeValue->currentText());
  m.Computername = S(txtHost->text());
  m.Username = S(txtUsername->text());
  m.Password = S(txtPassword->text());
  // Cred_Host has no control: the monitor keeps the value it was loaded with.
}

std::optional<FrameProblem> DriveMonitorDialog::CheckGeneral() {
  if (txtFreeSpace->text().trimmed().isEmpty()) return FrameProblem{Text(354), txtFreeSpace};
  // FreeSpace is stored as a 32-bit number; a longer one must not fail the save.
  if (auto problem = NumberProblem(txtFreeSpace, 0, std::numeric_limits<std::int32_t>::max(), false)) return problem;
  return IntervalProblem();
}

std::unique_ptr<MonitorDialog> CreateDriveMonitorDialog(const MonitorDialogContext& context, QWidget* parent) {
  return std::make_unique<DriveMonitorDialog>(context, parent);
}

}  // namespace korvane
