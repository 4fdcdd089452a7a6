/*
 * Builds the options dialog's seven tab pages and shows the main configuration and the SMS gateway
 * settings in them. It writes both back on OK or Apply. The constructor builds the pages, applies
 * the translated captions and lists the serial ports. Then it calls LoadSettings,
 * UpdateEnabledControls and ConnectChangeHandlers in that order, so loading the values does not
 * enable Apply. OK and Apply run CheckInput first; SaveSettings then writes each file in its own
 * try block, so a failure in one does not stop the other. The command buttons send test messages,
 * reset the database and show the log or summary, each wrapped by Guarded.
 */
#include "korvane/window/options_dialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QSaveFile>
#include <QFile>
#include <QSpinBox>
#include <QTabWidget>
#include <QUrl>
#include <QVBoxLayout>
#include <climits>
#include <stdexcept>
#include <vector>

#include "korvane/common/desktop.h"
#include "korvane/common/email_address.h"
#include "korvane/common/file_utils.h"
#include "korvane/common/mail.h"
#include "korvane/common/paths.h"
#include "korvane/common/service_control.h"
#include "korvane/common/sms_gateway.h"
#include "korvane/common/sms_request.h"
#include "korvane/common/text_log.h"
#include "korvane/config/app_log.h"
#include "korvane/config/configuration.h"
#include "korvane/config/default_recipients.h"
#include "korvane/config/sms_config.h"
#include "korvane/window/captions.h"
#include "korvane/window/command_guard.h"
#include "korvane/window/dialog_factory.h"
#include "korvane/window/ui_services.h"
#include "widget_helpers.h"

namespace korvane {

using widgets::Button;
using widgets::Edit;
using widgets::FromStd;
using widgets::Label;
using widgets::Named;
using widgets::ToStd;

namespace {

// clang-format off
constexpr CaptionEntry kCaptions[] = {
    {"GBApplication", 271, " ", " "},
    {"rbAutostart", 78},        {"rbManually", 79},
    {"GBNotification", 81, " ", " "},
    {"cbAlwaysNotify", 82},     {"lblAlwaysNotify", 83},
    {"cbTray", 80},
    {"lblSMTPUsername", 86},    {"lblSMTPPWD", 85},
    {"cbAuthentication", 87},   {"btnTestEMail", 107},
    {"GBMsgSettings", 88, " ", " "},
    {"lblSMTPSenderAddress", 89}, {"lblSMTPSubject", 93},
    {"cbHighPriority", 95},     {"cbSendHTMLAlert", 94},
    {"lblDefaultRecipient", 505},
    {"gbDevice", 102, " GSM ", " "},
    {"lblSMSDefaultRecipient", 505}, {"lblSMSLogFile", 114},
    {"lblSMSSender", 545},      {"btnTestSMS", 107},
    {"gbNetSend", 88},          {"lblNetSendDefault", 505},
    {"GBLogGeneral", 114, " ", " "},
    {"cbLog", 113},             {"lblMaxSize", 115},
    {"cbOverwriteLog", 118},    {"cbBackupLog", 441},
    {"lblLogRefresh", 444},     {"lblSeconds", 172},
    {"btnShowLog", 116},        {"btnClearLog", 117},
    {"cbDbLog", 543},           {"btnResetDB", 542},
    {"GBProxyAuth", 119, " ", " "},
    {"lblProxyUsername", 86},   {"lblProxyPassword", 85},
    {"btnDetectProxy", 249},
    {"cbGenerateSummary", 121}, {"lblHTMLFile", 124},
    {"btnShowSummary", 125},    {"lblGenerate", 122},
    {"lblMinutes", 148},
    {"GBLogon", 248, " ", " "},
    {"lblLogonUsername", 86},   {"lblLogonPassword", 85},
    {"btnApply", 2},            {"btnCancel", 1},
    {"btnHelp", 287},
};
// clang-format on

const char* const kBaudRates[] = {"110",   "300",   "600",   "1200",  "2400",   "4800",   "9600",  "14400",
                                  "19200", "38400", "56000", "57600", "115200", "128000", "256000"};
// Matches cbDataFormat by index: item 0 "Default" is stored as "0", item 1 as "8,n,1" and item 2
// as "7,e,1". LoadSettings and SaveSettings convert between the stored text and the index through
// this table.
const char* const kDataFormats[] = {"0", "8,n,1", "7,e,1"};

// Column 1 takes the spare width, so the edits in the second column grow with the dialog while the
// labels keep their size.
QGridLayout* GridOf(QWidget* page) {
  auto* grid = new QGridLayout(page);
  grid->setColumnStretch(1, 1);
  return grid;
}

QGroupBox* Group(const char* name, const QString& title, QWidget* parent) {
  auto* box = Named<QGroupBox>(name, parent, title);
  return box;
}

// A port number of the edits that take digits only (after their blanks and
// "+" signs are dropped): empty when the text holds no digit, -1 when it is
// no port (too large).
std::optional<int> PortNumber(const QString& text) {
  // Keeps every digit and drops everything else. The validators let only blanks and "+" through
  // besides digits, but setText bypasses them. For example, "80 80" becomes "8080".
  QString digits;
  for (QChar c : text)
    if (c.isDigit()) digits += c;
  if (digits.isEmpty()) return std::nullopt;
  bool ok = false;
  const int value = digits.toInt(&ok);
  // toInt fails once the digits exceed the int range, so a very long number gives -1, just as
  // 70000 does.
  if (!ok || value > 65535) return -1;
  return value;
}

}  // namespace

OptionsDialog::OptionsDialog(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("TfrmOptions"));
  setWindowTitle(QStringLiteral("Options"));

  lblTabInfo = Label("lblTabInfo", QString(), this);
  QFont bold = lblTabInfo->font();
  bold.setBold(true);
  // The banner text at the top is bold and 1.3 times the default point size.
  bold.setPointSizeF(bold.pointSizeF() * 1.3);
  lblTabInfo->setFont(bold);
  auto* imageLogo = Label("ImageLogo", QString(), this);
  imageLogo->setText(QStringLiteral("Korvane"));

  PageControl = Named<QTabWidget>("PageControl", this);
  // Every tab stays in sight: the dialog is at least as wide as the whole
  // tab bar in either language, so no page hides behind scroll arrows.
  PageControl->setUsesScrollButtons(false);
  PageControl->setElideMode(Qt::ElideNone);
  BuildGeneralPage();
  BuildEmailPage();
  BuildSmsPage();
  BuildNetSendPage();
  BuildLogPage();
  BuildProxyPage();
  // The pages are added in this order. HelpTopic, setTabVisible(Proxy) and setCurrentIndex(Email)
  // use the enum values as tab indexes, so this order must match those values.
  BuildSummaryPage();

  btnOK = Button("btnOK", QStringLiteral("&OK"), this);
  btnOK->setDefault(true);
  btnCancel = Button("btnCancel", QStringLiteral("Cancel"), this);
  btnApply = Button("btnApply", QStringLiteral("Apply"), this);
  btnHelp = Button("btnHelp", QStringLiteral("Help"), this);

  auto* top = new QHBoxLayout;
  top->addWidget(imageLogo);
  top->addWidget(lblTabInfo, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  for (QPushButton* b : {btnOK, btnCancel, btnApply, btnHelp}) buttons->addWidget(b);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addWidget(PageControl, 1);
  layout->addLayout(buttons);

  ApplyCaptions(this, kCaptions);
  const int tabTexts[] = {70, 71, 72, 546};
  // Only the first four tabs get translated titles (ids 70, 71, 72, 546); the Log, Proxy and
  // Summary tabs keep their English titles.
  for (int i = 0; i < 4; ++i) PageControl->setTabText(i, Text(tabTexts[i]));
  // The Proxy page is hidden, but its fields are still loaded and saved. The page's text survives
  // every save unchanged.
  PageControl->setTabVisible(Proxy, false);
  PageControl->setCurrentIndex(General);
  // The currentChanged handler is connected only at the end, so the banner is set here by hand for
  // the first tab.
  UpdateTabInfo(PageControl->tabText(General));

  // The machine's serial ports; a stored port that is not among them (an
  // unplugged USB modem) is added by LoadSettings.
  std::vector<std::string> ports;
  GetComPorts(ports);
  for (const auto& port : ports) cbComPort->addItem(FromStd(port));
  // The first port is only a starting choice; LoadSettings then selects the stored port, adding it
  // if the machine lacks it.
  if (cbComPort->count() > 0) cbComPort->setCurrentIndex(0);

  // Loading comes before the change handlers are connected. Otherwise every setText and setChecked
  // in LoadSettings would enable Apply.
  LoadSettings();
  // Called directly once, because the toggled connections that keep the enabled states current do
  // not exist yet.
  UpdateEnabledControls();
  ConnectChangeHandlers();
  // Apply starts disabled. Any edit enables it, and only a SaveSettings that succeeds disables it
  // again.
  btnApply->setEnabled(false);

  // OK saves and closes, pressed with the mouse or from the keyboard; a
  // failed check or save leaves the dialog open with nothing typed lost.
  auto checked = [this] {
    QWidget* field = nullptr;
    // An empty message means the input passed. Otherwise field points at the control to focus, or
    // stays null.
    const QString problem = CheckInput(&field);
    if (problem.isEmpty()) return true;
    Ui().ShowError(this, problem);
    if (field) field->setFocus(Qt::OtherFocusReason);
    return false;
  };
  connect(btnOK, &QPushButton::clicked, this, Guarded(this, [this, checked] {
            if (checked() && SaveSettings()) accept();
          }));
  // Apply saves without closing. A failed check skips the save, and Apply stays enabled.
  connect(btnApply, &QPushButton::clicked, this, Guarded(this, [this, checked] {
            if (checked()) SaveSettings();
          }));
  // Cancel closes without checking or saving, so every change since the last Apply is lost.
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(btnHelp, &QPushButton::clicked, this, Guarded(this, [this] { ShowHelpOfPage(); }));
  // Keeps the banner in step with the selected tab, whether the user clicks a tab or the code
  // selects one.
  connect(PageControl, &QTabWidget::currentChanged, this,
          [this](int index) { UpdateTabInfo(PageControl->tabText(index)); });
}

// ------------------------------------------------------------------- pages

void OptionsDialog::BuildGeneralPage() {
  // The page is created without a parent; addTab gives it to the tab widget, which then owns it.
  auto* page = Named<QWidget>("TabGeneral", nullptr);
  auto* grid = new QVBoxLayout(page);
  auto* gbApp = Group("GBApplication", QStringLiteral(" Application "), page);
  auto* appLayout = new QVBoxLayout(gbApp);
  rbAutostart = Named<QRadioButton>("rbAutostart", gbApp, QStringLiteral("Start with Windows and activated monitoring"));
  rbManually = Named<QRadioButton>("rbManually", gbApp, QStringLiteral("Start manually"));
  appLayout->addWidget(rbAutostart);
  appLayout->addWidget(rbManually);
  grid->addWidget(gbApp);

  auto* gbNotify = Group("GBNotification", QStringLiteral(" Alert Notification "), page);
  auto* notifyLayout = new QGridLayout(gbNotify);
  cbAlwaysNotify = Named<QCheckBox>("cbAlwaysNotify", gbNotify, QStringLiteral("Always send notification"));
  lblAlwaysNotify =
      Label("lblAlwaysNotify", QStringLiteral("Number of maximal alert notifications per monitoring"), gbNotify);
  txtMaxAlerts = Named<QSpinBox>("txtMaxAlerts", gbNotify);
  // Zero is allowed. The number matters only while "Always send notification" is unchecked, since
  // UpdateEnabledControls disables it otherwise.
  txtMaxAlerts->setRange(0, INT_MAX);
  notifyLayout->addWidget(cbAlwaysNotify, 0, 0, 1, 2);
  notifyLayout->addWidget(lblAlwaysNotify, 1, 0);
  notifyLayout->addWidget(txtMaxAlerts, 1, 1);
  // The notification group and the tray box (below) are hidden. Their values are still loaded,
  // saved and kept as they were stored.
  gbNotify->setVisible(false);
  grid->addWidget(gbNotify);

  cbTray = Named<QCheckBox>("cbTray", page, QStringLiteral("Minimize Configurator to Tray"));
  cbTray->setVisible(false);
  grid->addWidget(cbTray);
  grid->addStretch(1);
  PageControl->addTab(page, QStringLiteral("General"));
}

void OptionsDialog::BuildEmailPage() {
  auto* page = Named<QWidget>("TabEmail", nullptr);
  auto* layout = new QVBoxLayout(page);
  auto* gbServer = Group("gbSMTPServer", QStringLiteral(" SMTP Server "), page);
  auto* grid = GridOf(gbServer);
  txtSMTPHost = Edit("txtSMTPHost", gbServer);
  txtSMTPHost->setPlaceholderText(QStringLiteral("mail.example.com"));
  txtSMTPUsername = Edit("txtSMTPUsername", gbServer);
  txtSMTPPWD = Edit("txtSMTPPWD", gbServer);
  txtSMTPPWD->setEchoMode(QLineEdit::Password);
  txtSMTPPort = Edit("txtSMTPPort", gbServer);
  // The validator allows only digits, or an empty edit. It cannot limit the range, so CheckInput
  // rejects 0 or anything above 65535.
  txtSMTPPort->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), txtSMTPPort));
  cbAuthentication = Named<QCheckBox>("cbAuthentication", gbServer, QStringLiteral("Use Authentication"));
  auto* btnTestEMail = Button("btnTestEMail", QStringLiteral("&Send test E-Mail"), gbServer);
  grid->addWidget(Label("lblSMTPHost", QStringLiteral("SMTP Server"), gbServer), 0, 0);
  grid->addWidget(txtSMTPHost, 0, 1);
  grid->addWidget(Label("lblSMTPPort", QStringLiteral("Port"), gbServer), 0, 2);
  grid->addWidget(txtSMTPPort, 0, 3);
  grid->addWidget(cbAuthentication, 1, 0, 1, 2);
  grid->addWidget(Label("lblSMTPUsername", QStringLiteral("Username"), gbServer), 2, 0);
  grid->addWidget(txtSMTPUsername, 2, 1);
  grid->addWidget(Label("lblSMTPPWD", QStringLiteral("Password"), gbServer), 3, 0);
  grid->addWidget(txtSMTPPWD, 3, 1);
  grid->addWidget(btnTestEMail, 3, 2, 1, 2);
  layout->addWidget(gbServer);

  auto* gbMsg = Group("GBMsgSettings", QStringLiteral(" Message settings "), page);
  auto* msgGrid = GridOf(gbMsg);
  txtSMTPSenderAddress = Edit("txtSMTPSenderAddress", gbMsg);
  txtSMTPSubject = Edit("txtSMTPSubject", gbMsg);
  cbHighPriority = Named<QCheckBox>("cbHighPriority", gbMsg, QStringLiteral("Send with high priority"));
  cbSendHTMLAlert = Named<QCheckBox>("cbSendHTMLAlert", gbMsg, QStringLiteral("Send alert messages as HTML"));
  // Hidden, yet SendTestMail still passes its checked state, so a stored HTML setting still shapes
  // the test mail.
  cbSendHTMLAlert->setVisible(false);
  txtDefaultRecipient = Edit("txtDefaultRecipient", gbMsg);
  msgGrid->addWidget(Label("lblSMTPSenderAddress", QStringLiteral("Sender address"), gbMsg), 0, 0);
  msgGrid->addWidget(txtSMTPSenderAddress, 0, 1);
  msgGrid->addWidget(Label("lblSMTPSubject", QStringLiteral("Subject"), gbMsg), 1, 0);
  msgGrid->addWidget(txtSMTPSubject, 1, 1);
  msgGrid->addWidget(Label("lblDefaultRecipient", QStringLiteral("Default recipient"), gbMsg), 2, 0);
  msgGrid->addWidget(txtDefaultRecipient, 2, 1);
  msgGrid->addWidget(cbHighPriority, 3, 0, 1, 2);
  msgGrid->addWidget(cbSendHTMLAlert, 4, 0, 1, 2);
  layout->addWidget(gbMsg);
  layout->addStretch(1);
  connect(btnTestEMail, &QPushButton::clicked, this, Guarded(this, [this] { SendTestMail(); }));
  PageControl->addTab(page, QStringLiteral("E-Mail Notification"));
}

void OptionsDialog::BuildSmsPage() {
  auto* page = Named<QWidget>("TabSMSDevice", nullptr);
  auto* layout = new QVBoxLayout(page);
  auto* gbDevice = Group("gbDevice", QStringLiteral("SMS Notification"), page);
  auto* grid = GridOf(gbDevice);
  cbComPort = Named<QComboBox>("cbComPort", gbDevice);
  cbBaudRate = Named<QComboBox>("cbBaudRate", gbDevice);
  for (const char* rate : kBaudRates) cbBaudRate->addItem(QString::fromLatin1(rate));
  // 19200 is only the starting choice. LoadSettings replaces it with the stored rate, and a stored
  // rate missing from kBaudRates leaves no rate selected.
  cbBaudRate->setCurrentText(QStringLiteral("19200"));
  txtSMSDefaultRecipient = Edit("txtSMSDefaultRecipient", gbDevice);
  cbPin = Named<QCheckBox>("cbPin", gbDevice, QStringLiteral("PIN"));
  txtPIN = Edit("txtPIN", gbDevice);
  txtPIN->setEchoMode(QLineEdit::Password);
  cbDataFormat = Named<QComboBox>("cbDataFormat", gbDevice);
  // The item order must match kDataFormats, since the format is stored and restored by index.
  cbDataFormat->addItems({QStringLiteral("Default"), QStringLiteral("8,n,1"), QStringLiteral("7,e,1")});
  txtSMSLogFile = Edit("txtSMSLogFile", gbDevice);
  // The Flash SMS box and the sender edit are local: they are never loaded or saved, and are
  // hidden below.
  auto* cbFlashSMS = Named<QCheckBox>("cbFlashSMS", gbDevice, QStringLiteral("Flash SMS"));
  auto* txtSMSSender = Edit("txtSMSSender", gbDevice);
  auto* lblSMSSender = Label("lblSMSSender", QStringLiteral("Sender"), gbDevice);
  auto* lblSMSLogFile = Label("lblSMSLogFile", QStringLiteral("Log"), gbDevice);
  auto* btnTestSMS = Button("btnTestSMS", QStringLiteral("&Send test SMS"), gbDevice);
  grid->addWidget(Label("lblComPort", QStringLiteral("Port"), gbDevice), 0, 0);
  grid->addWidget(cbComPort, 0, 1);
  grid->addWidget(Label("lblBaudRate", QStringLiteral("Baud"), gbDevice), 1, 0);
  grid->addWidget(cbBaudRate, 1, 1);
  grid->addWidget(Label("lblSMSDefaultRecipient", QStringLiteral("Default recipient"), gbDevice), 2, 0);
  grid->addWidget(txtSMSDefaultRecipient, 2, 1);
  grid->addWidget(cbPin, 3, 0);
  grid->addWidget(txtPIN, 3, 1);
  grid->addWidget(cbDataFormat, 4, 1);
  cbDataFormat->setAccessibleName(QStringLiteral("Data format"));
  grid->addWidget(lblSMSLogFile, 5, 0);
  grid->addWidget(txtSMSLogFile, 5, 1);
  grid->addWidget(cbFlashSMS, 6, 0);
  grid->addWidget(lblSMSSender, 7, 0);
  grid->addWidget(txtSMSSender, 7, 1);
  grid->addWidget(btnTestSMS, 8, 1, Qt::AlignRight);
  // Hidden, but cbPin, txtPIN and cbDataFormat are still loaded and saved. The log file edit is
  // loaded, but SaveSettings writes its own path instead.
  for (QWidget* hidden : std::initializer_list<QWidget*>{cbPin, txtPIN, cbDataFormat, txtSMSLogFile, lblSMSLogFile,
                                                         cbFlashSMS, txtSMSSender, lblSMSSender})
    hidden->setVisible(false);
  layout->addWidget(gbDevice);
  layout->addStretch(1);
  connect(btnTestSMS, &QPushButton::clicked, this, Guarded(this, [this] { SendTestSms(); }));
  PageControl->addTab(page, QStringLiteral("SMS Notification"));
}

void OptionsDialog::BuildNetSendPage() {
  auto* page = Named<QWidget>("TabNetSend", nullptr);
  auto* layout = new QVBoxLayout(page);
  auto* gbNetSend = Group("gbNetSend", QStringLiteral("Message settings"), page);
  auto* grid = GridOf(gbNetSend);
  txtNetSendDefault = Edit("txtNetSendDefault", gbNetSend);
  grid->addWidget(Label("lblNetSendDefault", QStringLiteral("Default recipient"), gbNetSend), 0, 0);
  grid->addWidget(txtNetSendDefault, 0, 1);
  layout->addWidget(gbNetSend);
  layout->addStretch(1);
  PageControl->addTab(page, QStringLiteral("Network Notification"));
}

void OptionsDialog::BuildLogPage() {
  auto* page = Named<QWidget>("TabLog", nullptr);
  auto* layout = new QVBoxLayout(page);
  auto* gbLog = Group("GBLogGeneral", QStringLiteral(" Log "), page);
  auto* grid = GridOf(gbLog);
  cbLog = Named<QCheckBox>("cbLog", gbLog, QStringLiteral("Enable Log"));
  lblMaxSize = Label("lblMaxSize", QStringLiteral("Maximum size"), gbLog);
  txtLogfileSize = Named<QSpinBox>("txtLogfileSize", gbLog);
  // Limits the log size to between 1 KB and 1024 KB. A stored value outside that range is clamped
  // by setValue when loaded and saved clamped.
  txtLogfileSize->setRange(1, 1024);
  lblKB = Label("lblKB", QStringLiteral("KB"), gbLog);
  cbOverwriteLog =
      Named<QRadioButton>("cbOverwriteLog", gbLog, QStringLiteral("Overwrite logfile when maximum size is reached"));
  cbBackupLog =
      Named<QRadioButton>("cbBackupLog", gbLog, QStringLiteral("Backup log file when maximum size is reached"));
  txtLogRefresh = Named<QSpinBox>("txtLogRefresh", gbLog);
  // The refresh interval is limited to 5 to 60 seconds. It stays hidden below, but it is loaded
  // and saved like the visible fields.
  txtLogRefresh->setRange(5, 60);
  auto* lblLogRefresh = Label("lblLogRefresh", QStringLiteral("Refresh"), gbLog);
  auto* lblSeconds = Label("lblSeconds", QStringLiteral("seconds"), gbLog);
  btnShowLog = Button("btnShowLog", QStringLiteral("Show Log"), gbLog);
  btnClearLog = Button("btnClearLog", QStringLiteral("Clear Log"), gbLog);
  grid->addWidget(cbLog, 0, 0, 1, 3);
  grid->addWidget(lblMaxSize, 1, 0);
  grid->addWidget(txtLogfileSize, 1, 1);
  grid->addWidget(lblKB, 1, 2);
  grid->addWidget(cbOverwriteLog, 2, 0, 1, 3);
  grid->addWidget(cbBackupLog, 3, 0, 1, 3);
  grid->addWidget(lblLogRefresh, 4, 0);
  grid->addWidget(txtLogRefresh, 4, 1);
  grid->addWidget(lblSeconds, 4, 2);
  grid->addWidget(btnShowLog, 5, 0);
  grid->addWidget(btnClearLog, 5, 1);
  // These are hidden, so the Show and Clear buttons cannot be clicked, though
  // UpdateEnabledControls still changes their enabled state.
  for (QWidget* hidden : std::initializer_list<QWidget*>{txtLogRefresh, lblLogRefresh, lblSeconds, btnShowLog,
                                                         btnClearLog})
    hidden->setVisible(false);
  layout->addWidget(gbLog);

  auto* gbDatabase = Group("gbDatabase", QStringLiteral(" Database settings "), page);
  auto* dbLayout = new QVBoxLayout(gbDatabase);
  cbDbLog = Named<QCheckBox>("cbDbLog", gbDatabase, QStringLiteral("Enable logging to database for generating reports"));
  auto* btnResetDB = Button("btnResetDB", QStringLiteral("Reset Database"), gbDatabase);
  dbLayout->addWidget(cbDbLog);
  dbLayout->addWidget(btnResetDB, 0, Qt::AlignLeft);
  layout->addWidget(gbDatabase);
  layout->addStretch(1);
  connect(btnResetDB, &QPushButton::clicked, this, Guarded(this, [this] { ResetDatabase(); }));
  connect(btnShowLog, &QPushButton::clicked, this, Guarded(this, [this] { ShowLog(); }));
  connect(btnClearLog, &QPushButton::clicked, this, Guarded(this, [this] { ClearLog(); }));
  PageControl->addTab(page, QStringLiteral("Logging"));
}

void OptionsDialog::BuildProxyPage() {
  auto* page = Named<QWidget>("TabProxy", nullptr);
  auto* layout = new QVBoxLayout(page);
  auto* gbProxy = Group("GBProxyServer", QStringLiteral(" Proxy Server "), page);
  auto* grid = GridOf(gbProxy);
  // One validator, owned by the dialog, serves both port edits. It accepts digits, blanks and "+";
  // PortNumber drops everything but the digits when saving.
  auto* portValidator = new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9 +]*")), this);
  txtProxyServer = Edit("txtProxyServer", gbProxy);
  txtProxyPort = Edit("txtProxyPort", gbProxy);
  txtProxyPort->setValidator(portValidator);
  txtSOCKSProxy = Edit("txtSOCKSProxy", gbProxy);
  txtSOCKSPort = Edit("txtSOCKSPort", gbProxy);
  txtSOCKSPort->setValidator(portValidator);
  grid->addWidget(Label("lblProxyServer", QStringLiteral("HTTP"), gbProxy), 0, 0);
  grid->addWidget(txtProxyServer, 0, 1);
  grid->addWidget(txtProxyPort, 0, 2);
  grid->addWidget(Label("lblSOCKSProxy", QStringLiteral("SOCKS"), gbProxy), 1, 0);
  grid->addWidget(txtSOCKSProxy, 1, 1);
  grid->addWidget(txtSOCKSPort, 1, 2);
  layout->addWidget(gbProxy);
  auto* gbAuth = Group("GBProxyAuth", QStringLiteral(" Authentication "), page);
  auto* authGrid = GridOf(gbAuth);
  txtProxyUsername = Edit("txtProxyUsername", gbAuth);
  txtProxyPassword = Edit("txtProxyPassword", gbAuth);
  txtProxyPassword->setEchoMode(QLineEdit::Password);
  authGrid->addWidget(Label("lblProxyUsername", QStringLiteral("Username"), gbAuth), 0, 0);
  authGrid->addWidget(txtProxyUsername, 0, 1);
  authGrid->addWidget(Label("lblProxyPassword", QStringLiteral("Password"), gbAuth), 1, 0);
  authGrid->addWidget(txtProxyPassword, 1, 1);
  layout->addWidget(gbAuth);
  auto* btnDetectProxy = Button("btnDetectProxy", QStringLiteral("Detect"), page);
  // Detect is hidden, so DetectProxy is connected but cannot be clicked.
  btnDetectProxy->setVisible(false);
  layout->addWidget(btnDetectProxy);
  layout->addStretch(1);
  connect(btnDetectProxy, &QPushButton::clicked, this, Guarded(this, [this] { DetectProxy(); }));
  PageControl->addTab(page, QStringLiteral("Proxy"));
}

void OptionsDialog::BuildSummaryPage() {
  auto* page = Named<QWidget>("TabSummary", nullptr);
  auto* layout = new QVBoxLayout(page);
  auto* top = new QGridLayout;
  top->setColumnStretch(1, 1);
  cbGenerateSummary = Named<QCheckBox>("cbGenerateSummary", page, QStringLiteral("Generate Summary"));
  auto* lblHTMLFile = Label("lblHTMLFile", QStringLiteral("File"), page);
  txtSummaryFile = Edit("txtSummaryFile", page);
  auto* btnBrowseHTMLFile = Button("btnBrowseHTMLFile", QStringLiteral("..."), page);
  auto* btnShowSummary = Button("btnShowSummary", QStringLiteral("Show Summary"), page);
  auto* lblGenerate = Label("lblGenerate", QStringLiteral("Generate every"), page);
  txtSummaryInterval = Named<QSpinBox>("txtSummaryInterval", page);
  // At least one minute; the interval only matters while Generate Summary is checked.
  txtSummaryInterval->setRange(1, INT_MAX);
  auto* lblMinutes = Label("lblMinutes", QStringLiteral("minute(s)"), page);
  top->addWidget(cbGenerateSummary, 0, 0, 1, 3);
  top->addWidget(lblHTMLFile, 1, 0);
  top->addWidget(txtSummaryFile, 1, 1);
  top->addWidget(btnBrowseHTMLFile, 1, 2);
  top->addWidget(lblGenerate, 2, 0);
  top->addWidget(txtSummaryInterval, 2, 1);
  top->addWidget(lblMinutes, 2, 2);
  top->addWidget(btnShowSummary, 3, 1, Qt::AlignLeft);
  layout->addLayout(top);

  auto* gbLogon = Group("GBLogon", QStringLiteral(" Logon "), page);
  auto* grid = GridOf(gbLogon);
  auto* lblLogonUsername = Label("lblLogonUsername", QStringLiteral("Username"), gbLogon);
  auto* lblLogonPassword = Label("lblLogonPassword", QStringLiteral("Password"), gbLogon);
  txtLogonUsername = Edit("txtLogonUsername", gbLogon);
  txtLogonPassword = Edit("txtLogonPassword", gbLogon);
  txtLogonPassword->setEchoMode(QLineEdit::Password);
  txtLogonComputername = Edit("txtLogonComputername", gbLogon);
  txtLogonComputername->setAccessibleName(QStringLiteral("Computername"));
  grid->addWidget(lblLogonUsername, 0, 0);
  grid->addWidget(txtLogonUsername, 0, 1);
  grid->addWidget(lblLogonPassword, 1, 0);
  grid->addWidget(txtLogonPassword, 1, 1);
  grid->addWidget(txtLogonComputername, 2, 1);
  // The logon group is hidden, but its three edits are still loaded and saved.
  gbLogon->setVisible(false);
  layout->addWidget(gbLogon);
  layout->addStretch(1);

  // UpdateEnabledControls enables these only while Generate Summary is checked. The check box
  // itself is not in the list, so it always stays usable and can enable them again.
  summaryControls_ = {lblGenerate,      lblMinutes,       txtSummaryInterval, lblHTMLFile,
                      txtSummaryFile,   btnShowSummary,   btnBrowseHTMLFile,  gbLogon,
                      lblLogonUsername, lblLogonPassword, txtLogonUsername,   txtLogonPassword,
                      txtLogonComputername};
  connect(btnBrowseHTMLFile, &QPushButton::clicked, this, Guarded(this, [this] { BrowseSummaryFile(); }));
  connect(btnShowSummary, &QPushButton::clicked, this, Guarded(this, [this] { ShowSummary(); }));
  PageControl->addTab(page, QStringLiteral("Status Report"));
}

// -------------------------------------------------------------- load, save

void OptionsDialog::LoadSettings() {
  // Each field is set from the loaded configuration. The setters only change the controls; nothing
  // is written until SaveSettings.
  TConfiguration c;
  c.Load();
  rbAutostart->setChecked(c.AutoStart);
  rbManually->setChecked(!c.AutoStart);
  cbAlwaysNotify->setChecked(c.AlwaysNotify);
  txtMaxAlerts->setValue(c.MaxNotifications);
  cbTray->setChecked(c.UseTray);
  txtSMTPHost->setText(FromStd(c.Host));
  txtSMTPUsername->setText(FromStd(c.Username));
  txtSMTPPWD->setText(FromStd(c.Password));
  txtSMTPPort->setText(FromStd(c.Port));
  cbAuthentication->setChecked(c.UseAuthentication);
  txtSMTPSenderAddress->setText(FromStd(c.Senderaddress));
  txtSMTPSubject->setText(FromStd(c.Subject));
  cbHighPriority->setChecked(c.HighPriority);
  cbSendHTMLAlert->setChecked(c.SendHTMLALerts);
  txtDefaultRecipient->setText(FromStd(c.DefaultRecipient));
  txtNetSendDefault->setText(FromStd(c.Destination));
  cbLog->setChecked(c.UseLog);
  txtLogfileSize->setValue(c.LogFileSize);
  cbOverwriteLog->setChecked(c.OverwriteLog);
  cbBackupLog->setChecked(c.BackupLog);
  txtLogRefresh->setValue(c.LogRefreshInterval);
  cbDbLog->setChecked(c.EnableDBLogging);
  txtProxyServer->setText(FromStd(c.ProxyServer));
  storedProxyPort_ = c.ProxyPort;
  // A stored port of 0 shows as an empty edit. The stored number is kept so SaveSettings can fall
  // back on it when the edit holds no valid port.
  txtProxyPort->setText(c.ProxyPort == 0 ? QString() : QString::number(c.ProxyPort));
  txtSOCKSProxy->setText(FromStd(c.SOCKSProxy));
  txtSOCKSPort->setText(FromStd(c.SOCKSPort));
  txtProxyUsername->setText(FromStd(c.ProxyUsername));
  txtProxyPassword->setText(FromStd(c.ProxyPassword));
  cbGenerateSummary->setChecked(c.GenerateSummary);
  txtSummaryFile->setText(FromStd(c.SummaryFile));
  txtSummaryInterval->setValue(c.SummaryInterval);
  txtLogonUsername->setText(FromStd(c.SummaryUsername));
  txtLogonPassword->setText(FromStd(c.SummaryPassword));
  txtLogonComputername->setText(FromStd(c.Computername));

  TSMSConfig sms;
  try {
    sms.Load();
  } catch (const std::exception&) {
    // Without the gateway's folder there are no SMS settings to show: the
    // controls stay empty and a save reports the missing file.
    sms = TSMSConfig{};
  }
  const QString port = FromStd(sms.Port);
  // An empty stored port matches no item, so no port is selected and an empty port would be saved.
  if (!port.isEmpty() && cbComPort->findText(port) < 0) cbComPort->addItem(port);
  cbComPort->setCurrentIndex(cbComPort->findText(port));
  cbBaudRate->setCurrentIndex(cbBaudRate->findText(FromStd(sms.BaudRate)));
  cbPin->setChecked(sms.QuerryPIN);
  txtPIN->setText(FromStd(sms.PIN));
  txtSMSDefaultRecipient->setText(FromStd(sms.DefaultRecipient));
  txtSMSLogFile->setText(FromStd(sms.LogFile));
  // The stored text is compared with each table entry; "7,e,1", for example, selects index 2. Any
  // other text leaves -1, a blank combo, and SaveSettings then keeps the new config's initial
  // DataFormat.
  int format = -1;
  for (int i = 0; i < 3; ++i)
    if (sms.DataFormat == kDataFormats[i]) format = i;
  cbDataFormat->setCurrentIndex(format);
}

QString OptionsDialog::CheckInput(QWidget** field) const {
  // The SMTP port is the only visible number that a user types freely; the
  // hidden proxy page is never checked, as nobody could correct it.
  const QString smtpPort = txtSMTPPort->text().trimmed();
  if (!smtpPort.isEmpty()) {
    const auto port = PortNumber(smtpPort);
    // "25" passes; "0" fails because it is below 1; "70000" fails because it comes back as -1.
    // Text with no digit at all, which a stored value can bring in through setText, fails as no
    // port.
    if (!port || *port < 1 || *port > 65535) {
      *field = txtSMTPPort;
      // The method is const, so a cast is needed to switch to the E-Mail page. That way the field
      // about to be focused is in sight.
      const_cast<QTabWidget*>(PageControl)->setCurrentIndex(Email);
      return Text(862);
    }
  }
  return {};
}

bool OptionsDialog::SaveSettings() {
  QStringList problems;
  // This name stands in the error if GetSmsIniFileName itself throws before the real name is
  // known.
  std::string smsFile = "SMS.ini";
  try {
    smsFile = GetSmsIniFileName();
    TSMSConfig sms;
    sms.Port = ToStd(cbComPort->currentText());
    sms.BaudRate = ToStd(cbBaudRate->currentText());
    // The SMS log path is always rebuilt from the gateway folder; the hidden log file edit is
    // never saved.
    sms.LogFile = GetLocalSmsDir() + "sms.log";
    sms.QuerryPIN = cbPin->isChecked();
    sms.DefaultRecipient = ToStd(txtSMSDefaultRecipient->text());
    sms.PIN = ToStd(txtPIN->text());
    const int format = cbDataFormat->currentIndex();
    // A blank combo (-1) leaves DataFormat as the new config starts it, instead of indexing the
    // table out of range.
    if (format >= 0 && format < 3) sms.DataFormat = kDataFormats[format];
    sms.Save();
  } catch (const std::exception& e) {
    // Text 860 holds the file name and the error. The main configuration below is still saved.
    problems << Text(860).arg(FromStd(smsFile), QString::fromUtf8(e.what()));
  }

  std::string iniFile = "Korvane.ini";
  try {
    iniFile = GetIniFileName();
    TConfiguration c;
    // Loading first means that any field this dialog does not set keeps its stored value instead
    // of a default.
    c.Load();
    auto trimmed = [](const QLineEdit* edit) { return ToStd(edit->text().trimmed()); };
    c.AutoStart = rbAutostart->isChecked();
    c.AlwaysNotify = cbAlwaysNotify->isChecked();
    c.MaxNotifications = txtMaxAlerts->value();
    c.UseTray = cbTray->isChecked();
    c.Host = trimmed(txtSMTPHost);
    c.Username = trimmed(txtSMTPUsername);
    // Passwords are kept as typed: a blank may belong to them, and the test
    // mail sends exactly what is stored.
    c.Password = ToStd(txtSMTPPWD->text());
    c.Port = trimmed(txtSMTPPort);
    c.UseAuthentication = cbAuthentication->isChecked();
    c.Senderaddress = trimmed(txtSMTPSenderAddress);
    c.Subject = trimmed(txtSMTPSubject);
    c.HighPriority = cbHighPriority->isChecked();
    c.SendHTMLALerts = cbSendHTMLAlert->isChecked();
    c.DefaultRecipient = ToStd(txtDefaultRecipient->text());
    c.ComPort = ToStd(cbComPort->currentText());
    c.BaudRate = ToStd(cbBaudRate->currentText());
    c.Destination = ToStd(txtNetSendDefault->text());
    c.UseLog = cbLog->isChecked();
    c.LogFileSize = txtLogfileSize->value();
    c.OverwriteLog = cbOverwriteLog->isChecked();
    c.BackupLog = cbBackupLog->isChecked();
    c.LogRefreshInterval = txtLogRefresh->value();
    c.EnableDBLogging = cbDbLog->isChecked();
    c.ProxyServer = trimmed(txtProxyServer);
    // Blanks and "+" signs in a port edit are dropped; a text that is no
    // port keeps the stored number rather than failing the save.
    const auto proxyPort = PortNumber(txtProxyPort->text());
    // "80 80" is saved as 8080, an empty edit as 0, and "99999" keeps the number that was loaded.
    c.ProxyPort = !proxyPort ? 0 : (*proxyPort < 0 ? storedProxyPort_ : *proxyPort);
    c.SOCKSProxy = trimmed(txtSOCKSProxy);
    c.SOCKSPort = trimmed(txtSOCKSPort);
    c.ProxyUsername = trimmed(txtProxyUsername);
    c.ProxyPassword = ToStd(txtProxyPassword->text());
    c.GenerateSummary = cbGenerateSummary->isChecked();
    c.SummaryFile = ToStd(txtSummaryFile->text());
    c.SummaryInterval = txtSummaryInterval->value();
    c.SummaryUsername = ToStd(txtLogonUsername->text());
    c.SummaryPassword = ToStd(txtLogonPassword->text());
    c.Computername = ToStd(txtLogonComputername->text());
    c.Save();
  } catch (const std::exception& e) {
    problems << Text(860).arg(FromStd(iniFile), QString::fromUtf8(e.what()));
  }

  // This runs whether or not either file was saved, so the service start mode always follows the
  // radio buttons.
  SetServiceInteractiveAutoStart("KvMon", "Korvane Monitoring", rbAutostart->isChecked() ? 2 : 3);
  // Both failures, if any, are shown together, one per line. Apply stays enabled and returning
  // false keeps OK from closing, so the user can try again.
  if (!problems.isEmpty()) {
    Ui().ShowError(this, problems.join('\n'));
    return false;
  }
  btnApply->setEnabled(false);
  return true;
}

// --------------------------------------------------------- enabled states

void OptionsDialog::ConnectChangeHandlers() {
  auto changed = [this] { btnApply->setEnabled(true); };
  // findChildren reaches the widgets on every page, hidden ones included, so any later change to
  // them enables Apply.
  for (QLineEdit* edit : findChildren<QLineEdit*>()) connect(edit, &QLineEdit::textChanged, this, changed);
  for (QSpinBox* spin : findChildren<QSpinBox*>()) connect(spin, &QSpinBox::valueChanged, this, changed);
  for (QComboBox* box : findChildren<QComboBox*>()) connect(box, &QComboBox::currentIndexChanged, this, changed);
  // Only check boxes and radio buttons count. Push buttons such as Test or OK are also
  // QAbstractButtons but must not enable Apply.
  for (QAbstractButton* button : findChildren<QAbstractButton*>())
    if (qobject_cast<QCheckBox*>(button) || qobject_cast<QRadioButton*>(button))
      connect(button, &QAbstractButton::toggled, this, changed);
  // These three boxes decide which controls are enabled, so toggling them updates the states at
  // once.
  for (QCheckBox* box : {cbAlwaysNotify, cbLog, cbGenerateSummary})
    connect(box, &QCheckBox::toggled, this, [this] { UpdateEnabledControls(); });
}

void OptionsDialog::UpdateEnabledControls() {
  // The maximum number of alerts only counts when notification is not always sent, so its label
  // and spin box are enabled only then.
  const bool maxAlerts = !cbAlwaysNotify->isChecked();
  lblAlwaysNotify->setEnabled(maxAlerts);
  txtMaxAlerts->setEnabled(maxAlerts);
  const bool log = cbLog->isChecked();
  for (QWidget* w : std::initializer_list<QWidget*>{lblMaxSize, txtLogfileSize, lblKB, btnShowLog, btnClearLog,
                                                    cbOverwriteLog, cbBackupLog})
    w->setEnabled(log);
  for (QWidget* w : summaryControls_) w->setEnabled(cbGenerateSummary->isChecked());
}

void OptionsDialog::UpdateTabInfo(const QString& text) {
  // Drops the mnemonic marker of the tab text; "&Logging" is shown as "Logging". repaint draws the
  // banner at once instead of waiting for the event loop.
  lblTabInfo->setText(QString(text).remove('&'));
  lblTabInfo->repaint();
}

// --------------------------------------------------------------- commands

void OptionsDialog::SendTestMail() {
  // The default recipient is offered as the starting answer. A cancelled dialog gives no value.
  const auto answer = Ui().AskText(this, QStringLiteral("E-Mail"), Text(361), FromStd(GetDefaultMailRecipient()));
  // Cancel sends nothing, as does the unchanged "@" of an empty field.
  if (!answer || *answer == QStringLiteral("@")) return;
  const std::string address = ToStd(answer->trimmed());
  if (!IsValidEmailAddress(address)) {
    Ui().ShowError(this, Text(352));
    return;
  }
  // The send time, such as "05.03.2024 14:07:09", goes into the body so the user can tell this
  // mail from earlier tests.
  const QString now = QDateTime::currentDateTime().toString(QStringLiteral("dd.MM.yyyy hh:mm:ss"));
  const std::vector<std::string> body = {ToStd(Text(196) + " " + Text(270) + " " + now + ".")};
  QApplication::setOverrideCursor(Qt::WaitCursor);
  // The window has no event loop of the engine's: libcurl looks the server's
  // name up itself. The user waits for the answer anyway, and no stop has to
  // reach this mail.
  const bool sent = SendMail(ToStd(txtSMTPHost->text().trimmed()), ToStd(txtSMTPPort->text().trimmed()),
                             ToStd(txtSMTPUsername->text().trimmed()), ToStd(txtSMTPPWD->text()),
                             ToStd(txtSMTPSenderAddress->text().trimmed()), address, "", address,
                             ToStd(txtSMTPSubject->text().trimmed()), body, cbSendHTMLAlert->isChecked(),
                             cbAuthentication->isChecked(), cbHighPriority->isChecked());
  // The wait cursor stays only while SendMail blocks. The result is shown as text 127 or text 128.
  QApplication::restoreOverrideCursor();
  if (sent)
    Ui().ShowMessage(this, Text(127));
  else
    Ui().ShowError(this, Text(128));
}

void OptionsDialog::SendTestSms() {
  const auto number = Ui().AskText(this, QStringLiteral("SMS"), Text(90), QString());
  if (!number || number->trimmed().isEmpty()) return;
  // The SMS service is started before the request is written, so the request file has a reader.
  EnsureSmsServiceRunning();
  try {
    // The test text is text 132 and the number is passed as typed. A write failure is shown with
    // text 867 and its reason.
    WriteSmsRequest(ToStd(Text(132)), ToStd(*number));
  } catch (const std::exception& e) {
    Ui().ShowError(this, Text(867).arg(QString::fromUtf8(e.what())));
  }
}

void OptionsDialog::ResetDatabase() {
  if (!Ui().Confirm(this, Text(544))) return;
  const QString appDir = FromStd(GetAppDir());
  // The file names are appended straight to the result of GetAppDir, so that result must end with
  // a separator.
  const QString target = appDir + "Log/log.db";
  QFile in(appDir + "Log/log_template.db");
  QSaveFile out(target);
  QString problem;
  // The first step that fails names the problem: the template cannot be read, the target cannot be
  // opened, or the write or commit fails. On success nothing is shown.
  if (!in.open(QIODevice::ReadOnly))
    problem = in.fileName() + ": " + in.errorString();
  else if (!out.open(QIODevice::WriteOnly))
    problem = out.errorString();
  else if (out.write(in.readAll()) < 0 || !out.commit())
    problem = out.errorString();
  // The copy replaces the database in one step, so a failed reset leaves the
  // old database whole; the user learns that it was not reset.
  if (!problem.isEmpty()) Ui().ShowError(this, Text(864).arg(target, problem));
}

void OptionsDialog::BrowseSummaryFile() {
  const auto file = Ui().ChooseOpenFile(this, QString(), "HTML " + Text(131) + " (*.htm)");
  // The chosen file is given a .htm extension through ChangeFileExt before it is put into the
  // edit.
  if (file) txtSummaryFile->setText(widgets::ChangeFileExt(*file, QStringLiteral(".htm")));
}

void OptionsDialog::ShowSummary() {
  // The edit's text is taken as a local path and opened as a file URL. It is not checked to exist
  // first.
  Ui().OpenUrl(QUrl::fromLocalFile(txtSummaryFile->text()).toString());
}

void OptionsDialog::ShowLog() {
  QWidget* viewer = Dialogs().CreateLogViewer(this);
  // A viewer that is a dialog runs modally; any other widget is shown and this dialog stays
  // usable.
  if (auto* dialog = qobject_cast<QDialog*>(viewer))
    dialog->exec();
  else
    viewer->show();
}

void OptionsDialog::ClearLog() {
  TAppLog log;
  // The log is cleared only after the user confirms text 67.
  if (Ui().Confirm(this, Text(67))) ClearAppLog();
}

void OptionsDialog::DetectProxy() {
  // The current edit values are passed in. GetInternetProxy may replace them, and whatever the
  // four strings hold afterwards is written back.
  std::string httpHost = ToStd(txtProxyServer->text()), httpPort = ToStd(txtProxyPort->text());
  std::string socksHost = ToStd(txtSOCKSProxy->text()), socksPort = ToStd(txtSOCKSPort->text());
  GetInternetProxy(httpHost, httpPort, socksHost, socksPort);
  txtProxyServer->setText(FromStd(httpHost));
  txtProxyPort->setText(FromStd(httpPort));
  txtSOCKSProxy->setText(FromStd(socksHost));
  txtSOCKSPort->setText(FromStd(socksPort));
}

std::string OptionsDialog::HelpTopic(int page) {
  // By page, so that every page opens its own topic.
  switch (page) {
    case General: return "General2.htm";
    case Email: return "MailNotification.htm";
    case SMSDevice: return "SMSNotification.htm";
    case NetSend: return "NetworkNotification.htm";
    case Log: return "Log2.htm";
    case Proxy: return "Proxy.htm";
    case Summary: return "HTMLSummary.htm";
  }
  // An index that matches no page, such as -1 when no tab exists, gives an empty topic.
  return "";
}

// Opens the help topic of the page that is showing when Help is pressed.
void OptionsDialog::ShowHelpOfPage() { Ui().ShowHelp(HelpTopic(PageControl->currentIndex())); }

}  // namespace korvane
