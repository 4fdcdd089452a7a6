// The logon-account dialog.

#include "korvane/service/logon_dialog.h"

#include <QFont>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "korvane/common/paths.h"
#include "korvane/common/service_control.h"
#include "korvane/platform/codepage.h"

namespace korvane {

namespace {

// These are row indexes into kTexts, and kTextCount is the row count that sizes the table, so each
// new text needs a row there in the same position.
enum Text {
  kCaption, kTopHint, kNote1, kNote2, kLocalAccount, kUserAccount, kHint, kComUser, kDomUser, kUsername,
  kPassword, kOK, kCancel, kStopFirst, kNoUser, kNoPassword, kTextCount
};

// clang-format off
// Design, English, German.
constexpr const char* kTexts[kTextCount][3] = {
  {"Service Logon Information", "Service Logon Informations", "Dienst Anmelde Informationen"},
  {"The following logon information is used by the Korvane Monitoring Service ",
   "This user account will be used by the Korvane Monitoring service",
   "Diese Anmelde Informationen werden vom Korvane Monitoring Dienst verwendet"},
  {"Note: Please specify an user account under which the Korvane Monitoring Engine",
   "Specify a user account to be used by the Monitoring Service for logging onto other servers.",
   "Bitte geben Sie ein Benutzerkonto an, unter dem der Korvane Monitoring Dienst"},
  {"should run. You should use an user account with administrative credentials.",
   "This user account should have domain administrative privileges.",
   "laufen soll. Sie sollten ein Benutzerkonto mit administrativen Berechtigungen verwenden."},
  {"Use the local machine account", "Use the local system account", "Lokales Benutzerkonto verwenden"},
  {"Use the following user account", "Use the following account", "Folgendes Benutzerkonto verwenden"},
  {"Use one of the following formats for 'username':", "Use one of the following formats for username:",
   "Benutzernamen im folgenden Format angeben:"},
  {"computername\\username", "Domain\\Username", "Domäne\\Benutzer"},
  {"domain\\username", "Computername\\Username", "Computernamen\\Benutzer"},
  {"User name", "Username", "Benutzer"},
  {"Password", "Password", "Passwort"},
  {"&OK", "&OK", "&OK"},
  {"&Cancel", "&Cancel", "&Abbrechen"},
  // The messages: the design form has none of its own, so English stands in.
  {"Please stop the Monitoring Service first", "Please stop the Monitoring Service first",
   "Bitte stoppen Sie zuerst den Monitoring Dienst"},
  {"Please enter an unsername", "Please enter an unsername", "Bitte geben Sie einen Benutzernamen ein"},
  {"Please enter a password", "Please enter a password", "Bitte geben Sie eine Passwort ein"},
};
// clang-format on

QString T(LogonLanguage language, Text id) { return QString::fromUtf8(kTexts[id][static_cast<int>(language)]); }

// Sets the Qt object name and hands the widget back, so each widget is made, named and stored in
// one expression; the names let code find the widgets with findChild.
template <typename W>
W* Named(W* widget, const char* name) {
  widget->setObjectName(QString::fromLatin1(name));
  return widget;
}

}  // namespace

// The value is upper-cased first, so german, German and GERMAN all give German. A value that
// exists but is not a string falls back to the design texts, as a missing one does.
LogonLanguage LogonLanguageFromSettings() {
  try {
    const auto value = Registry()->ReadValue(RegRoot::LocalMachine, kKorvaneKey, "Language");
    if (!value || !value->IsString()) return LogonLanguage::Design;
    return QString::fromStdString(value->text).toUpper() == QLatin1String("GERMAN") ? LogonLanguage::German
                                                                                    : LogonLanguage::English;
  } catch (const std::exception&) {
    return LogonLanguage::Design;  // an unreadable store: the dialog still opens
  }
}

// Every widget is created with the dialog as parent, so Qt deletes it with the dialog. Without a
// showError, the dialog shows a critical message box over itself.
LogonDialog::LogonDialog(ServiceInstallTarget target, LogonLanguage language,
                         std::function<void(const QString&)> showError, QWidget* parent)
    : QDialog(parent), target_(std::move(target)), language_(language), showError_(std::move(showError)) {
  if (!showError_)
    showError_ = [this](const QString& text) { QMessageBox::critical(this, QStringLiteral("Korvane"), text); };
  setObjectName(QStringLiteral("frmMain"));
  setWindowTitle(QStringLiteral("Korvane"));
  lblCaption_ = Named(new QLabel(this), "lblCaption");
  QFont bold = lblCaption_->font();
  bold.setBold(true);
  lblCaption_->setFont(bold);
  lblTopHint_ = Named(new QLabel(this), "lblTopHint");
  lblNote1_ = Named(new QLabel(this), "lblNote1");
  lblNote2_ = Named(new QLabel(this), "lblNote2");
  rbLocalAccount_ = Named(new QRadioButton(this), "rbLocalAccount");
  rbUserAccount_ = Named(new QRadioButton(this), "rbUserAccount");
  // The user-account choice starts checked, so Apply checks name and password unless the user
  // picks the local account.
  rbUserAccount_->setChecked(true);
  lblHint_ = Named(new QLabel(this), "lblHint");
  lblComUser_ = Named(new QLabel(this), "lblComUser");
  lbldomuser_ = Named(new QLabel(this), "lbldomuser");
  lblUsername_ = Named(new QLabel(this), "lblUsername");
  txtUsername_ = Named(new QLineEdit(this), "txtUsername");
  lblPassword_ = Named(new QLabel(this), "lblPassword");
  txtPassword_ = Named(new QLineEdit(this), "txtPassword");
  txtPassword_->setEchoMode(QLineEdit::Password);
  btnOK_ = Named(new QPushButton(this), "btnOK");
  // As the default button, OK is pressed by Enter and runs Apply.
  btnOK_->setDefault(true);
  btnCancel_ = Named(new QPushButton(this), "btnCancel");

  // The vertical layout is installed on the dialog, and the grid and button rows added to it
  // become its children.
  auto* layout = new QVBoxLayout(this);
  for (QWidget* w : std::initializer_list<QWidget*>{lblCaption_, lblTopHint_, lblNote1_, lblNote2_, rbLocalAccount_,
                                                     rbUserAccount_, lblHint_, lblComUser_, lbldomuser_})
    layout->addWidget(w);
  auto* grid = new QGridLayout;
  grid->addWidget(lblUsername_, 0, 0);
  grid->addWidget(txtUsername_, 0, 1);
  grid->addWidget(lblPassword_, 1, 0);
  grid->addWidget(txtPassword_, 1, 1);
  layout->addLayout(grid);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(btnOK_);
  buttons->addWidget(btnCancel_);
  layout->addLayout(buttons);
  // SetTexts dereferences every widget pointer, so it must run after all of them are created.
  SetTexts(language);

  // OK does not close the dialog by itself: Apply calls accept only when the account was set, and
  // leaves the dialog open after each error.
  connect(btnOK_, &QPushButton::clicked, this, &LogonDialog::Apply);
  connect(btnCancel_, &QPushButton::clicked, this, &QDialog::reject);
}

void LogonDialog::SetTexts(LogonLanguage language) {
  lblCaption_->setText(T(language, kCaption));
  lblTopHint_->setText(T(language, kTopHint));
  lblNote1_->setText(T(language, kNote1));
  lblNote2_->setText(T(language, kNote2));
  rbLocalAccount_->setText(T(language, kLocalAccount));
  rbUserAccount_->setText(T(language, kUserAccount));
  lblHint_->setText(T(language, kHint));
  lblComUser_->setText(T(language, kComUser));
  lbldomuser_->setText(T(language, kDomUser));
  lblUsername_->setText(T(language, kUsername));
  lblPassword_->setText(T(language, kPassword));
  btnOK_->setText(T(language, kOK));
  btnCancel_->setText(T(language, kCancel));
}

void LogonDialog::Apply() {
  // The service status is looked up by the key found for the display name, while the account below
  // is set on KvMon by name.
  const std::string key = ServiceNameFromDisplayName("", "Korvane Monitoring");
  // Any status other than stopped refuses the change, not only running.
  if (GetServiceStatus("", key) != kServiceStopped) {
    showError_(T(language_, kStopFirst));
    return;
  }
  const bool user = rbUserAccount_->isChecked();
  // The name and password checks apply only to the user account; each failure shows its message
  // and puts focus on the field to fill.
  if (user && txtUsername_->text().isEmpty()) {
    showError_(T(language_, kNoUser));
    txtUsername_->setFocus();
    return;
  }
  if (user && txtPassword_->text().isEmpty()) {
    showError_(T(language_, kNoPassword));
    txtPassword_->setFocus();
    return;
  }
  // The local choice sends the account name LocalSystem. The password is only checked for being
  // non-empty and is not passed on.
  const std::string account = user ? txtUsername_->text().toStdString() : std::string("LocalSystem");
  // SetServiceAccount returns an error text on failure and nothing on success, and success is the
  // only path to accept.
  if (const auto error = SetServiceAccount("KvMon", account, target_)) {
    showError_(QString::fromStdString(*error));
    if (user) txtUsername_->setFocus();
    return;
  }
  accept();
}

}  // namespace korvane
