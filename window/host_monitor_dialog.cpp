// The host monitor dialog: a host, the kind of service to test on it, the
// port, a time-out, and the settings only some kinds use, of which an inner
// page shows those of the chosen kind.

#include <limits>

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QStackedWidget>

#include "korvane/config/monitors.h"
#include "korvane/window/monitor_dialogs.h"
#include "monitor_dialog_helpers.h"

namespace korvane {

using namespace dialog_helpers;

namespace {

constexpr MonitorDialogTraits kHostTraits{
    .typeWord = "HOST",
    .recipientEditsChangeSettings = true,
    .actionAddChangesSettings = true,
    .lastAddChoice = 5,
    .lastListedKind = 6,
    .helpTopic = "Hosts.htm",
    .bannerTitleId = 19,
    .bannerHintId = 508,
};

// The kinds in list order with their preset port and inner page (pages:
// 0 FTP, 1 POP3, 2 SMTP, 3 Other, 4 empty, 5 IMAP, 6 DNS).
struct HostKind {
  const char* name;
  const char* port;
  int page;
};
constexpr HostKind kKinds[] = {{"DNS", "53", 6},   {"FTP", "21", 0},  {"IMAP", "143", 5}, {"LDAP", "389", 4},
                               {"POP3", "110", 1}, {"SMTP", "25", 2}, {"Other", "", 3},   {"Ping", "", 4}};
constexpr int kPing = 7;
constexpr int kImap = 2;

class HostMonitorDialog : public MonitorDialogFrame {
 public:
  HostMonitorDialog(const MonitorDialogContext& context, QWidget* parent)
      : MonitorDialogFrame(kHostTraits, context, parent) {
    auto* gbHost = Named(new QGroupBox(QStringLiteral("Host"), shtGeneral), "gbHost");
    auto* form = new QFormLayout(gbHost);
    cbType = Named(new QComboBox(gbHost), "HostType");
    for (const HostKind& kind : kKinds) cbType->addItem(QString::fromLatin1(kind.name));
    txtHost = Named(new QLineEdit(gbHost), "Host");
    // The preset port "53" and ShowKind(0) below match kKinds[0], DNS, which is the combo's first
    // item.
    txtPort = Named(new QLineEdit(QStringLiteral("53"), gbHost), "Port");
    DigitsOnly(txtPort);
    lblPort = Named(new QLabel(QStringLiteral("Port"), gbHost), "lblPort");
    txtTimeOut = Named(new QLineEdit(QStringLiteral("5"), gbHost), "TimeOut");
    DigitsOnly(txtTimeOut);
    auto* timeoutRow = new QHBoxLayout;
    timeoutRow->addWidget(txtTimeOut);
    timeoutRow->addWidget(Named(new QLabel(QStringLiteral("seconds"), gbHost), "lblSeconds"));
    form->addRow(Named(new QLabel(gbHost), "lblType"), cbType);
    form->addRow(Named(new QLabel(QStringLiteral("Host"), gbHost), "lblHost"), txtHost);
    form->addRow(lblPort, txtPort);
    form->addRow(Named(new QLabel(QStringLiteral("Timeout"), gbHost), "Label9"), timeoutRow);

    // Inner pages, one per kind's settings; which page a kind shows comes from kKinds, not from
    // the combo's index.
    pgcHost = Named(new QStackedWidget(gbHost), "pgcHost");
    // Each call appends a page, so the order of the calls below fixes the page numbers kKinds
    // refers to: tsFTP 0, tsPOP3 1, tsSMTP 2, tsOther 3, tsEmpty 4, tsIMAP 5, tsDNS 6. Reordering
    // them needs kKinds changed to match.
    auto page = [this](const char* name) {
      auto* widget = Named(new QWidget, name);
      pgcHost->addWidget(widget);
      return new QFormLayout(widget);
    };
    cbPassiveFTP = Named(new QCheckBox, "FTPPassive");
    page("tsFTP")->addRow(cbPassiveFTP);
    txtPOP3Username = Named(new QLineEdit, "POP3Username");
    txtPOP3Passwort = Named(new QLineEdit, "POP3Password");
    auto* pop3 = page("tsPOP3");
    pop3->addRow(Named(new QLabel, "lblPOP3User"), txtPOP3Username);
    pop3->addRow(Named(new QLabel, "lblPOP3Password"), txtPOP3Passwort);
    // The SMTP and Other pages show nothing: their values pass through.
    txtSMTPUsername = Named(new QLineEdit, "SMTPUsername");
    txtSMTPPassword = Named(new QLineEdit, "SMTPPassword");
    cbSMTPAuthenticate = Named(new QCheckBox, "SMTPUseAuthentication");
    auto* smtp = page("tsSMTP");
    // Hidden, they still carry names of their own for screen readers.
    txtSMTPUsername->setAccessibleName(QStringLiteral("SMTP ") + Text(86));
    txtSMTPPassword->setAccessibleName(QStringLiteral("SMTP ") + Text(85));
    // The SMTP fields go onto their page but stay hidden; LoadFields and StoreFields still copy
    // them, so their stored values survive an edit.
    for (QWidget* hidden : std::initializer_list<QWidget*>{txtSMTPUsername, txtSMTPPassword, cbSMTPAuthenticate}) {
      smtp->addRow(hidden);
      hidden->hide();
    }
    cbConnection = Named(new QComboBox, "TCPConnection");
    cbConnection->addItems({QStringLiteral("TCP"), QStringLiteral("UDP")});
    cbConnection->setAccessibleName(QStringLiteral("TCP/UDP"));
    page("tsOther")->addRow(cbConnection);
    // Hidden like the SMTP fields; index 0 means TCP, matching LoadFields and StoreFields.
    cbConnection->hide();
    page("tsEmpty");
    txtIMAPUsername = Named(new QLineEdit, "IMAPUsername");
    txtIMAPPassword = Named(new QLineEdit, "IMAPPassword");
    auto* imap = page("tsIMAP");
    imap->addRow(Named(new QLabel, "lblIMAPUser"), txtIMAPUsername);
    imap->addRow(Named(new QLabel, "lblIMAPPassword"), txtIMAPPassword);
    txtDNSHost = Named(new QLineEdit, "DNSHost");
    txtDNSResult = Named(new QLineEdit, "DNSResult");
    auto* dns = page("tsDNS");
    dns->addRow(Named(new QLabel(QStringLiteral("'A' Record")), "lblDomain"), txtDNSHost);
    dns->addRow(Named(new QLabel, "lblResult"), txtDNSResult);
    // Masks the typed text of the three password fields, the hidden SMTP one included.
    for (QLineEdit* secret : {txtPOP3Passwort, txtSMTPPassword, txtIMAPPassword})
      secret->setEchoMode(QLineEdit::Password);
    form->addRow(pgcHost);
    GeneralLayout()->addWidget(gbHost);
    ShowKind(0);

    // Edits in these fields count as changed settings; the combo is left out, so picking a kind
    // alone marks nothing.
    for (QWidget* field : std::initializer_list<QWidget*>{
             txtHost, txtPort, txtTimeOut, cbPassiveFTP, txtPOP3Username, txtPOP3Passwort, txtSMTPUsername,
             txtSMTPPassword, cbConnection, txtIMAPUsername, txtIMAPPassword, txtDNSHost, txtDNSResult, mComment})
      WatchForChanges(field);
    // activated fires only on a user's pick, not on setCurrentIndex, so LoadFields selecting the
    // stored kind never resets the stored port.
    connect(cbType, &QComboBox::activated, this, [this](int index) { KindChosen(index); });
    // Called last, once every field, page and watch exists.
    Open();
  }

  // The user picked kind `index`: preset its port and show its page. A
  // change of kind alone is no change of settings.
  void KindChosen(int index) {
    // Ignores any index outside kKinds, such as -1 from an empty selection.
    if (index < 0 || index >= static_cast<int>(std::size(kKinds))) return;
    // Example: picking IMAP (index 2) sets the port to "143" and shows page 5; picking Ping (index
    // 7) empties the port and hides it.
    WithoutMarkingChanges([&] {
      txtPort->setText(QString::fromLatin1(kKinds[index].port));
      ShowKind(index);
    });
  }

  QComboBox* cbType;
  QLineEdit* txtHost;
  QLabel* lblPort;
  QLineEdit* txtPort;
  QLineEdit* txtTimeOut;
  QStackedWidget* pgcHost;
  QCheckBox* cbPassiveFTP;
  QLineEdit* txtPOP3Username;
  QLineEdit* txtPOP3Passwort;
  QLineEdit* txtSMTPUsername;
  QLineEdit* txtSMTPPassword;
  QCheckBox* cbSMTPAuthenticate;
  QComboBox* cbConnection;
  QLineEdit* txtIMAPUsername;
  QLineEdit* txtIMAPPassword;
  QLineEdit* txtDNSHost;
  QLineEdit* txtDNSResult;

 protected:
  // Each row gives a control its text by id; the POP3 and IMAP user labels share id 86 and their
  // password labels share 85, the ids the SMTP accessible names use.
  std::vector<CaptionEntry> Captions() const override {
    return {{"lblType", 339},     {"FTPPassive", 173},  {"lblPOP3User", 86}, {"lblPOP3Password", 85},
            {"lblIMAPUser", 86},  {"lblIMAPPassword", 85}, {"lblResult", 395}};
  }

  void LoadFields() override {
    const auto& m = MonitorAs<THostMon>();
    // Choosing the stored kind is no pick: the stored port stays.
    cbType->setCurrentIndex(cbType->findText(Q(m.HostType)));
    // Needed because setCurrentIndex emits no activated signal. When the stored kind is not
    // listed, findText gives -1, no item is selected, and ShowKind shows the empty page with the
    // port still visible.
    ShowKind(cbType->currentIndex());
    txtHost->setText(Q(m.Host));
    txtPort->setText(Q(m.Port));
    txtSMTPUsername->setText(Q(m.SMTPUsername));
    txtSMTPPassword->setText(Q(m.SMTPPassword));
    cbSMTPAuthenticate->setChecked(m.SMTPUseAuthentication);
    txtPOP3Username->setText(Q(m.POP3Username));
    txtPOP3Passwort->setText(Q(m.POP3Password));
    txtIMAPUsername->setText(Q(m.IMAPUsername));
    txtIMAPPassword->setText(Q(m.IMAPPassword));
    cbPassiveFTP->setChecked(m.FTPPassive);
    // The time-out number is shown as decimal text; CheckGeneral later ensures it fits back into
    // an int.
    txtTimeOut->setText(QString::number(m.TimeOut));
    txtDNSHost->setText(Q(m.DNSHost));
    txtDNSResult->setText(Q(m.DNSResult));
    // A true TCPConnection selects "TCP" (index 0), false selects "UDP".
    cbConnection->setCurrentIndex(m.TCPConnection ? 0 : 1);
  }

  void StoreFields() override {
    auto& m = MonitorAs<THostMon>();
    m.Host = txtHost->text().toStdString();
    m.Port = txtPort->text().toStdString();
    m.SMTPUsername = txtSMTPUsername->text().toStdString();
    m.SMTPPassword = txtSMTPPassword->text().toStdString();
    m.SMTPUseAuthentication = cbSMTPAuthenticate->isChecked();
    m.POP3Username = txtPOP3Username->text().toStdString();
    m.POP3Password = txtPOP3Passwort->text().toStdString();
    m.IMAPPassword = txtIMAPPassword->text().toStdString();
    m.IMAPUsername = txtIMAPUsername->text().toStdString();
    m.FTPPassive = cbPassiveFTP->isChecked();
    // toInt cannot fail here: CheckGeneral has refused an empty or out-of-range time-out.
    m.TimeOut = txtTimeOut->text().toInt();
    m.TCPConnection = cbConnection->currentIndex() == 0;
    // The kind is stored by its list name, which LoadFields finds again with findText.
    m.HostType = cbType->currentText().toStdString();
    m.DNSHost = txtDNSHost->text().toStdString();
    m.DNSResult = txtDNSResult->text().toStdString();
  }

  // Checks run in order and the first failure wins: host, port, the frame's interval, time-out,
  // then the IMAP logon.
  std::optional<FrameProblem> CheckGeneral() override {
    const int kind = cbType->currentIndex();
    if (txtHost->text().isEmpty()) return FrameProblem{Text(404), txtHost};
    // Ping needs no port, so an empty one passes only for it; LDAP, Other and the rest need one
    // even though Other presets none.
    if (txtPort->text().isEmpty() && kind != kPing) return FrameProblem{Text(405), txtPort};
    if (auto problem = IntervalProblem()) return problem;
    // The time-out is stored as a number: an empty or oversized one is
    // refused here rather than failing the save.
    if (auto problem = NumberProblem(txtTimeOut, 0, std::numeric_limits<std::int32_t>::max(), false))
      return problem;
    // The logon is used, and so checked, only for IMAP: a hidden field never
    // blocks another kind.
    if (kind == kImap) {
      if (txtIMAPUsername->text().contains(QLatin1Char('\\')))
        return FrameProblem{Text(532), txtIMAPUsername, false};
      if (txtIMAPUsername->text().isEmpty()) return FrameProblem{Text(533), txtIMAPUsername, false};
    }
    return std::nullopt;
  }

 private:
  // Drives what the chosen kind shows; both KindChosen and LoadFields call it, and the constructor
  // does so for the first kind.
  void ShowKind(int index) {
    const bool known = index >= 0 && index < static_cast<int>(std::size(kKinds));
    // The port row is hidden only for Ping; an unknown index (-1) keeps it visible.
    txtPort->setVisible(index != kPing);
    lblPort->setVisible(index != kPing);
    // An index outside kKinds falls back to page 4, the empty page that LDAP and Ping also use.
    pgcHost->setCurrentIndex(known ? kKinds[index].page : 4);
  }
};

}  // namespace

// The dialog class stays inside this file; callers get it only through this function, as a
// MonitorDialog the caller owns.
std::unique_ptr<MonitorDialog> CreateHostMonitorDialog(const MonitorDialogContext& context, QWidget* parent) {
  return std::make_unique<HostMonitorDialog>(context, parent);
}

}  // namespace korvane
