// The alerter: comma text, the SMS cut, the decision, the texts of a notice
// byte for byte, and the sending to every recipient.

#include "korvane/engine/alerter.h"

#include <gtest/gtest.h>

#include "alert_fixture.h"
#include "korvane/common/cipher.h"
#include "korvane/engine/alert_notifier.h"
#include "korvane/platform/registry.h"

namespace korvane::test {
namespace {

using Lines = std::vector<std::string>;

TEST(SplitCommaText, FollowsTheStringListRule) {
  struct Case { const char* text; Lines items; const char* why; } cases[] = {
      {"a@x, b@y", {"a@x", "b@y"}, "comma and blank separate"},
      {"\"x,y\"", {"x,y"}, "a quoted item keeps its comma"},
      {"a,,b", {"a", "", "b"}, "two commas give an empty item"},
      {"a,", {"a", ""}, "a comma at the end gives an empty item"},
      {"pc1 (desk)", {"pc1", "(desk)"}, "a blank cuts an unquoted item"},
      {"\"say \"\"hi\"\"\",b", {"say \"hi\"", "b"}, "a doubled quote stands for one"},
      {" \t\r\n a", {"a"}, "blanks and control characters before an item are skipped"},
      {"a\tb", {"a", "b"}, "a control character ends an unquoted item"},
      {"", {}, "nothing"},
      {"\"open", {"open"}, "an unclosed quote runs to the end"},
      {"Jürgen,Æ", {"Jürgen", "Æ"}, "UTF-8 letters are no blanks"},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitCommaText(c.text), c.items) << c.why;
}

TEST(CutSmsText, CountsCharactersNotBytes) {
  auto umlauts = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "ä";
    return s;
  };
  EXPECT_EQ(CutSmsText(umlauts(159)), umlauts(159));
  EXPECT_EQ(CutSmsText(umlauts(160)), umlauts(160));
  EXPECT_EQ(CutSmsText(umlauts(161)), umlauts(160));
  EXPECT_EQ(CutSmsText("x" + umlauts(200)), "x" + umlauts(159));
  EXPECT_EQ(CutSmsText(std::string(200, 'a')), std::string(160, 'a'));
}

class AlerterTest : public AlertFixture {
 protected:
  // Builds a service failure notice for section 0 and sends it.
  void SendServiceFailure(const std::vector<std::string>& results = {}) {
    auto monitor = Monitor("SERVICE", {{"DisplayName", "Demo Service"}, {"Computername", "srv1"}});
    monitor->FailureCount = 1;
    TAlerter alerter(*channels_);
    alerter.Index = 0;
    alerter.ClassName = "TServiceMon";
    alerter.LoadRecipients();
    alerter.BuildFailureTexts(*monitor, -1, "", results);
    alerter.Send(*monitor);
  }
  Lines MailRecipients() const {
    Lines out;
    for (const AlertMail& m : channels_->Mails()) out.push_back(m.recipientAddress);
    return out;
  }
};

TEST_F(AlerterTest, ShouldNotifyReadsTheAlertModeLive) {
  // One alerter throughout: every row rewrites the file, so a cached value
  // would show.
  auto monitor = Monitor("SERVICE");
  TAlerter alerter(*channels_);
  alerter.Index = 0;
  alerter.ClassName = "TServiceMon";
  struct Row { const char* mode; const char* checks; int failures; bool notify; const char* why; } rows[] = {
      {"0", nullptr, 5, true, "always"},
      {nullptr, nullptr, 7, true, "a missing mode is 0"},
      {"1", nullptr, 1, true, "once: the first failure"},
      {"1", nullptr, 2, false, "once: not the second"},
      {"2", "3", 1, true, "every 3: the first failure of the outage"},
      {"2", "3", 2, false, "every 3: not the second"},
      {"2", "3", 3, true, "every 3: the third"},
      {"2", "3", 4, false, "every 3: not the fourth"},
      {"2", "3", 6, true, "every 3: the sixth"},
      {"2", "0", 2, true, "a number of checks below 1 counts as 1"},
      {"2", nullptr, 5, true, "a missing number of checks counts as 1"},
      {"3", nullptr, 1, false, "unknown mode"},
      {"-1", nullptr, 1, false, "unknown mode"},
  };
  for (const Row& r : rows) {
    std::string section = "[0]\r\nMonitoryType=SERVICE\r\n";
    if (r.mode) section += std::string("AlertType=") + r.mode + "\r\n";
    if (r.checks) section += std::string("AlertOfflineChecks=") + r.checks + "\r\n";
    WriteMonitors(section);
    monitor->FailureCount = r.failures;
    monitor->PassCount = 1;  // the pass count plays no part
    EXPECT_EQ(alerter.ShouldNotify(*monitor), r.notify) << r.why;
  }
  WriteMonitors("[0]\r\nMonitoryType=PRINTER\r\nAlertType=0\r\n");
  monitor->FailureCount = 1;
  for (const char* never : {"TPrinterMon", "TzunoMailLoopMon", ""}) {
    alerter.ClassName = never;
    EXPECT_FALSE(alerter.ShouldNotify(*monitor)) << never;
  }
}

TEST_F(AlerterTest, ServiceFailureTextsWithAndWithoutActions) {
  install_.SetValue("Language", "english");
  auto monitor = Monitor("SERVICE", {{"DisplayName", "Demo Service"}, {"Computername", "srv1"}});
  TAlerter alerter(*channels_);
  const Lines results{"[363]: \"Demo Service\" [366] srv1 ([364])", "[370]: \"/bin/fix\" ([365])"};
  alerter.BuildFailureTexts(*monitor, -1, "", results);
  const std::string head = "[194]srv1[226] Monday, January 5, 2026 at 12:00:00";
  EXPECT_EQ(alerter.MailLines, (Lines{head, "", "Details:", "[201]\"Demo Service\"[209].", "", "", "[75]:", results[0],
                                      results[1], "", "", "[196].", "[197]"}));
  EXPECT_EQ(alerter.NetText, "[194]srv1[195]\n\r\n\r[201]Demo Service[209]\n\r");
  EXPECT_EQ(alerter.SmsText, "[41] Demo Service (srv1)[209]");

  alerter.BuildFailureTexts(*monitor, -1, "", {});
  EXPECT_EQ(alerter.MailLines,
            (Lines{head, "", "Details:", "[201]\"Demo Service\"[209].", "", "", "[196].", "[197]"}));
}

TEST_F(AlerterTest, MissingLanguageGivesGermanDateWords) {
  auto monitor = Monitor("SERVICE", {{"DisplayName", "D"}, {"Computername", "srv1"}});
  TAlerter alerter(*channels_);
  alerter.BuildFailureTexts(*monitor, -1, "", {});
  EXPECT_EQ(alerter.MailLines.at(0), "[194]srv1[226] Montag, Januar 5, 2026 um 12:00:00");
}

TEST_F(AlerterTest, BackToNormalTexts) {
  install_.SetValue("Language", "english");
  TAlerter alerter(*channels_);
  auto sql = Monitor("SQL", {{"UserDSN", "Sales"}});
  alerter.BuildBackOkTexts(*sql);
  EXPECT_EQ(alerter.MailLines, (Lines{"", "Details:", "[260] \"Sales\" [539].", "", "", "[196].", "[197]"}));
  EXPECT_EQ(alerter.NetText, "\n\r[260] \"Sales\" [539].\n\r");
  EXPECT_EQ(alerter.SmsText, "[260] \"Sales\" [539].");

  auto service = Monitor("SERVICE", {{"DisplayName", "Demo Service"}, {"Computername", "srv1"}});
  alerter.BuildBackOkTexts(*service);
  EXPECT_EQ(alerter.MailLines,
            (Lines{"Computer: srv1", "[538]:  Monday, January 5, 2026 at 12:00:00", "", "Details:",
                   "[201]\"Demo Service\" [539].", "", "", "[196].", "[197]"}));
  EXPECT_EQ(alerter.NetText, "Computer: srv1\n\r\n\r[201]\"Demo Service\" [539].\n\r");
  EXPECT_EQ(alerter.SmsText, "[201]\"Demo Service\" [539]");

  auto isdn = Monitor("ISDN");
  alerter.BuildBackOkTexts(*isdn);
  EXPECT_EQ(alerter.SmsText, "[550] [539]") << "no empty SMS";
}

TEST_F(AlerterTest, FileAndDirectorySubTestTexts) {
  TAlerter alerter(*channels_);
  auto file = Monitor("FILE", {{"Filename", "/var/log/app.log"}, {"AlertString", "panic"}});
  alerter.BuildFailureTexts(*file, kFileContainsText, "", {});
  EXPECT_EQ(alerter.MailLines.at(3), "[198]/var/log/app.log [388] \"panic\".");
  EXPECT_EQ(alerter.SmsText, "[198] app.log [388] \"panic\"");

  auto dir = Monitor("DIRECTORY", {{"Directory", "/srv/in"}, {"CheckString", "ERR"}});
  alerter.BuildFailureTexts(*dir, kDirectoryContainsText, "a.txt", {});
  EXPECT_EQ(alerter.MailLines.at(3), "[198]\"/srv/in/a.txt\" [388] \"ERR\"");
  EXPECT_TRUE(alerter.NetText.ends_with("[198]\"/srv/in/a.txt\" [388] \"ERR\"\n\r"));
  EXPECT_EQ(alerter.SmsText, "[198]\"a.txt\" [388] \"ERR\"");
}

TEST_F(AlerterTest, EventLogMailLayoutAndShortTextsForTheOtherChannels) {
  install_.SetValue("Language", "english");
  auto monitor = Monitor("EVENTLOG");
  TAlerter alerter(*channels_);
  EventLogEntry entry{"Disk", "", clock_.Now(), 7, "None", 1, "bad block"};
  alerter.BuildEventLogFailureTexts(*monitor, entry);
  const std::string c = LocalComputerName();
  EXPECT_EQ(alerter.MailLines,
            (Lines{"[194]" + c + "[226] Monday, January 5, 2026 at 12:00:00", "", "Details:",
                   "The following EventLog entry was added:", "", "Source name:Disk", "Username: N/A",
                   "Date/Time: 05.01.2026 12:00:00", "7", "", "Category: None", "Type: Error", "",
                   "Description:bad block", "", "", "[196].", "[197]"}));
  EXPECT_FALSE(alerter.NetText.empty());
  EXPECT_NE(alerter.SmsText.find("Disk"), std::string::npos);
  EXPECT_EQ(EventTypeWord(5), "Audit failure");
  EXPECT_EQ(EventTypeWord(6), "");
}

TEST_F(AlerterTest, OneMailPerNonEmptyRecipient) {
  struct Case { const char* list; Lines mails; } cases[] = {
      {"a@x, b@y", {"a@x", "b@y"}},
      {"\"x,y\",c@z", {"x,y", "c@z"}},
      {"a,,b", {"a", "b"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    channels_ = std::make_shared<RecordingAlertChannels>();
    WriteMonitors(std::string("[0]\r\nMonitoryType=SERVICE\r\nEMailRecipients=") + c.list + "\r\n");
    SendServiceFailure();
    EXPECT_EQ(MailRecipients(), c.mails) << c.list;
  }
}

TEST_F(AlerterTest, MailCarriesTheSmtpSettingsAndNeverLogsThePassword) {
  WriteFileBytes(install_.File("Korvane.ini"),
                 "[General]\r\nUseLog=1\r\nLogFileSize=1000\r\n[SMTP]\r\nHost=mail.local\r\nPort=2525\r\nPassword=" +
                     EncryptText("s3cret") + "\r\nUseAuthentication=1\r\nSubject=Alarm\r\n");
  WriteMonitors("[0]\r\nMonitoryType=SERVICE\r\nEMailRecipients=bad@x,good@y\r\nNetSendRecipients=pc1\r\n");
  channels_->FailFor("bad@x");
  SendServiceFailure({"line one"});
  ASSERT_EQ(MailRecipients(), (Lines{"bad@x", "good@y"})) << "one failure costs nobody else";
  const AlertMail mail = channels_->Mails()[1];
  EXPECT_EQ(mail.host, "mail.local");
  EXPECT_EQ(mail.port, "2525");
  EXPECT_EQ(mail.password, "s3cret");
  EXPECT_TRUE(mail.useAuthentication);
  EXPECT_EQ(mail.subject, "Alarm");
  EXPECT_NE(std::find(mail.bodyLines.begin(), mail.bodyLines.end(), "line one"), mail.bodyLines.end());
  ASSERT_EQ(channels_->Messages().size(), 1u);
  EXPECT_EQ(channels_->Messages()[0].destination, "pc1");
  EXPECT_NE(LogText().find("E-mail alert of monitor 0 to bad@x not sent: no answer from mail.local"),
            std::string::npos)
      << LogText();
  EXPECT_EQ(LogText().find("s3cret"), std::string::npos);
}

TEST_F(AlerterTest, EverySmsRecipientGetsARequestWithTheSameText) {
  services_->Script("svcSMS", {ServiceStatus{kServiceStopped, 0, 0}});
  WriteMonitors("[0]\r\nMonitoryType=SERVICE\r\nSMSRecipients=+49170111, ,+49170222\r\n");
  SendServiceFailure();
  const Lines files = SmsRequests();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(SmsRequestText(files[0]), "[41] Demo Service (srv1)[209]");
  EXPECT_EQ(SmsRequestText(files[1]), SmsRequestText(files[0]));
  Lines numbers{SmsRequestNumber(files[0]), SmsRequestNumber(files[1])};
  std::sort(numbers.begin(), numbers.end());
  EXPECT_EQ(numbers, (Lines{"+49170111", "+49170222"}));
  const Lines calls = services_->Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "start svcSMS"), calls.end()) << "the gateway is started";
}

TEST_F(AlerterTest, AnUnwritableRequestFailsAlone) {
  // The gateway's folder lies below a plain file: no request can be written.
  install_.SetValue(kTextoraKey, "AppPath", install_.File("Korvane.ini/"));
  WriteMonitors("[0]\r\nMonitoryType=SERVICE\r\nSMSRecipients=111,222\r\nNetSendRecipients=pc1\r\n");
  EXPECT_NO_THROW(SendServiceFailure());
  EXPECT_EQ(channels_->Messages().size(), 1u);
  EXPECT_NE(LogText().find("SMS request of monitor 0 for 111 not written"), std::string::npos) << LogText();
  EXPECT_NE(LogText().find("SMS request of monitor 0 for 222 not written"), std::string::npos) << LogText();
}

TEST_F(AlerterTest, ARecipientWithALineBreakIsRefused) {
  TAlerter alerter(*channels_);
  alerter.Index = 0;
  alerter.EMailRecipients = {"a\r\nBcc: x@y", "ok@z"};
  alerter.SMSRecipients = {"1\n[SMS]"};
  alerter.MailLines = {"x"};
  alerter.SmsText = "x";
  alerter.SendBackOk();
  EXPECT_EQ(MailRecipients(), Lines{"ok@z"});
  EXPECT_TRUE(SmsRequests().empty());
  EXPECT_NE(LogText().find("E-mail alert of monitor 0 not sent: the recipient holds a control character"),
            std::string::npos)
      << LogText();
}

TEST_F(AlerterTest, EventLogRecipientsComeFromTheAddressBook) {
  std::filesystem::create_directories(install_.File("Addressbook"));
  WriteFileBytes(install_.File("Addressbook/AddressBook.dat"),
                 "[0]\r\nType=Person\r\nName=Anna\r\nEMail=anna@x\r\nPhone=+49170333\r\n"
                 "[1]\r\nType=Host\r\nName=Desk\r\nHost=desk1\r\n");
  WriteMonitors("[0]\r\nMonitoryType=EVENTLOG\r\nAlertRecipients=Anna,Desk,Nobody\r\n");
  auto monitor = Monitor("EVENTLOG");
  monitor->FailureCount = 1;
  AlertNotifier notifier(channels_, {});
  Notice notice{0, "TEventLogMon", monitor.get(), -1, ""};
  notifier.SendFailureAlert(notice, {});
  EXPECT_EQ(MailRecipients(), Lines{"anna@x"});
  ASSERT_EQ(channels_->Messages().size(), 1u);
  EXPECT_EQ(channels_->Messages()[0].destination, "desk1");
  ASSERT_EQ(SmsRequests().size(), 1u);
  EXPECT_EQ(SmsRequestNumber(SmsRequests()[0]), "+49170333");
  EXPECT_NE(LogText().find("Alert recipient \"Nobody\" of monitor 0 is not in the address book"), std::string::npos)
      << LogText();
}

TEST_F(AlerterTest, BackToNormalGoesOutWhateverTheAlertMode) {
  WriteMonitors("[0]\r\nMonitoryType=SERVICE\r\nAlertType=3\r\nEMailRecipients=a@x\r\n");
  auto monitor = Monitor("SERVICE", {{"DisplayName", "Demo Service"}});
  AlertNotifier notifier(channels_, {});
  Notice notice{0, "TServiceMon", monitor.get(), -1, ""};
  notifier.SendFailureAlert(notice, {});
  EXPECT_TRUE(channels_->Mails().empty());
  notifier.SendBackOkAlert(notice);
  EXPECT_EQ(MailRecipients(), Lines{"a@x"});
}

}  // namespace
}  // namespace korvane::test
