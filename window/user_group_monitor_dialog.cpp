// The user and group monitor dialog: a group of a domain and its users.

#include <QFormLayout>
#include <QGroupBox>
#include <QLineEdit>
#include <QPlainTextEdit>

#include "korvane/config/monitors.h"
#include "korvane/window/system_monitor_dialogs.h"
#include "monitor_dialog_helpers.h"

namespace korvane {

using namespace dialog_helpers;

namespace {

// The frame built in the constructor takes its type word, recipient model, default-recipient
// choice and help topic from this table.
constexpr MonitorDialogTraits kUserGroupTraits{
    .typeWord = "USERGROUP",
    .recipients = RecipientModel::ChannelListsAndAll,
    .presetDefaultRecipients = false,
    .lastAddChoice = 5,
    .lastListedKind = 6,
    .helpTopic = "UserGroup.htm",
};

// Users and a group of a domain ("USERGROUP").
class UserGroupMonitorDialog : public MonitorDialogFrame {
 public:
  UserGroupMonitorDialog(const MonitorDialogContext& context, QWidget* parent);
  QComboBox* cbType;
  QLineEdit* txtDomain;
  QLineEdit* txtGroup;
  QLineEdit* txtUser;
  QPlainTextEdit* mDescription;

 protected:
  void LoadFields() override;
  void StoreFields() override;
  std::optional<FrameProblem> CheckGeneral() override;
  std::vector<CaptionEntry> Captions() const override;

 private:
  void ShowDescription();
};

}  // namespace

UserGroupMonitorDialog::UserGroupMonitorDialog(const MonitorDialogContext& context, QWidget* parent)
    : MonitorDialogFrame(kUserGroupTraits, context, parent) {
  // All general fields live in one group box on the general sheet; their object names are the keys
  // that Captions returns.
  auto* gbGeneral = Named(new QGroupBox(shtGeneral), "gbGeneral");
  auto* form = new QFormLayout(gbGeneral);
  cbType = Named(new QComboBox(gbGeneral), "MonType");
  // The type list has entries only at index 0 and 1, the two values that ShowDescription and
  // LoadFields recognise.
  cbType->addItems({Text(484), Text(485)});
  cbType->setCurrentIndex(0);
  txtDomain = Named(new QLineEdit(gbGeneral), "Domain");
  txtGroup = Named(new QLineEdit(gbGeneral), "Group");
  txtUser = Named(new QLineEdit(gbGeneral), "User");
  mDescription = Named(new QPlainTextEdit(gbGeneral), "mDescription");
  mDescription->setReadOnly(true);
  mDescription->setMaximumHeight(90);
  mDescription->setBackgroundRole(QPalette::Window);
  form->addRow(NamedLabel(gbGeneral, "lblType"), cbType);
  form->addRow(NamedLabel(gbGeneral, "lblDomain", QStringLiteral("Domain")), txtDomain);
  form->addRow(NamedLabel(gbGeneral, "lblGroup"), txtGroup);
  form->addRow(NamedLabel(gbGeneral, "lblUser"), txtUser);
  form->addRow(NamedLabel(gbGeneral, "lblDescription"), mDescription);
  GeneralLayout()->addWidget(gbGeneral);

  for (QWidget* field : {txtDomain, txtGroup, txtUser}) WatchForChanges(field);
  connect(cbType, &QComboBox::currentIndexChanged, this, [this] { ShowDescription(); });
  Open();
  // This runs again after Open because currentIndexChanged fires only on a change. If a stored
  // type of 0 meets the initial index 0, no signal fires, and without this call the description
  // would stay blank.
  ShowDescription();
}

std::vector<CaptionEntry> UserGroupMonitorDialog::Captions() const {
  return {{"gbGeneral", 70}, {"lblType", 339}, {"lblGroup", 477}, {"lblUser", 476}, {"lblDescription", 478}};
}

void UserGroupMonitorDialog::ShowDescription() {
  // The description follows the type shown, the stored one included.
  QStringList lines;
  if (cbType->currentIndex() == 0) lines = {Text(479), Text(480), Text(481)};
  else if (cbType->currentIndex() == 1) lines = {Text(482), Text(483)};
  mDescription->setPlainText(lines.join(QLatin1Char('\n')));
}

void UserGroupMonitorDialog::LoadFields() {
  const auto& m = MonitorAs<TUserGroupMon>();
  // A stored type other than 0 or 1 shows as index -1 with no entry chosen. For example, type 2
  // shows blank, and StoreFields keeps the 2.
  cbType->setCurrentIndex(m.MonType == 0 || m.MonType == 1 ? m.MonType : -1);
  txtUser->setText(Q(m.User));
  txtGroup->setText(Q(m.Group));
  txtDomain->setText(Q(m.Domain));
}

void UserGroupMonitorDialog::StoreFields() {
  auto& m = MonitorAs<TUserGroupMon>();
  m.User = S(txtUser->text());
  m.Group = S(txtGroup->text());
  m.Domain = S(txtDomain->text());
  // A stored type this list does not know stays as it was.
  if (cbType->currentIndex() >= 0) m.MonType = cbType->currentIndex();
}

std::optional<FrameProblem> UserGroupMonitorDialog::CheckGeneral() {
  // The user is checked before the group, so when both are empty the user's problem is reported.
  // The domain may be left empty. The frame's interval check runs last.
  if (txtUser->text().isEmpty()) return FrameProblem{QStringLiteral("You must specify an user"), txtUser};
  if (txtGroup->text().isEmpty()) return FrameProblem{QStringLiteral("You must specify a group"), txtGroup};
  return IntervalProblem();
}

std::unique_ptr<MonitorDialog> CreateUserGroupMonitorDialog(const MonitorDialogContext& context, QWidget* parent) {
  // The concrete class stays inside this file; callers see only the MonitorDialog interface.
  return std::make_unique<UserGroupMonitorDialog>(context, parent);
}

}  // namespace korvane
