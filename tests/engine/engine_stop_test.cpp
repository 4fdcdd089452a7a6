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
#include "korvane/platform/file_io.h"
#include "korvane/platform/process_table.h"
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
// greeting. That mail ends normally; the second one never connects, and the
// SMS gateway (a service of the built-in supervisor, stopped) is not started
// for the SMS request, which is still written.
TEST_F(EngineStopTest, AMailInFlightIsTheLastThingTheNoticeStarts) {
  SmtpScript script;
  script.greetingDelay = 2s;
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
  EXPECT_EQ(code, 0) << errors.str();
  if (supervisor->RunningPid("svcSMS")) supervisor->Stop("svcSMS");
}

// The stop comes 1.5 s into a mail whose server greets after 5 s: the check
// is still in its notice when the stop gives up on it, but what it decided
// (status, alert counts, database row) is on disk.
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

  EXPECT_EQ(code, 1) << "the mail still waits for its server";
  EXPECT_NE(errors.str().find("monitor 0 (FILE)"), std::string::npos) << errors.str();
  EXPECT_EQ(status, GetResString(407));
  EXPECT_EQ(alerts, "1");
  EXPECT_EQ(rows, 1u);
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
