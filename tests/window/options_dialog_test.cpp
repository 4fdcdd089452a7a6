// The options dialog on a temporary installation: the round trip of
// "Korvane.ini" and "SMS.ini", one change per page, the independent saves,
// the test mail against the kit's SMTP server, the test SMS, the database
// reset and the help page of each page.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabBar>
#include <QTabWidget>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>

#include "korvane/common/paths.h"
#include "korvane/common/service_control.h"
#include "korvane/common/sms_gateway.h"
#include "korvane/config/configuration.h"
#include "korvane/config/sms_config.h"
#include "korvane/platform/ini_file.h"
#include "korvane/platform/service_backend.h"
#include "korvane/window/captions.h"
#include "korvane/window/options_dialog.h"
#include "scripted_service_backend.h"
#include "servers/smtp_server.h"
#include "window_test_util.h"

namespace korvane {
namespace {

using test::ReadFileBytes;

// serviceScope is declared after services, so it is built from the already created backend and, as
// members are destroyed in reverse order, is torn down before it; iniFile and smsFile can use inst
// because the base WindowFixture is fully built before these members.
struct OptionsFixture : test::WindowFixture {
  std::shared_ptr<ScriptedServiceBackend> services = std::make_shared<ScriptedServiceBackend>();
  ScopedServiceBackend serviceScope{services};
  std::string iniFile = inst.File("Korvane.ini");
  std::string smsFile = inst.File("gateway/SMS/SMS.ini");

  // Two services are registered: KvMon with no state given and svcSMS running. The Textora AppPath
  // points at the temporary gateway folder, so SMS.ini and the Out folder used by the SMS test
  // live inside the installation. The IniFile cache is cleared before WriteSettings loads and
  // saves both files.
  OptionsFixture() {
    UseLanguage("english");
    services->AddService("KvMon", "Korvane Monitoring");
    services->AddService("svcSMS", "Textora", kServiceRunning);
    inst.SetValue(kTextoraKey, "AppPath", inst.File("gateway"));
    std::filesystem::create_directories(inst.File("gateway/SMS"));
    std::filesystem::create_directories(inst.File("Log"));
    IniFile::ClearCache();
    WriteSettings();
  }

  // Every key of both files, with values the dialog can show unchanged.
  void WriteSettings() {
    TConfiguration c;
    // Load runs first, so any key not assigned below keeps whatever Load gives, and Save still
    // writes a complete file.
    c.Load();
    c.Host = "mail.kit.test";
    c.Port = "2525";
    c.Username = "mailer";
    // Leading and trailing blanks are deliberate: the mail cases expect a password to keep them
    // while the host is trimmed.
    c.Password = " secret pw ";
    c.Sendername = "Korvane";
    c.Senderaddress = "korvane@kit.test";
    c.RecipientName = "Ops";
    c.RecipientAddress = "ops@kit.test";
    c.DefaultRecipient = "ops@kit.test";
    c.Subject = "Alert";
    c.UseAuthentication = true;
    c.HighPriority = true;
    c.SendHTMLALerts = true;
    c.AlwaysNotify = false;
    c.OverwriteLog = false;
    c.BackupLog = true;
    c.AutoStart = true;
    c.MaxNotifications = 3;
    c.UseLog = true;
    c.LogFileSize = 512;
    c.UseTray = true;
    c.WarnForMessenger = true;
    c.LogRefreshInterval = 30;
    c.EnableDBLogging = true;
    c.ComPort = "/dev/ttyKORVANE7";
    c.BaudRate = "115200";
    c.PIN = "1234";
    c.Destination = "admin";
    c.ProxyPort = 8080;
    c.ProxyServer = "proxy.kit.test";
    c.ProxyUsername = "proxyuser";
    c.ProxyPassword = "proxy pw";
    c.SOCKSProxy = "socks.kit.test";
    c.SOCKSPort = "1080";
    c.GenerateSummary = true;
    c.SummaryFile = "/srv/www/status.htm";
    c.SummaryInterval = 15;
    c.SummaryUsername = "report";
    c.SummaryPassword = "report pw";
    c.Computername = "server1";
    c.Save();
    // Not loaded first, unlike TConfiguration above: any SMS field not assigned here keeps the
    // value the constructor gives it.
    TSMSConfig s;
    s.QuerryPIN = true;
    // A modem that is not plugged in now: no such port on this machine.
    s.Port = "/dev/ttyKORVANE7";
    s.DefaultRecipient = "+491701234567";
    s.PIN = "4321";
    s.BaudRate = "115200";
    s.LogFile = GetLocalSmsDir() + "sms.log";
    s.DataFormat = "7,e,1";
    s.Save();
  }

  template <typename T>
  static T* Find(QWidget* root, const char* name) {
    // A missing widget is recorded as a failure naming it, but nullptr is still returned to the
    // caller.
    T* w = root->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
};

// Every key of an ini file as "section/key" (lower case) -> value.
std::map<std::string, std::string> Keys(const std::string& file) {
  std::map<std::string, std::string> keys;
  // Section and key are joined with "/" and lowercased so that comparisons ignore case; for
  // example Host=x under [SMTP] becomes "smtp/host" -> "x". If two names differ only in case, the
  // later one overwrites the earlier.
  const IniDocument doc = IniDocument::Parse(ReadFileBytes(file));
  for (const auto& section : doc.ReadSections())
    for (const auto& [key, value] : doc.ReadSectionPairs(section)) {
      std::string name = section + "/" + key;
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      keys[name] = value;
    }
  return keys;
}

// Lists tag+key for every key that is new or has a different value in after, in sorted key order,
// and then every key that after dropped. For example, before {smtp/host: a} and after {smtp/host:
// b, x/y: 1} with tag "K:" give {"K:smtp/host", "K:x/y"}. Callers compare the result as an exact
// vector, so this order matters.
std::vector<std::string> ChangedKeys(const std::map<std::string, std::string>& before,
                                     const std::map<std::string, std::string>& after, const std::string& tag) {
  std::vector<std::string> changed;
  for (const auto& [key, value] : after) {
    auto it = before.find(key);
    if (it == before.end() || it->second != value) changed.push_back(tag + key);
  }
  for (const auto& [key, value] : before)
    if (!after.count(key)) changed.push_back(tag + key);
  return changed;
}

TEST(OptionsDialogLook, EveryPageIsReachableWithoutScrollingAndEveryFieldIsNamed) {
  // Each language gets a fresh fixture. The dialog is shown and events are processed so that the
  // tab bar has real geometry before the checks run.
  for (const char* language : {"english", "german"}) {
    SCOPED_TRACE(language);
    OptionsFixture f;
    f.UseLanguage(language);
    OptionsDialog dialog;
    dialog.show();
    QApplication::processEvents();
    EXPECT_LE(dialog.width(), 1024);
    QTabBar* tabs = dialog.PageControl->tabBar();
    for (int i = 0; i < tabs->count(); ++i) {
      if (!tabs->isTabVisible(i)) continue;
      // Hidden tabs such as Proxy are skipped. Each visible tab must lie fully inside the bar, so
      // no tab needs scrolling to reach it.
      EXPECT_TRUE(tabs->rect().contains(tabs->tabRect(i))) << tabs->tabText(i).toStdString() << " is hidden";
    }
    // The tab bar's only child widgets are checked for visibility here: any visible child counts
    // as a shown scroll arrow.
    for (auto* arrow : tabs->findChildren<QWidget*>())
      EXPECT_FALSE(arrow->isVisible()) << "scroll arrow shown";
    EXPECT_EQ(test::FieldsWithoutOwnName(&dialog), std::vector<std::string>{});
  }
  // Back in English, the accessible names of the mail fields are checked. The user name must have
  // its own name, different from the password's.
  OptionsFixture f;
  OptionsDialog dialog;
  auto name = [](QWidget* field) { return QAccessible::queryAccessibleInterface(field)->text(QAccessible::Name); };
  EXPECT_EQ(name(dialog.findChild<QLineEdit*>("txtSMTPHost")), "SMTP Server");
  EXPECT_EQ(name(dialog.findChild<QLineEdit*>("txtSMTPPort")), "Port");
  EXPECT_EQ(name(dialog.findChild<QLineEdit*>("txtSMTPUsername")), Text(86));
  EXPECT_NE(name(dialog.findChild<QLineEdit*>("txtSMTPUsername")), name(dialog.findChild<QLineEdit*>("txtSMTPPWD")));
}

TEST(OptionsDialog, OkWithoutChangesKeepsBothFilesByteForByte) {
  OptionsFixture f;
  // The bytes are read before the dialog is built, so any write made while loading or on OK shows
  // up as a difference.
  const std::string ini = ReadFileBytes(f.iniFile), sms = ReadFileBytes(f.smsFile);
  OptionsDialog dialog;
  // The stored port of an unplugged modem is kept and shown.
  EXPECT_EQ(OptionsFixture::Find<QComboBox>(&dialog, "cbComPort")->currentText(), "/dev/ttyKORVANE7");
  EXPECT_FALSE(OptionsFixture::Find<QPushButton>(&dialog, "btnApply")->isEnabled());
  EXPECT_FALSE(dialog.PageControl->isTabVisible(OptionsDialog::Proxy));
  OptionsFixture::Find<QPushButton>(&dialog, "btnOK")->click();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(ReadFileBytes(f.iniFile), ini);
  EXPECT_EQ(ReadFileBytes(f.smsFile), sms);
  // No message, error or help call may be made on an unchanged OK.
  EXPECT_EQ(f.ui->calls, std::vector<std::string>{});
  // AutoStart was saved as true, so the KvMon service must still start automatically.
  EXPECT_EQ(f.services->StartType("KvMon"), kServiceAutoStart);
}

TEST(OptionsDialog, OneChangePerPageChangesOnlyItsKeys) {
  // what labels the case; change edits one widget; keys lists the expected changed keys, with K:
  // for Korvane.ini and S: for SMS.ini, in ChangedKeys order; check inspects both files after
  // reloading them.
  struct Case {
    const char* what;
    std::function<void(OptionsDialog&)> change;
    std::vector<std::string> keys;
    std::function<void(const TConfiguration&, const TSMSConfig&)> check;
  };
  // name and text are string literals, so capturing the pointers by value keeps them valid after
  // edit returns.
  auto edit = [](const char* name, const char* text) {
    return [=](OptionsDialog& d) { OptionsFixture::Find<QLineEdit>(&d, name)->setText(QString::fromUtf8(text)); };
  };
  const Case cases[] = {
      {"general: start manually", [](OptionsDialog& d) { OptionsFixture::Find<QRadioButton>(&d, "rbManually")->click(); },
       {"K:general/autostart"}, [](const TConfiguration& c, const TSMSConfig&) { EXPECT_FALSE(c.AutoStart); }},
      {"mail: host is trimmed", edit("txtSMTPHost", "  smtp.other.test "), {"K:smtp/host"},
       [](const TConfiguration& c, const TSMSConfig&) { EXPECT_EQ(c.Host, "smtp.other.test"); }},
      {"mail: password keeps its blanks", edit("txtSMTPPWD", " new pw "), {"K:smtp/password"},
       [](const TConfiguration& c, const TSMSConfig&) { EXPECT_EQ(c.Password, " new pw "); }},
      {"sms: baud rate goes to both files",
       [](OptionsDialog& d) { OptionsFixture::Find<QComboBox>(&d, "cbBaudRate")->setCurrentText("9600"); },
       {"K:sms/baudrate", "S:sms/baudrate"},
       [](const TConfiguration& c, const TSMSConfig& s) {
         EXPECT_EQ(c.BaudRate, "9600");
         EXPECT_EQ(s.BaudRate, "9600");
       }},
      {"network messages", edit("txtNetSendDefault", "oncall"), {"K:netsend/destination"},
       [](const TConfiguration& c, const TSMSConfig&) { EXPECT_EQ(c.Destination, "oncall"); }},
      {"logging: size", [](OptionsDialog& d) { OptionsFixture::Find<QSpinBox>(&d, "txtLogfileSize")->setValue(100); },
       {"K:general/logfilesize"}, [](const TConfiguration& c, const TSMSConfig&) { EXPECT_EQ(c.LogFileSize, 100); }},
      {"hidden proxy page: blanks and signs are dropped", edit("txtProxyPort", " +3128"), {"K:proxy/proxyport"},
       [](const TConfiguration& c, const TSMSConfig&) { EXPECT_EQ(c.ProxyPort, 3128); }},
      {"hidden proxy page: no port keeps the stored one", edit("txtProxyPort", "99999999999"), {},
       [](const TConfiguration& c, const TSMSConfig&) { EXPECT_EQ(c.ProxyPort, 8080); }},
      {"hidden proxy page: empty saves 0", edit("txtProxyPort", ""), {"K:proxy/proxyport"},
       [](const TConfiguration& c, const TSMSConfig&) { EXPECT_EQ(c.ProxyPort, 0); }},
      {"report: off",
       [](OptionsDialog& d) { OptionsFixture::Find<QCheckBox>(&d, "cbGenerateSummary")->setChecked(false); },
       {"K:summary/generatesummary"},
       [](const TConfiguration& c, const TSMSConfig&) { EXPECT_FALSE(c.GenerateSummary); }},
  };
  // Every case builds a fresh fixture, so both files start from the same WriteSettings state. The
  // key snapshot is taken before the dialog is constructed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OptionsFixture f;
    const auto ini = Keys(f.iniFile), sms = Keys(f.smsFile);
    OptionsDialog dialog;
    c.change(dialog);
    OptionsFixture::Find<QPushButton>(&dialog, "btnOK")->click();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    auto changed = ChangedKeys(ini, Keys(f.iniFile), "K:");
    for (auto& key : ChangedKeys(sms, Keys(f.smsFile), "S:")) changed.push_back(key);
    // The Korvane.ini changes come first, then the SMS.ini ones. That is why the baud rate case
    // lists "K:sms/baudrate" before "S:sms/baudrate", and why the too-long proxy port expects no
    // change at all.
    EXPECT_EQ(changed, c.keys);
    TConfiguration conf;
    conf.Load();
    TSMSConfig smsConf;
    smsConf.Load();
    c.check(conf, smsConf);
  }
}

TEST(OptionsDialog, StartManuallySetsTheServiceToOnDemandAtOnce) {
  OptionsFixture f;
  OptionsDialog dialog;
  OptionsFixture::Find<QRadioButton>(&dialog, "rbManually")->click();
  // Apply starts disabled and becomes enabled after the change. After one Apply, the service's
  // start type has changed and Apply is disabled again, while the dialog stays open and
  // unaccepted.
  EXPECT_TRUE(OptionsFixture::Find<QPushButton>(&dialog, "btnApply")->isEnabled());
  OptionsFixture::Find<QPushButton>(&dialog, "btnApply")->click();
  EXPECT_EQ(f.services->StartType("KvMon"), kServiceDemandStart);
  EXPECT_FALSE(OptionsFixture::Find<QPushButton>(&dialog, "btnApply")->isEnabled());
  EXPECT_NE(dialog.result(), QDialog::Accepted);
}

TEST(OptionsDialog, MissingSmsFolderStillSavesKorvaneIniAndNamesSmsIni) {
  OptionsFixture f;
  // With gateway/SMS removed, SMS.ini cannot be written.
  std::filesystem::remove_all(f.inst.File("gateway/SMS"));
  OptionsDialog dialog;
  OptionsFixture::Find<QLineEdit>(&dialog, "txtNetSendDefault")->setText("oncall");
  OptionsFixture::Find<QPushButton>(&dialog, "btnOK")->click();
  // The dialog stays open, yet Korvane.ini is saved, and exactly one error names the SMS file and
  // not Korvane.ini.
  EXPECT_NE(dialog.result(), QDialog::Accepted);
  TConfiguration c;
  c.Load();
  EXPECT_EQ(c.Destination, "oncall");
  const auto errors = f.ui->CallsStartingWith("error: ");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("SMS/SMS.ini"), std::string::npos) << errors[0];
  EXPECT_EQ(errors[0].find("Korvane.ini"), std::string::npos) << errors[0];
}

TEST(OptionsDialog, UnknownBaudRateAndDataFormatSaveEmpty) {
  OptionsFixture f;
  // Neither value matches an item of its combo box, so the baud rate box shows no selection (index
  // -1).
  IniFile(f.smsFile).WriteString("SMS", "BaudRate", "12345");
  IniFile(f.smsFile).WriteString("SMS", "DataFormat", "9,x,9");
  OptionsDialog dialog;
  EXPECT_EQ(OptionsFixture::Find<QComboBox>(&dialog, "cbBaudRate")->currentIndex(), -1);
  OptionsFixture::Find<QPushButton>(&dialog, "btnOK")->click();
  // The default "?" separates a key that is missing from one that is present with an empty value;
  // both keys must be present and empty.
  EXPECT_EQ(IniFile(f.smsFile).ReadString("SMS", "BaudRate", "?"), "");
  EXPECT_EQ(IniFile(f.smsFile).ReadString("SMS", "DataFormat", "?"), "");
}

TEST(OptionsDialog, BadSmtpPortKeepsTheDialogOpenAndTheFileUnchanged) {
  // The three ports are one above 65535, a number with far more digits than any integer type
  // holds, and 0.
  for (const char* port : {"99999", "123456789012345678901234567890", "0"}) {
    SCOPED_TRACE(port);
    OptionsFixture f;
    const std::string ini = ReadFileBytes(f.iniFile);
    OptionsDialog dialog;
    auto* txtPort = OptionsFixture::Find<QLineEdit>(&dialog, "txtSMTPPort");
    txtPort->setText(QString::fromLatin1(port));
    OptionsFixture::Find<QPushButton>(&dialog, "btnOK")->click();
    EXPECT_NE(dialog.result(), QDialog::Accepted);
    // Each bad port gives exactly one error box, puts the focus on the port field and leaves
    // Korvane.ini byte for byte unchanged.
    EXPECT_EQ(f.ui->CallsStartingWith("error: "), std::vector<std::string>{"error: " + Text(862).toStdString()});
    EXPECT_EQ(dialog.focusWidget(), txtPort);
    EXPECT_EQ(ReadFileBytes(f.iniFile), ini);
  }
}

TEST(OptionsDialog, TestMailSendsWithTheShownValuesAndStopsOnCancelOrAt) {
  OptionsFixture f;
  test::SmtpScript script;
  // The server accepts only the stored user name together with the typed password. Host, port and
  // password are typed into the fields but never saved, so the mail must use the values shown in
  // the dialog.
  script.user = "mailer";
  script.password = " typed pw ";
  test::SmtpServer server(script);
  OptionsDialog dialog;
  OptionsFixture::Find<QLineEdit>(&dialog, "txtSMTPHost")->setText("127.0.0.1");
  OptionsFixture::Find<QLineEdit>(&dialog, "txtSMTPPort")->setText(QString::number(server.Port()));
  OptionsFixture::Find<QLineEdit>(&dialog, "txtSMTPPWD")->setText(" typed pw ");
  auto* send = OptionsFixture::Find<QPushButton>(&dialog, "btnTestEMail");

  // Each click takes the next answer from textAnswers. A null answer, "@" and "not-an-address" all
  // send nothing, and only one error box is raised among the three clicks.
  f.ui->textAnswers = {QString(), QStringLiteral("@"), QStringLiteral("not-an-address")};
  send->click();
  send->click();
  send->click();
  EXPECT_EQ(server.Messages().size(), 0u);
  EXPECT_EQ(f.ui->CallsStartingWith("error: "), std::vector<std::string>{"error: " + Text(352).toStdString()});

  f.ui->calls.clear();
  f.ui->textAnswers = {QStringLiteral("night@kit.test")};
  send->click();
  ASSERT_EQ(server.Messages().size(), 1u);
  EXPECT_EQ(server.Messages()[0].recipients, std::vector<std::string>{"night@kit.test"});
  // Logins joins user and password with ":". "mailer" + ":" + " typed pw " gives "mailer: typed pw
  // ", so the typed password reaches the server with its blanks.
  EXPECT_EQ(server.Logins(), std::vector<std::string>{"mailer: typed pw "});
  EXPECT_NE(server.Messages()[0].data.find(Text(196).toStdString()), std::string::npos);
  EXPECT_EQ(f.ui->CallsStartingWith("message: "), std::vector<std::string>{"message: " + Text(127).toStdString()});
}

TEST(OptionsDialog, TestSmsDropsOneRequestForTheNumber) {
  OptionsFixture f;
  OptionsDialog dialog;
  // The first click gets a null answer and must drop nothing. The second gets a number with
  // blanks, which must appear unchanged in the request file.
  f.ui->textAnswers = {QString(), QStringLiteral("+49 170 1234567")};
  auto* send = OptionsFixture::Find<QPushButton>(&dialog, "btnTestSMS");
  send->click();
  send->click();
  const auto files = test::ListDir(f.inst.File("gateway/SMS/Out"));
  // Exactly one request file in Out proves that the null answer created none.
  ASSERT_EQ(files.size(), 1u);
  const std::string request = f.inst.File("gateway/SMS/Out/") + files[0];
  EXPECT_EQ(IniFile(request).ReadString("SMS", "RecipientNumber", ""), "+49 170 1234567");
  EXPECT_EQ(IniFile(request).ReadString("SMS", "MessageText", ""), Text(132).toStdString());
}

TEST(OptionsDialog, DatabaseResetCopiesTheTemplateOnYesAndReportsAMissingOne) {
  OptionsFixture f;
  test::WriteFileBytes(f.inst.File("Log/log.db"), "OLD");
  OptionsDialog dialog;
  auto* reset = OptionsFixture::Find<QPushButton>(&dialog, "btnResetDB");
  // There is no log_template.db yet. The confirmation is answered yes, log.db stays "OLD" and one
  // error is shown.
  f.ui->confirmAnswers = {true};
  reset->click();
  EXPECT_EQ(ReadFileBytes(f.inst.File("Log/log.db")), "OLD");
  EXPECT_EQ(f.ui->CallsStartingWith("error: ").size(), 1u);

  test::WriteFileBytes(f.inst.File("Log/log_template.db"), "TEMPLATE");
  // The answers are used one per click: no keeps "OLD", then yes copies the template byte for byte
  // over log.db.
  f.ui->confirmAnswers = {false, true};
  reset->click();
  EXPECT_EQ(ReadFileBytes(f.inst.File("Log/log.db")), "OLD");
  reset->click();
  EXPECT_EQ(ReadFileBytes(f.inst.File("Log/log.db")), "TEMPLATE");
}

TEST(OptionsDialog, HelpOpensTheTopicOfThePageShown) {
  OptionsFixture f;
  OptionsDialog dialog;
  // Proxy has no entry because its tab is hidden. The calls are cleared before each click, so each
  // page must produce exactly one help call with its topic.
  const std::pair<int, const char*> pages[] = {
      {OptionsDialog::General, "General2.htm"},   {OptionsDialog::Email, "MailNotification.htm"},
      {OptionsDialog::SMSDevice, "SMSNotification.htm"}, {OptionsDialog::NetSend, "NetworkNotification.htm"},
      {OptionsDialog::Log, "Log2.htm"},           {OptionsDialog::Summary, "HTMLSummary.htm"},
  };
  for (const auto& [page, topic] : pages) {
    f.ui->calls.clear();
    dialog.PageControl->setCurrentIndex(page);
    OptionsFixture::Find<QPushButton>(&dialog, "btnHelp")->click();
    EXPECT_EQ(f.ui->calls, std::vector<std::string>{std::string("help: ") + topic}) << page;
  }
}

TEST(OptionsDialog, ShowsNoFallbackTextInEitherLanguage) {
  for (const char* language : {"english", "german"}) {
    OptionsFixture f;
    f.UseLanguage(language);
    OptionsDialog dialog;
    EXPECT_EQ(FindFallbackCaptions(&dialog), std::vector<std::string>{}) << language;
  }
}

}  // namespace
}  // namespace korvane
