// The engine's stop as a failure notice in flight meets it: nothing starts
// after it (no further mail, no SMS gateway, no program of an action), and
// the failure it met is on disk when the stop returns.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "engine_fixture.h"
#include "korvane/common/cipher.h"
#include "korvane/common/paths.h"
#include "korvane/common/texts.h"
#include "korvane/engine/alert_notifier.h"
#include "korvane/engine/host_probes.h"
#include "korvane/platform/file_io.h"
#include "korvane/platform/process_table.h"
#include "resolver_files.h"
#include "servers/silent_dns_server.h"
#include "servers/smtp_server.h"

namespace korvane::test {
namespace {

using namespace std::chrono_literals;

// Waits (real time, generously) until `condition` holds.
bool Eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class EngineStopTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    SetGeneral("EnableDBLogging", "1");
    IniFile(install_.File("Korvane.ini")).WriteString("SMTP", "Host", "127.0.0.1");
    IniFile(install_.File("Korvane.ini")).WriteString("SMTP", "SenderAddress", "korvane@local");
    std::filesystem::create_directories(install_.File("gateway"));
    install_.SetValue(kTextoraKey, "AppPath", install_.File("gateway/"));
    WriteFileBytes(install_.File("big.txt"), "more than nothing");
  }

  // A file monitor that fails at every check (the file is larger than 0
  // bytes), with the given keys ("Key=value\r\n" lines).
  std::string FailingFileMonitor(const std::string& keys) {
    return Section(0, "FILE",
                   "Filename=" + install_.File("big.txt") +
                       "\r\nNotificationExtends=1\r\nExtSize=0\r\nExtendValue=Bytes\r\n" + keys);
  }
  void UseMailServer(const SmtpServer& smtp) {
    IniFile(install_.File("Korvane.ini")).WriteString("SMTP", "Port", std::to_string(smtp.Port()));
  }
  std::vector<std::string> SmsRequests() const {
    const std::string dir = install_.File("gateway/SMS/Out");
    return std::filesystem::exists(dir) ? ListDir(dir) : std::vector<std::string>{};
  }
};

// The stop comes while the first of two mails waits for the server's
// greeting, which comes within the stop's mail bound. That mail ends
// normally; the second one never connects, and the SMS gateway (a service of
// the built-in supervisor, stopped) is not started for the SMS request,
// which is still written.
TEST_F(EngineStopTest, AMailInFlightIsTheLastThingTheNoticeStarts) {
  SmtpScript script;
  script.greetingDelay = 1s;
  SmtpServer smtp(script);
  UseMailServer(smtp);
  const std::string started = install_.File("gateway-started");
  auto supervisor = std::make_shared<BuiltinServiceBackend>(
      BuiltinServiceOptions{install_.File("services"), 5000ms, 100ms});
  supervisor->DefineService({"svcSMS", "SMS gateway", "/bin/sh",
                             {"-c", "echo started > \"$0\"; exec sleep 60", started}, kServiceDemandStart, ""});
  ScopedServiceBackend scope(supervisor);
  WriteFileBytes(MonitorFile(),
                 FailingFileMonitor("EMailRecipients=first@x,second@x\r\nSMSRecipients=+49170444\r\n"));

  auto engine = Start(MakeEngineNotifier(), {}, true);
  engine->RunPass();
  ASSERT_TRUE(Eventually([&] { return smtp.Connections() >= 1; })) << LogText();
  std::ostringstream errors;
  const int code = engine->Shutdown(errors);
  engine.reset();  // waits for whatever still runs

  EXPECT_EQ(smtp.Connections(), 1) << "no mail connects after the stop";
  EXPECT_EQ(smtp.Messages().size(), 1u) << "the mail in flight went out";
  EXPECT_FALSE(FileExists(started)) << "the SMS gateway was started after the stop";
  EXPECT_FALSE(supervisor->RunningPid("svcSMS").has_value());
  EXPECT_EQ(SmsRequests().size(), 1u) << "the request file is quick and still written";
  EXPECT_NE(LogText().find("E-mail alert of monitor 0 to second@x not sent: the engine is stopping"),
            std::string::npos)
      << LogText();
  EXPECT_NE(LogText().find("SMS gateway not started for the alert of monitor 0: the engine is stopping"),
            std::string::npos)
      << LogText();
  EXPECT_EQ(code, 0) << errors.str();
  if (supervisor->RunningPid("svcSMS")) supervisor->Stop("svcSMS");
}

// The stop comes 1.5 s into a mail whose server greets after 5 s: the mail
// cannot finish within the stop's bound and is given up with its line, and
// what the check decided (status, alert counts, database row) is on disk.
TEST_F(EngineStopTest, AFailureDecidedBeforeItsMailIsOnDiskWhenTheStopReturns) {
  SmtpScript script;
  script.greetingDelay = 5s;
  SmtpServer smtp(script);
  UseMailServer(smtp);
  WriteFileBytes(MonitorFile(), FailingFileMonitor("EMailRecipients=ops@x\r\n"));

  auto engine = Start(MakeEngineNotifier(), {}, true);
  engine->RunPass();
  ASSERT_TRUE(Eventually([&] { return smtp.Connections() >= 1; })) << LogText();
  std::this_thread::sleep_for(1500ms);
  std::ostringstream errors;
  const int code = engine->Shutdown(errors);
  IniFile::ClearCache();
  const std::string status = Read("0", "Status");
  const std::string alerts = Read("0", "Alerts");
  const std::size_t rows = DatabaseRows().size();
  engine.reset();

  EXPECT_EQ(code, 0) << errors.str();
  EXPECT_NE(LogText().find("E-mail alert of monitor 0 to ops@x not sent: the engine is stopping"),
            std::string::npos)
      << LogText();
  EXPECT_EQ(status, GetResString(407));
  EXPECT_EQ(alerts, "1");
  EXPECT_EQ(rows, 1u);
}

// Six failures, each with a mail and an SMS, behind a mail server that
// greets after 20 s: the mails wait on the loop, so the stop meets all six
// under way. Every SMS request is written, the mails are given up within
// the stop's bound, none connects after the stop, and nothing decided is
// lost.
TEST_F(EngineStopTest, AStopBehindSlowMailsStillWritesEverySmsRequest) {
  SmtpScript script;
  script.greetingDelay = 20s;
  SmtpServer smtp(script);
  UseMailServer(smtp);
  std::string monitors;
  for (int i = 0; i < 6; ++i)
    monitors += Section(i, "FILE",
                        "Filename=" + install_.File("big.txt") +
                            "\r\nNotificationExtends=1\r\nExtSize=0\r\nExtendValue=Bytes\r\nEMailRecipients=ops@x"
                            "\r\nSMSRecipients=+4917000" +
                            std::to_string(i) + "\r\n");
  WriteFileBytes(MonitorFile(), monitors);

  auto engine = Start(MakeEngineNotifier(), {}, true);
  engine->RunPass();
  ASSERT_TRUE(Eventually([&] { return smtp.Connections() >= 6; })) << LogText();
  std::ostringstream errors;
  const int code = engine->Shutdown(errors);
  const std::size_t requests = SmsRequests().size();
  engine.reset();

  EXPECT_EQ(code, 0) << errors.str();
  EXPECT_EQ(requests, 6u) << LogText();
  EXPECT_EQ(smtp.Connections(), 6) << "no mail connects after the stop";
  const std::string log = LogText();
  for (int i = 0; i < 6; ++i)
    EXPECT_NE(log.find("E-mail alert of monitor " + std::to_string(i) + " to ops@x not sent: the engine is stopping"),
              std::string::npos)
        << log;
}

// The stop comes 1.5 s into the lookup of the mail server's name, which its
// name server never answers: the stop ends the lookup at once, so the mail
// is given up with its line within the stop's mail bound, the SMS request is
// still written, and what the check decided is on disk.
TEST_F(EngineStopTest, AStopDuringTheLookupOfTheMailServersNameGivesTheMailUp) {
  SilentDnsServer names;
  IniFile(install_.File("Korvane.ini")).WriteString("SMTP", "Host", "mail.korvane.test");
  IniFile(install_.File("Korvane.ini")).WriteString("SMTP", "Port", "25");
  WriteFileBytes(MonitorFile(), FailingFileMonitor("EMailRecipients=ops@x\r\nSMSRecipients=+49170444\r\n"));

  auto engine = Start(MakeEngineNotifier(), {}, true);
  TempDir resolver;
  ASSERT_TRUE(SetLoopResolverFiles(*engine->State().loop, WriteResolverFiles(resolver.Path(), {"127.0.0.1"}, names.Port())));
  engine->RunPass();
  ASSERT_TRUE(Eventually([&] { return names.Queries() >= 1; })) << LogText();
  std::this_thread::sleep_for(1500ms);
  const auto stopBegan = std::chrono::steady_clock::now();
  std::ostringstream errors;
  const int code = engine->Shutdown(errors);
  const auto took = std::chrono::steady_clock::now() - stopBegan;
  IniFile::ClearCache();
  const std::string status = Read("0", "Status");
  const std::string alerts = Read("0", "Alerts");
  const std::size_t rows = DatabaseRows().size();
  const std::size_t requests = SmsRequests().size();
  engine.reset();

  EXPECT_EQ(code, 0) << errors.str();
  EXPECT_LT(took, kStopMailBound) << "the stop waited for the lookup";
  EXPECT_NE(LogText().find("E-mail alert of monitor 0 to ops@x not sent: the engine is stopping (given up while it "
                           "waited for its server)"),
            std::string::npos)
      << LogText();
  EXPECT_EQ(requests, 1u) << LogText();
  EXPECT_EQ(status, GetResString(407));
  EXPECT_EQ(alerts, "1");
  EXPECT_EQ(rows, 1u);
}

// The stop comes 1 s into the back-to-normal mail of a service that runs
// again (the server greets after 5 s): the recovery was written when it was
// decided, before the mail.
TEST_F(EngineStopTest, ARecoveryIsOnDiskWhenTheStopReturnsDuringItsMail) {
  SmtpScript script;
  script.greetingDelay = 5s;
  SmtpServer smtp(script);
  UseMailServer(smtp);
  WriteFileBytes(MonitorFile(), Section(0, "SERVICE",
                                        "DisplayName=Demo Service\r\nNotifiyBackups=1\r\nStatus=" +
                                            GetResString(161) + "\r\nEMailRecipients=ops@x\r\n"));

  auto engine = Start(MakeEngineNotifier(), {}, true);
  engine->RunPass();
  ASSERT_TRUE(Eventually([&] { return smtp.Connections() >= 1; })) << LogText();
  std::this_thread::sleep_for(1s);
  std::ostringstream errors;
  const int code = engine->Shutdown(errors);
  IniFile::ClearCache();
  const std::string status = Read("0", "Status");
  const std::vector<std::string> rows = DatabaseRows();
  engine.reset();

  EXPECT_EQ(code, 0) << errors.str();
  EXPECT_EQ(status, GetResString(159));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].substr(rows[0].find('|')), "|Demo Service|1|1");
}

// A "restart service" action whose stop half the engine's stop meets (the
// service takes 1.5 s to stop): its start half still runs, with its line,
// and the service runs again when the engine has ended.
TEST_F(EngineStopTest, ARestartWhoseStopHalfBeganIsFinished) {
  const std::string stopping = install_.File("db-stopping");
  auto supervisor =
      std::make_shared<BuiltinServiceBackend>(BuiltinServiceOptions{install_.File("services"), 10000ms, 300ms});
  supervisor->DefineService({"slowdb", "Slow Database", "/bin/sh",
                             {"-c", "trap 'echo > \"$0\"; sleep 1.5; exit 0' TERM; while :; do sleep 0.1; done",
                              stopping},
                             kServiceDemandStart, ""});
  ScopedServiceBackend scope(supervisor);
  ASSERT_TRUE(supervisor->Start("slowdb").accepted);
  const std::string restart =
      "SERVICE:Slow Database\xC2\xA4" "Computer:\xC2\xA4Username:\xC2\xA4Password:\xC2\xA4" "Ctrl:2";
  WriteFileBytes(MonitorFile(), FailingFileMonitor("ACTION1=" + EncryptText(restart) + "\r\n"));

  auto engine = Start(MakeEngineNotifier(), {}, true);
  engine->RunPass();
  ASSERT_TRUE(Eventually([&] { return FileExists(stopping); })) << LogText();
  std::this_thread::sleep_for(500ms);
  std::ostringstream errors;
  const int code = engine->Shutdown(errors);
  engine.reset();

  const std::string log = LogText();
  EXPECT_EQ(code, 0) << errors.str();
  EXPECT_TRUE(supervisor->RunningPid("slowdb").has_value()) << log;
  EXPECT_NE(log.find("Action of monitor 0: the engine is stopping, but the restart of \"Slow Database\" has stopped "
                     "it: it is started again"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(GetResString(515) + ": \"Slow Database\""), std::string::npos) << log;
  EXPECT_EQ(log.find("(" + GetResString(365) + ")"), std::string::npos) << log;
  if (supervisor->RunningPid("slowdb")) supervisor->Stop("slowdb");
}

// A process table whose listing runs `hook` once: the moment between an
// action's look at the stop and its start of a program.
class HookedProcessTable final : public ProcessTableBase {
 public:
  explicit HookedProcessTable(std::function<void()> hook) : hook_(std::move(hook)) {}
  ProcessListing List() override {
    if (auto hook = std::exchange(hook_, nullptr)) hook();
    ProcessListing listing;
    listing.ok = true;
    return listing;
  }
  KillOutcome Kill(const ProcessEntry&) override { return {KillResult::NotFound, 0}; }

 private:
  std::function<void()> hook_;
};

// A corrective action that starts a program without waiting for it, and
// the stop begins just before the start (while the action asks whether the
// program runs already): the program is not started, and the action gets
// the line of a skipped action.
TEST_F(EngineStopTest, ADetachedActionProgramDoesNotStartAfterTheStop) {
  const std::string program = install_.File("starter");
  const std::string marker = install_.File("starter-ran");
  WriteFileBytes(program, "#!/bin/sh\necho ran > \"" + marker + "\"\n");
  ASSERT_EQ(::chmod(program.c_str(), 0700), 0);
  const std::string action = "PROCESS:" + program + "\xC2\xA4Running:1\xC2\xA4Parameters:\xC2\xA4WaitFor:0";
  WriteFileBytes(MonitorFile(), FailingFileMonitor("ACTION1=" + EncryptText(action) + "\r\n"));

  std::unique_ptr<Engine> engine;
  ScopedProcessTable tableScope(std::make_shared<HookedProcessTable>([&] { engine->Stop(); }));
  engine = Start(MakeEngineNotifier());
  engine->RunPass();
  ASSERT_TRUE(engine->WaitIdle(60s));
  engine.reset();

  const std::string log = LogText();
  EXPECT_NE(log.find("Action of monitor 0 not run: the engine is stopping: "), std::string::npos) << log;
  EXPECT_EQ(log.find(program + "\" ("), std::string::npos) << "no result line: " << log;
  EXPECT_FALSE(FileExists(marker));
}

// A service check under the systemd back end meets the stop while its first
// systemctl runs: no systemctl starts after it, and the check, whose state
// was never read, gives no result rather than a failure.
TEST_F(EngineStopTest, AServiceCheckStartsNoSystemctlAfterTheStop) {
  const std::string calls = install_.File("systemctl-calls");
  const std::string go = install_.File("systemctl-go");
  const std::string systemctl = install_.File("systemctl");
  WriteFileBytes(systemctl,
                 "#!/bin/sh\necho \"$1\" >> '" + calls + "'\ncase \"$1\" in\n  list-unit-files)\n"
                 "    i=0; while [ ! -f '" + go + "' ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done\n"
                 "    echo 'demo.service enabled enabled' ;;\n"
                 "  list-units) echo 'demo.service loaded inactive dead Demo Service' ;;\n"
                 "  show) printf 'Id=demo.service\\nLoadState=loaded\\nActiveState=inactive\\nDescription=Demo "
                 "Service\\n' ;;\nesac\n");
  ASSERT_EQ(::chmod(systemctl.c_str(), 0700), 0);
  SystemdOptions options;
  options.systemctl = systemctl;
  const ScopedServiceBackend systemd(std::make_shared<SystemdServiceBackend>(options));
  WriteFileBytes(MonitorFile(), ServiceSection(0, "Demo Service", "1 minute(s)"));

  auto engine = Start();
  engine->RunPass();
  ASSERT_TRUE(Eventually([&] { return FileExists(calls); })) << "systemctl never ran";
  engine->Stop();
  WriteFileBytes(go, "");
  ASSERT_TRUE(engine->WaitIdle(60s));
  engine.reset();

  EXPECT_EQ(ReadFileBytes(calls), "list-unit-files\n") << "systemctl ran after the stop";
  EXPECT_EQ(Read("0", "Status"), "<missing>") << "no failure for a state never read";
  EXPECT_NE(LogText().find("the engine is stopping"), std::string::npos) << LogText();
}

// Another program holds the monitor file's lock when the stop comes (a
// window stopped in the middle of its write, say): the stop ends within its
// bound, not the ini layer's long wait, and names the file it could not
// save; what was decided is on disk once the lock is free.
TEST_F(EngineStopTest, AStatusFileLockedElsewhereCostsTheStopOnlyItsBound) {
  WriteFileBytes(MonitorFile(), FailingFileMonitor(""));
  auto engine = Start(nullptr, {}, true);
  LockedFile held = OpenLockedFile(MonitorFile(), O_RDWR, 0, 0ms);
  ASSERT_TRUE(held.Held());
  Pass(*engine);
  std::ostringstream errors;
  auto stop = std::async(std::launch::async, [&] { return engine->Shutdown(errors); });
  // Far beyond the stop's own bound, short of the ini layer's time-out.
  const bool inTime = stop.wait_for(15s) == std::future_status::ready;
  held.fd.Reset();
  const int code = stop.get();
  ASSERT_TRUE(inTime) << "the stop waited for the lock";
  EXPECT_EQ(code, 1);
  EXPECT_NE(errors.str().find("stopped without saving the status and counter writes of " + MonitorFile()),
            std::string::npos)
      << errors.str();
  engine.reset();
  EXPECT_EQ(Read("0", "Status"), GetResString(407));
}

// Rows the database log gave up while it was missing (named in the text log
// then) are not this stop's loss: the database back, the stop saves
// everything it finds waiting and ends with 0.
TEST_F(EngineStopTest, RowsGivenUpBeforeTheStopAreNotNamedAtItsExit) {
  WriteFileBytes(MonitorFile(), FailingFileMonitor(""));
  const std::string database = install_.File("Log/log.db");
  const std::string aside = install_.File("aside.db");
  std::filesystem::rename(database, aside);
  auto engine = Start(nullptr, {}, true);
  Pass(*engine);
  ASSERT_TRUE(Eventually([&] { return LogText().find("Database rows given up") != std::string::npos; }))
      << LogText();
  std::filesystem::rename(aside, database);
  Pass(*engine);
  std::ostringstream errors;
  EXPECT_EQ(engine->Shutdown(errors), 0) << errors.str();
  EXPECT_EQ(errors.str(), "");
  EXPECT_EQ(DatabaseRows().size(), 1u) << "the second pass's row";
}

}  // namespace
}  // namespace korvane::test
