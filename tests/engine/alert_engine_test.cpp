// Actions and alerts in the running engine: a stopped service is restarted by
// its action, and the failure mail lists the action's result line.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "alert_fixture.h"
#include "korvane/common/cipher.h"
#include "korvane/common/database_log.h"
#include "korvane/engine/alert_notifier.h"
#include "korvane/engine/engine.h"
#include "korvane/engine/host_probes.h"
#include "korvane/platform/event_log.h"
#include "korvane/platform/ini_file.h"
#include "resolver_files.h"
#include "servers/dns_server.h"
#include "servers/smtp_server.h"

namespace korvane::test {
namespace {

class AlertEngineTest : public AlertFixture {};

TEST_F(AlertEngineTest, RestartActionThenFailureMailSmsAndBackToNormal) {
  ASSERT_TRUE(CreateLogDatabase(install_.File("Log/log.db")));
  const std::string restart = Action("SERVICE:Demo Service", {"Computer:", "Username:", "Password:", "Ctrl:2"});
  WriteMonitors("[0]\r\nMonitoryType=SERVICE\r\nDisplayName=Demo Service\r\nCheckInterval=1 minute(s)\r\n"
                "ScheduleMonitoring=1\r\nNotifiyBackups=1\r\nEMailRecipients=ops@x\r\nSMSRecipients=+49170444\r\n"
                "ACTION1=" + EncryptText(restart) + "\r\n[0Schedule]\r\n0=7, 00:00 - 23:59\r\n");
  EngineOptions options;
  options.notifier = std::make_shared<AlertNotifier>(channels_, ProcessTerminator{});
  options.reportDelay = std::chrono::milliseconds(0);
  Engine engine(options);
  engine.Initialize();
  auto pass = [&] {
    engine.RunPass();
    ASSERT_TRUE(engine.WaitIdle(std::chrono::seconds(30)));
    clock_.Advance(std::chrono::minutes(1));
    IniFile::ClearCache();
  };

  services_->Script("demo", {ServiceStatus{kServiceStopped, 0, 0}});
  const auto before = clock_.Now();
  engine.RunPass();
  ASSERT_TRUE(engine.WaitIdle(std::chrono::seconds(30)));
  EXPECT_GE(clock_.Now() - before, kActionPause) << "the actions come after their pause";
  clock_.Advance(std::chrono::minutes(1));
  IniFile::ClearCache();
  ASSERT_EQ(channels_->Mails().size(), 1u) << LogText();
  const std::string result = "[515]: \"Demo Service\" [366] " + LocalComputerName() + " ([364])";
  const auto body = channels_->Mails()[0].bodyLines;
  EXPECT_NE(std::find(body.begin(), body.end(), result), body.end()) << LogText();
  EXPECT_NE(LogText().find(result), std::string::npos);
  ASSERT_EQ(SmsRequests().size(), 1u);
  EXPECT_EQ(SmsRequestNumber(SmsRequests()[0]), "+49170444");

  // The restart brought the service back: the next pass passes and tells so.
  pass();
  ASSERT_EQ(channels_->Mails().size(), 2u);
  const auto backOk = channels_->Mails()[1].bodyLines;
  EXPECT_NE(std::find(backOk.begin(), backOk.end(), "[201]\"Demo Service\" [539]."), backOk.end());
  EXPECT_EQ(SmsRequests().size(), 2u);
}

// The file and directory checks name their failed sub-test by number; the
// notice must tell of that sub-test and no other.
TEST_F(AlertEngineTest, FileAndDirectoryNoticesNameTheSubTestThatFailed) {
  const std::string dir = install_.File("watched");
  std::filesystem::create_directories(dir);
  WriteFileBytes(dir + "/app.log", "x");
  auto section = [](int n, const std::string& type, const std::string& keys) {
    const std::string i = std::to_string(n);
    return "[" + i + "]\r\nMonitoryType=" + type + "\r\nCheckInterval=1 minute(s)\r\nScheduleMonitoring=1\r\n" +
           "EMailRecipients=ops@x\r\n" + keys + "[" + i + "Schedule]\r\n0=7, 00:00 - 23:59\r\n";
  };
  WriteMonitors(section(0, "DIRECTORY", "Directory=" + dir + "\r\nAlertExists=1\r\n") +
                section(1, "FILE", "Filename=" + dir + "/app.log\r\nNotifyFileExists=1\r\n"));
  EngineOptions options;
  options.notifier = std::make_shared<AlertNotifier>(channels_, ProcessTerminator{});
  options.reportDelay = std::chrono::milliseconds(0);
  Engine engine(options);
  engine.Initialize();
  engine.RunPass();
  ASSERT_TRUE(engine.WaitIdle(std::chrono::seconds(30)));
  std::vector<std::string> details;
  for (const AlertMail& mail : channels_->Mails()) details.push_back(mail.bodyLines.at(3));
  std::sort(details.begin(), details.end());
  EXPECT_EQ(details, (std::vector<std::string>{"[198]" + dir + "/app.log [402].", "[225]\"" + dir + "\" [402]"}))
      << LogText();
}

// A notice reads the action and alert modes and the recipients, and the
// report the rows, from the engine's view of the monitor file: no second
// parsed copy of the file anywhere in the process. What another program
// changes in the file counts from the next pass.
TEST_F(AlertEngineTest, NoticesAndTheReportReadTheEnginesViewAndFollowOtherProgramsChanges) {
  WriteFileBytes(install_.File("Korvane.ini"),
                 ReadFileBytes(install_.File("Korvane.ini")) + "[Summary]\r\nGenerateSummary=1\r\n");
  const std::string missing = install_.File("missing.log");
  WriteMonitors("[0]\r\nMonitoryType=FILE\r\nFilename=" + missing +
                "\r\nNotifyFileNotExists=1\r\nCheckInterval=1 minute(s)\r\nScheduleMonitoring=1\r\n"
                "AlertType=0\r\nActionType=0\r\nEMailRecipients=first@x\r\nACTION1=" +
                EncryptText("AUDIO:/snd/alarm.wav") + "\r\n[0Schedule]\r\n0=7, 00:00 - 23:59\r\n");
  EngineOptions options;
  options.notifier = std::make_shared<AlertNotifier>(channels_, ProcessTerminator{});
  options.reportDelay = std::chrono::milliseconds(0);
  options.groupStatusWrites = true;
  Engine engine(options);
  engine.Initialize();
  auto pass = [&] {
    engine.RunPass();
    ASSERT_TRUE(engine.WaitIdle(std::chrono::seconds(30)));
    clock_.Advance(std::chrono::minutes(1));
  };
  // Another program's edit, and nothing of it left in this process's cache.
  auto otherProgramWrites = [&](const std::string& key, const std::string& value) {
    ASSERT_TRUE(engine.FlushStatusFiles());
    IniFile(MonitorFile()).WriteString("0", key, value);
    IniFile::ClearCache();
  };
  auto recipients = [&] {
    std::vector<std::string> to;
    for (const AlertMail& mail : channels_->Mails()) to.push_back(mail.recipientAddress);
    return to;
  };

  pass();
  EXPECT_EQ(recipients(), std::vector<std::string>{"first@x"}) << LogText();
  EXPECT_EQ(channels_->Sounds().size(), 1u) << "action mode 0 runs the actions";
  EXPECT_NE(ReadFileBytes(install_.File("Temp/Temp.htm")).find(missing), std::string::npos) << "the report's row";
  EXPECT_FALSE(IniFile::HoldsCopyOf(MonitorFile())) << "a notice or the report parsed the file again";

  otherProgramWrites("EMailRecipients", "second@x");
  otherProgramWrites("ActionType", "3");  // never
  pass();
  EXPECT_EQ(recipients(), (std::vector<std::string>{"first@x", "second@x"}));
  EXPECT_EQ(channels_->Sounds().size(), 1u) << "the action mode that says never";
  EXPECT_FALSE(IniFile::HoldsCopyOf(MonitorFile()));

  otherProgramWrites("AlertType", "1");  // at the first failure only; this is the third
  pass();
  EXPECT_EQ(recipients().size(), 2u);
  EXPECT_FALSE(IniFile::HoldsCopyOf(MonitorFile()));
}

// "Only once" on an event-log monitor: every notice of the first check that
// finds matching records goes out, the checks after it that still find some
// stay quiet, and a check that finds none re-arms the alert.
TEST_F(AlertEngineTest, EventLogOnlyOnceAlertsAtTheFirstFailingCheckAfterAQuietOne) {
  auto store = std::make_shared<BuiltinEventLog>(install_.File("Log/eventlog.db"));
  ScopedEventLog scope(store);
  const auto error = [](std::uint32_t id) {
    NewEventRecord r;
    r.type = EventRecordType::Error;
    r.source = "Tests";
    r.eventId = id;
    r.message = "disk failing";
    return r;
  };
  store->Append("System", error(1));
  WriteMonitors("[0]\r\nMonitoryType=EVENTLOG\r\nEventLogFile=System\r\nEventType_Error=1\r\nAlertType=1\r\n"
                "CheckInterval=1 minute(s)\r\nScheduleMonitoring=1\r\nEMailRecipients=ops@x\r\n"
                "[0Schedule]\r\n0=7, 00:00 - 23:59\r\n");
  EngineOptions options;
  options.notifier = std::make_shared<AlertNotifier>(channels_, ProcessTerminator{});
  options.reportDelay = std::chrono::milliseconds(0);
  Engine engine(options);
  engine.Initialize();
  std::size_t mailsBefore = 0;
  // One pass after Appending `ids`: the number of mails it sent.
  const auto pass = [&](std::vector<std::uint32_t> ids) {
    for (std::uint32_t id : ids) store->Append("System", error(id));
    engine.RunPass();
    EXPECT_TRUE(engine.WaitIdle(std::chrono::seconds(30)));
    clock_.Advance(std::chrono::minutes(1));
    IniFile::ClearCache();
    const std::size_t sent = channels_->Mails().size() - mailsBefore;
    mailsBefore = channels_->Mails().size();
    return sent;
  };
  EXPECT_EQ(pass({}), 0u) << "the first check takes the baseline";
  EXPECT_EQ(pass({2, 3}), 2u) << "both records of the first failing check";
  EXPECT_EQ(pass({4}), 0u) << "still failing";
  EXPECT_EQ(pass({}), 0u) << "quiet: the count restarts";
  EXPECT_EQ(pass({5}), 1u) << "the first failing check after the quiet one";
  EXPECT_EQ(pass({6}), 0u) << LogText();
  EXPECT_EQ(IniFile(MonitorFile()).ReadString("0", "Alerts", "?"), "0") << "no alert counter moves";
}

// The same failure with the real mail client: the mail reaches a local SMTP
// server, with the action's result line in its text.
TEST_F(AlertEngineTest, FailureMailReachesARealSmtpServer) {
  SmtpServer smtp;
  IniFile(install_.File("Korvane.ini")).WriteString("SMTP", "Host", "127.0.0.1");
  IniFile(install_.File("Korvane.ini")).WriteString("SMTP", "Port", std::to_string(smtp.Port()));
  const std::string restart = Action("SERVICE:Demo Service", {"Computer:", "Username:", "Password:", "Ctrl:2"});
  WriteMonitors("[0]\r\nMonitoryType=SERVICE\r\nDisplayName=Demo Service\r\nCheckInterval=1 minute(s)\r\n"
                "ScheduleMonitoring=1\r\nEMailRecipients=ops@example.org\r\n"
                "ACTION1=" + EncryptText(restart) + "\r\n[0Schedule]\r\n0=7, 00:00 - 23:59\r\n");
  EngineOptions options;
  options.notifier = MakeEngineNotifier();
  options.reportDelay = std::chrono::milliseconds(0);
  Engine engine(options);
  engine.Initialize();
  services_->Script("demo", {ServiceStatus{kServiceStopped, 0, 0}});
  engine.RunPass();
  ASSERT_TRUE(engine.WaitIdle(std::chrono::seconds(60)));
  const auto messages = smtp.Messages();
  ASSERT_EQ(messages.size(), 1u) << LogText();
  EXPECT_EQ(messages[0].recipients, std::vector<std::string>{"ops@example.org"});
  EXPECT_EQ(messages[0].from, "korvane@local");
  const std::string result = "[515]: \"Demo Service\" [366] " + LocalComputerName() + " ([364])";
  EXPECT_NE(messages[0].data.find(result), std::string::npos) << messages[0].data;
}

// A mail server given by a name: the name is looked up on the engine's loop
// (asking the test's name server alone), so a name without an address gets
// a line of its own, and one the name server answers reaches the server,
// libcurl looking nothing up itself (".test" names resolve nowhere else).
TEST_F(AlertEngineTest, TheMailServersNameIsLookedUpOnTheEnginesLoop) {
  SmtpServer smtp;
  IniFile(install_.File("Korvane.ini")).WriteString("SMTP", "Host", "mail.korvane.test");
  IniFile(install_.File("Korvane.ini")).WriteString("SMTP", "Port", std::to_string(smtp.Port()));
  WriteMonitors("[0]\r\nMonitoryType=SERVICE\r\nDisplayName=Demo Service\r\nCheckInterval=1 minute(s)\r\n"
                "ScheduleMonitoring=1\r\nEMailRecipients=ops@example.org\r\n[0Schedule]\r\n0=7, 00:00 - 23:59\r\n");
  services_->Script("demo", {ServiceStatus{kServiceStopped, 0, 0}});
  struct Case {
    std::vector<std::string> addresses;
    std::size_t messages;  // so far
    std::string line;
  };
  const Case cases[] = {
      {{}, 0, "E-mail alert of monitor 0 to ops@example.org not sent: the name of the server mail.korvane.test did not resolve"},
      {{"127.0.0.1"}, 1, ""},
  };
  for (const Case& c : cases) {
    DnsScript script;
    script.addresses = c.addresses;
    DnsServer names(script);
    EngineOptions options;
    options.notifier = MakeEngineNotifier();
    options.reportDelay = std::chrono::milliseconds(0);
    Engine engine(options);
    TempDir resolver;
    ASSERT_TRUE(SetLoopResolverFiles(*engine.State().loop, WriteResolverFiles(resolver.Path(), {"127.0.0.1"}, names.Port())));
    engine.Initialize();
    engine.RunPass();
    ASSERT_TRUE(engine.WaitIdle(std::chrono::seconds(60)));
    EXPECT_FALSE(names.QueryFlags().empty()) << "the engine's loop asked no name server";
    EXPECT_EQ(smtp.Messages().size(), c.messages) << LogText();
    if (!c.line.empty()) {
      EXPECT_NE(LogText().find(c.line), std::string::npos) << LogText();
    }
  }
}

}  // namespace
}  // namespace korvane::test
