// The logon-account dialog on the offscreen platform.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <filesystem>

#include "scripted_service_backend.h"
#include "korvane/common/paths.h"
#include "korvane/platform/service_backend.h"
#include "korvane/service/logon_dialog.h"
#include "test_support.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

// The scripted backend is installed through scope_, so the dialog's status query of KvMon answers
// from its script. The target is a systemd folder with a fake systemctl, and KORVANE_FAKE_SYSTEMD
// points that fake at fake_.
class Logon : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // argc and argv are static because QApplication keeps referring to them for as long as it
    // lives.
    static int argc = 1;
    static char name[] = "logon_dialog_test";
    static char* argv[] = {name, nullptr};
    // Plain ctest has no display: the offscreen platform, unless the caller
    // chose another.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Only one QApplication may exist per process. It is created once, never deleted, and shared
    // by all tests of the suite.
    if (!QApplication::instance()) new QApplication(argc, argv);
  }

  Logon() : services_(std::make_shared<ScriptedServiceBackend>()), scope_(services_) {
    // KvMon starts out stopped, so OK goes on to write unless a test scripts it as running.
    services_->AddService("KvMon", "Korvane Monitoring", kServiceStopped);
    target_.kind = ServiceInstallTarget::Kind::Systemd;
    target_.unitFolder = fake_.File("units");
    target_.systemctl = std::string(KORVANE_TEST_SERVICE_DIR) + "/systemctl";
    fs::create_directories(target_.unitFolder);
    // An existing unit file gives the dialog a unit to write its drop-in for.
    test::WriteFileBytes(target_.unitFolder + "/KvMon.service", "[Unit]\nDescription=Korvane Monitoring\n");
    ::setenv("KORVANE_FAKE_SYSTEMD", fake_.Path().c_str(), 1);
  }

  std::unique_ptr<LogonDialog> Dialog(LogonLanguage language = LogonLanguage::English) {
    // The callback collects each message the dialog would show, so tests can count and compare
    // them.
    auto d = std::make_unique<LogonDialog>(target_, language, [this](const QString& t) { messages_.push_back(t); });
    // The dialog is shown so that visibility and keyboard focus can be checked.
    d->show();
    return d;
  }
  template <typename W>
  static W* Find(QWidget& d, const char* name) {
    // Looks up a child widget by its objectName; the result is null when no widget of that name
    // and type exists.
    return d.findChild<W*>(QString::fromLatin1(name));
  }
  void Fill(QWidget& d, const QString& user, const QString& password) {
    Find<QLineEdit>(d, "txtUsername")->setText(user);
    Find<QLineEdit>(d, "txtPassword")->setText(password);
  }
  void ClickOK(QWidget& d) { QTest::mouseClick(Find<QPushButton>(d, "btnOK"), Qt::LeftButton); }
  // The drop-in is where the dialog writes the chosen account for the KvMon unit.
  std::string DropIn() const { return target_.unitFolder + "/KvMon.service.d/korvane-logon.conf"; }
  // Every file below the fake unit folder, concatenated.
  std::string AllFiles() const {
    std::string all;
    // Walks everything below fake_, including the fake systemctl's call log, so the password can
    // be proven absent from all of it.
    for (const auto& e : fs::recursive_directory_iterator(fake_.Path()))
      if (e.is_regular_file()) all += test::ReadFileBytes(e.path().string());
    return all;
  }

  test::Installation inst_;
  test::TempDir fake_;
  // services_ is declared before scope_, so it is already built when scope_(services_) runs in the
  // constructor's initializer list.
  std::shared_ptr<ScriptedServiceBackend> services_;
  ScopedServiceBackend scope_;
  ServiceInstallTarget target_;
  std::vector<QString> messages_;
};

// "GERMAN" still selects German, so case is ignored. "german " with a trailing space falls back to
// English, like "english". A missing value gives the Design language, whose caption differs from
// English in "Information".
TEST_F(Logon, ChoosesTheLanguageByTheRegistryValue) {
  struct Case {
    const char* value;  // nullptr: missing
    LogonLanguage language;
    const char* caption;
    const char* stopMessage;
  };
  const std::vector<Case> cases = {
      {nullptr, LogonLanguage::Design, "Service Logon Information", "Please stop the Monitoring Service first"},
      {"German", LogonLanguage::German, "Dienst Anmelde Informationen", "Bitte stoppen Sie zuerst den Monitoring Dienst"},
      {"GERMAN", LogonLanguage::German, "Dienst Anmelde Informationen", "Bitte stoppen Sie zuerst den Monitoring Dienst"},
      {"german ", LogonLanguage::English, "Service Logon Informations", "Please stop the Monitoring Service first"},
      {"english", LogonLanguage::English, "Service Logon Informations", "Please stop the Monitoring Service first"},
  };
  // With KvMon running, every click on OK yields exactly one message, the language's stop message.
  services_->Script("KvMon", {ServiceStatus{kServiceRunning, 0, 0}});
  for (const auto& c : cases) {
    if (c.value)
      inst_.SetValue("Language", c.value);
    else
      inst_.DeleteValue("Language");
    ASSERT_EQ(LogonLanguageFromSettings(), c.language) << (c.value ? c.value : "missing");
    messages_.clear();
    auto d = Dialog(c.language);
    EXPECT_EQ(Find<QLabel>(*d, "lblCaption")->text(), QString::fromUtf8(c.caption));
    ClickOK(*d);
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_EQ(messages_[0], QString::fromUtf8(c.stopMessage));
  }
  auto d = Dialog(LogonLanguage::German);
  EXPECT_EQ(Find<QLabel>(*d, "lblComUser")->text(), QString::fromUtf8("Domäne\\Benutzer"));
  EXPECT_EQ(Find<QPushButton>(*d, "btnCancel")->text(), QStringLiteral("&Abbrechen"));
  // The user-account choice is preselected, and the password field hides its text.
  EXPECT_TRUE(Find<QRadioButton>(*d, "rbUserAccount")->isChecked());
  EXPECT_EQ(Find<QLineEdit>(*d, "txtPassword")->echoMode(), QLineEdit::Password);
}

TEST_F(Logon, ARunningServiceChangesNothing) {
  services_->Script("KvMon", {ServiceStatus{kServiceRunning, 0, 0}});
  auto d = Dialog();
  Fill(*d, "root", "secret");
  ClickOK(*d);
  // The dialog stays open and writes no drop-in while the service runs.
  EXPECT_EQ(messages_, std::vector<QString>{QStringLiteral("Please stop the Monitoring Service first")});
  EXPECT_FALSE(test::FileExists(DropIn()));
  EXPECT_TRUE(d->isVisible());
}

TEST_F(Logon, AnEmptyUserOrPasswordIsAskedForWithTheFocusThere) {
  auto d = Dialog();
  Fill(*d, "", "secret");
  ClickOK(*d);
  // The expected text is the message exactly as the dialog spells it.
  EXPECT_EQ(messages_.back(), QStringLiteral("Please enter an unsername"));
  EXPECT_EQ(d->focusWidget(), Find<QLineEdit>(*d, "txtUsername"));
  Fill(*d, "root", "");
  ClickOK(*d);
  EXPECT_EQ(messages_.back(), QStringLiteral("Please enter a password"));
  EXPECT_EQ(d->focusWidget(), Find<QLineEdit>(*d, "txtPassword"));
  EXPECT_FALSE(test::FileExists(DropIn()));
}

TEST_F(Logon, AnExistingUserBecomesTheUnitsUserAndThePasswordIsKeptNowhere) {
  auto d = Dialog();
  // The ".\" prefix names the local machine and is dropped, so the unit's user becomes "root".
  Fill(*d, ".\\root", "Geheim-4711");
  ClickOK(*d);
  EXPECT_TRUE(messages_.empty()) << messages_.front().toStdString();
  EXPECT_EQ(d->result(), QDialog::Accepted);
  EXPECT_EQ(test::ReadFileBytes(DropIn()), "[Service]\nUser=root\n");
  // The password is checked absent from every file below the fake folder.
  EXPECT_EQ(AllFiles().find("Geheim-4711"), std::string::npos);

  // The local system account takes the drop-in away; the edits are ignored.
  auto again = Dialog();
  // Choosing the local account removes the drop-in, and the empty user and password fields raise
  // no message.
  Find<QRadioButton>(*again, "rbLocalAccount")->click();
  Fill(*again, "", "");
  ClickOK(*again);
  EXPECT_TRUE(messages_.empty());
  EXPECT_FALSE(test::FileExists(DropIn()));
}

TEST_F(Logon, AnUnknownOrMalformedUserIsNamedAndNothingIsWritten) {
  // The list covers an unknown user, another host's domain, a space inside the name, a
  // 300-character name and more than one backslash. Each must give exactly one message and write
  // nothing.
  const std::vector<std::string> users = {"no_such_user_korvane", "some-other-host\\root", "two words",
                                          std::string(300, 'a'), "back\\slash\\es"};
  for (const auto& user : users) {
    messages_.clear();
    auto d = Dialog();
    Fill(*d, QString::fromStdString(user), "pw");
    ClickOK(*d);
    ASSERT_EQ(messages_.size(), 1u) << user;
    EXPECT_FALSE(messages_[0].isEmpty());
    EXPECT_TRUE(d->isVisible()) << user;
    EXPECT_FALSE(test::FileExists(DropIn())) << user;
  }
  EXPECT_NE(messages_.back().toStdString().find("back\\slash\\es"), std::string::npos) << "the error names the user";
  // No "calls" file means the fake systemctl was never run.
  EXPECT_EQ(test::FileExists(fake_.File("calls")), false) << "systemd is not asked to reload";
}

// InstallService and SetServiceAccount give a false result on success and a true one on failure. A
// second install keeps the account. An unknown user fails and leaves the account as it was.
// LOCALSYSTEM clears the account, and the arguments stay untouched.
TEST(ServiceAccount, TheBuiltInEntryKeepsTheAccount) {
  test::TempDir dir;
  ServiceInstallTarget target;
  target.kind = ServiceInstallTarget::Kind::Builtin;
  target.builtinFolder = dir.File("services");
  ServiceInstallSpec spec{"KvMon", "Korvane Monitoring", kServiceAutoStart, "/bin/sleep", {"60"}, true};
  ASSERT_FALSE(InstallService(spec, target));
  BuiltinServiceBackend manager({target.builtinFolder});
  ASSERT_FALSE(SetServiceAccount("KvMon", "root", target));
  EXPECT_EQ(manager.ReadDefinition("KvMon")->account, "root");
  ASSERT_FALSE(InstallService(spec, target)) << "installing again";
  EXPECT_EQ(manager.ReadDefinition("KvMon")->account, "root") << "a new installation keeps the account";
  EXPECT_TRUE(SetServiceAccount("KvMon", "nobody-korvane-x", target));
  EXPECT_EQ(manager.ReadDefinition("KvMon")->account, "root");
  ASSERT_FALSE(SetServiceAccount("KvMon", "LOCALSYSTEM", target));
  EXPECT_EQ(manager.ReadDefinition("KvMon")->account, "");
  EXPECT_EQ(manager.ReadDefinition("KvMon")->arguments, std::vector<std::string>{"60"});
}

}  // namespace
}  // namespace korvane
