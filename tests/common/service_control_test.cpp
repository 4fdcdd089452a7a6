// Service control on the scripted service manager, whose clock never sleeps.

#include "scripted_service_backend.h"
#include "korvane/common/service_control.h"

#include <gtest/gtest.h>

#include "korvane/common/sms_gateway.h"
#include "korvane/platform/service_backend.h"
#include "test_support.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using Answers = ScriptedServiceBackend::Answers;

// Check point and wait hint default to 0, so Status(4) is a state with no progress data; the case
// texts below tell which raw states are pending, running or stopped.
constexpr ServiceStatus Status(int state, std::uint32_t checkPoint = 0, std::uint32_t waitHint = 0) {
  return ServiceStatus{state, checkPoint, waitHint};
}

// Each test gets a new scripted backend installed for its whole run; fake_ is declared before
// scope_ because members are built in declaration order and scope_ is built from fake_.
class ServiceControl : public ::testing::Test {
 protected:
  ServiceControl() : fake_(std::make_shared<ScriptedServiceBackend>()), scope_(fake_) {}
  std::shared_ptr<ScriptedServiceBackend> fake_;
  ScopedServiceBackend scope_;
};

// after lists the answers to successive status queries once the start is accepted, with
// std::nullopt standing for a failed query; pauses lists the sleeps the wait must make, each the
// wait hint of the pending state just read.
struct WaitCase {
  const char* what;
  Answers after;  // answers after the accepted request
  bool result;
  std::vector<std::chrono::milliseconds> pauses;
};

// In the first case, hints of 100 and 250 give two pauses before the running state yields true;
// when the check point falls from 5 to 3, or a query fails, the wait ends with false after the
// pauses already made.
TEST_F(ServiceControl, StartWaitLoop) {
  const std::vector<WaitCase> cases = {
      {"pending, pending, running", {Status(2, 1, 100), Status(2, 2, 250), Status(4)}, true, {100ms, 250ms}},
      {"running at once", {Status(4)}, true, {}},
      {"a check point that drops ends the wait", {Status(2, 5, 10), Status(2, 3, 10), Status(4)}, false, {10ms}},
      {"a failed query ends it with the last state", {Status(2, 1, 30), std::nullopt}, false, {30ms}},
      {"a first query that fails", {std::nullopt}, false, {}},
      {"stopped again after start pending", {Status(2, 1, 5), Status(1)}, false, {5ms}},
  };
  for (const auto& c : cases) {
    // Each case begins from a stopped Svc and an empty call log, so Pauses holds only that case's
    // sleeps.
    fake_->AddService("Svc", "Some Service", kServiceStopped);
    fake_->SetAfterStart("Svc", c.after);
    fake_->ClearCalls();
    EXPECT_EQ(StartServiceAndWait("", "Svc"), c.result) << c.what;
    EXPECT_EQ(fake_->Pauses(), c.pauses) << c.what;
  }
}

// A start that keeps answering pending with an unchanged check point is given up after 499 pauses,
// even with a wait hint of 0.
TEST_F(ServiceControl, AStateThatNeverArrivesGivesUp) {
  fake_->AddService("Svc", "Some Service", kServiceStopped);
  fake_->SetAfterStart("Svc", {Status(2, 1, 0)});
  EXPECT_FALSE(StartServiceAndWait("", "Svc"));
  EXPECT_EQ(fake_->Pauses().size(), 499u);

  // The stop wait counts the same way, and each of its 499 pauses is the 40 ms hint taken as
  // given.
  fake_->AddService("Slow", "Slow Service", kServiceRunning);
  fake_->SetAfterStop("Slow", {Status(3, 7, 40)});
  fake_->ClearCalls();
  EXPECT_FALSE(StopServiceAndWait("", "Slow"));
  EXPECT_EQ(fake_->Pauses(), std::vector<std::chrono::milliseconds>(499, 40ms));
}

TEST_F(ServiceControl, StopWaitLoopAndRefusals) {
  fake_->AddService("Svc", "Some Service", kServiceRunning);
  // Two stop-pending answers with 20 ms hints give two pauses before the stopped state yields
  // true.
  fake_->SetAfterStop("Svc", {Status(3, 1, 20), Status(3, 2, 20), Status(1)});
  EXPECT_TRUE(StopServiceAndWait("", "Svc"));
  EXPECT_EQ(fake_->Pauses(), (std::vector<std::chrono::milliseconds>{20ms, 20ms}));

  // A stop control refused for a stopped service hands back "stopped".
  fake_->ClearCalls();
  EXPECT_TRUE(StopServiceAndWait("", "Svc"));
  EXPECT_TRUE(fake_->Pauses().empty());

  // A refusal that hands back no state: never counted as stopped.
  fake_->SetStopAnswer("Svc", ServiceControlResult{false, std::nullopt, "refused"});
  EXPECT_FALSE(StopServiceAndWait("", "Svc"));
  fake_->SetStopAnswer("Svc", ServiceControlResult{false, Status(4), "cannot accept the control"});
  EXPECT_FALSE(StopServiceAndWait("", "Svc"));

  // Accepted, but the state cannot be read afterwards.
  fake_->SetStopAnswer("Svc", ServiceControlResult{true, Status(3, 1, 10), ""});
  fake_->SetAfterStop("Svc", {std::nullopt});
  EXPECT_FALSE(StopServiceAndWait("", "Svc"));

  // An unknown service and an empty name both give false.
  EXPECT_FALSE(StopServiceAndWait("", "Missing"));
  EXPECT_FALSE(StopServiceAndWait("", ""));
}

// A start on a running service fails after the start request alone: no status query follows, so
// nothing is waited for.
TEST_F(ServiceControl, StartOfARunningServiceFailsAtOnce) {
  fake_->AddService("Svc", "Some Service", kServiceRunning);
  EXPECT_FALSE(StartServiceAndWait("", "Svc"));
  EXPECT_EQ(fake_->Calls(), (std::vector<std::string>{"open ", "start Svc"}));
  EXPECT_FALSE(StartServiceAndWait("", "Missing"));
}

TEST_F(ServiceControl, GetServiceStatus) {
  fake_->AddService("Svc", "Some Service", kServicePaused);
  // With an empty service name the result is stopped and the backend is never asked.
  EXPECT_EQ(GetServiceStatus("", ""), kServiceStopped);
  EXPECT_TRUE(fake_->Calls().empty()) << "an empty name asks nothing";
  // Every spelling of the local machine, whether empty, ".", "localhost" or its own name, reaches
  // the backend.
  for (const std::string& local : {std::string(), std::string("."), std::string("localhost"), LocalComputerName()})
    EXPECT_EQ(GetServiceStatus(local, "Svc"), kServicePaused) << local;
  // A service the backend does not know reads as unknown, not as stopped.
  EXPECT_EQ(GetServiceStatus("", "Unknown"), kServiceStateUnknown);
  fake_->Script("Svc", {std::nullopt});
  EXPECT_EQ(GetServiceStatus("", "Svc"), kServiceStateUnknown) << "a query that fails";
}

// For another computer, every recorded call is an "open " call, so no start, stop or query reaches
// a service and each routine returns its failure value. RestartServiceAndWait takes the service
// first and the machine second, the reverse of the other routines.
TEST_F(ServiceControl, AnotherComputerGivesTheFailureResults) {
  fake_->AddService("Svc", "Some Service", kServiceStopped);
  EXPECT_EQ(GetServiceStatus("fileserver", "Svc"), kServiceStateUnknown);
  EXPECT_FALSE(StartServiceAndWait("fileserver", "Svc"));
  EXPECT_FALSE(StopServiceAndWait("fileserver", "Svc"));
  EXPECT_FALSE(RestartServiceAndWait("Svc", "fileserver"));
  EXPECT_EQ(ServiceNameFromDisplayName("fileserver", "Some Service"), "");
  for (const auto& call : fake_->Calls()) EXPECT_EQ(call.rfind("open ", 0), 0u) << call;
}

// Service names of up to 255 characters come back, but a 256-character one is not found, so its
// display name gives "".
TEST_F(ServiceControl, ServiceNameFromDisplayName) {
  fake_->AddService("KvMon", "Korvane Monitoring");
  fake_->AddService(std::string(256, 'k'), "Long");
  fake_->AddService(std::string(255, 'k'), "Just Fits");
  EXPECT_EQ(ServiceNameFromDisplayName("", "Korvane Monitoring"), "KvMon");
  EXPECT_EQ(ServiceNameFromDisplayName("", "No Such Service"), "");
  EXPECT_EQ(ServiceNameFromDisplayName("", "Long"), "");
  EXPECT_EQ(ServiceNameFromDisplayName("", "Just Fits"), std::string(255, 'k'));
}

TEST_F(ServiceControl, SetServiceInteractiveAutoStart) {
  fake_->AddService("KvMon", "Old Name");
  SetServiceInteractiveAutoStart("KvMon", "Korvane Monitoring", kServiceDemandStart);
  EXPECT_EQ(fake_->StartType("KvMon"), kServiceDemandStart);
  EXPECT_EQ(fake_->DisplayName("KvMon"), "Korvane Monitoring");

  // When the lock cannot be taken, neither the start type nor the display name changes.
  fake_->SetLockFails(true);
  SetServiceInteractiveAutoStart("KvMon", "Changed", kServiceAutoStart);
  EXPECT_EQ(fake_->StartType("KvMon"), kServiceDemandStart) << "without the lock nothing changes";
  EXPECT_EQ(fake_->DisplayName("KvMon"), "Korvane Monitoring");
}

// A restart is a stop followed by a start, each after its own open and each followed by one status
// query.
TEST_F(ServiceControl, RestartServiceAndWait) {
  fake_->AddService("Svc", "Some Service", kServiceRunning);
  EXPECT_TRUE(RestartServiceAndWait("Svc", ""));
  EXPECT_EQ(fake_->Calls(), (std::vector<std::string>{"open ", "stop Svc", "query Svc", "open ", "start Svc",
                                                       "query Svc"}));

  // A service that cannot be stopped is left running and not started.
  fake_->SetStopAnswer("Svc", ServiceControlResult{false, Status(4), "cannot accept the control"});
  fake_->ClearCalls();
  EXPECT_FALSE(RestartServiceAndWait("Svc", ""));
  for (const auto& call : fake_->Calls()) EXPECT_NE(call, "start Svc");
  EXPECT_EQ(GetServiceStatus("", "Svc"), kServiceRunning);
}

TEST_F(ServiceControl, EnsureSmsServiceRunning) {
  const std::string svc(kSmsServiceName);
  EnsureSmsServiceRunning();  // not installed: nothing happens
  fake_->AddService(svc, "Textora SMS");
  // Once the service is installed, one call leaves it running.
  EnsureSmsServiceRunning();
  EXPECT_EQ(GetServiceStatus("", svc), kServiceRunning);
  fake_->ClearCalls();
  EnsureSmsServiceRunning();
  for (const auto& call : fake_->Calls()) EXPECT_NE(call, "start " + svc) << "a running service is left alone";
  // A stop-pending answer with a check point and wait hint does not count as stopped.
  fake_->Script(svc, {Status(kServiceStopPending, 1, 10)});
  fake_->ClearCalls();
  EnsureSmsServiceRunning();
  for (const auto& call : fake_->Calls()) EXPECT_NE(call, "start " + svc) << "only a stopped service is started";
}

// The routines with the built-in supervisor starting a real program.
TEST(ServiceControlBuiltin, StartStopRestartARealService) {
  test::TempDir dir;
  auto builtin = std::make_shared<BuiltinServiceBackend>(BuiltinServiceOptions{dir.File("services"), 2000ms});
  ScopedServiceBackend scope(builtin);
  BuiltinServiceDefinition d;
  d.name = "KvMon";
  d.displayName = "Korvane Monitoring";
  // The program is a real /bin/sleep 60, long enough to stay running through the start, restart
  // and stop below.
  d.program = "/bin/sleep";
  d.arguments = {"60"};
  builtin->DefineService(d);

  // The display name is looked up through the local computer's own name, which counts as the local
  // machine.
  const std::string key = ServiceNameFromDisplayName(LocalComputerName(), "Korvane Monitoring");
  EXPECT_EQ(key, "KvMon");
  EXPECT_EQ(GetServiceStatus("", key), kServiceStopped);
  EXPECT_TRUE(StartServiceAndWait("", key));
  EXPECT_EQ(GetServiceStatus("", key), kServiceRunning);
  // The pid of the first run is kept so that, after the restart, a new process can be shown to
  // have started.
  const auto first = builtin->RunningPid(key);
  // A second start of the running service fails.
  EXPECT_FALSE(StartServiceAndWait("", key));
  // "." names the local machine, given in the machine position, which for RestartServiceAndWait is
  // second.
  EXPECT_TRUE(RestartServiceAndWait(key, "."));
  const auto second = builtin->RunningPid(key);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(StopServiceAndWait("", key));
  EXPECT_EQ(GetServiceStatus("", key), kServiceStopped);
  EXPECT_EQ(GetServiceStatus("", "Not Installed"), kServiceStateUnknown);
}

// The shell exits with code 1 at once, so the start is not counted as successful, the service
// reads as stopped afterwards, and a restart fails too.
TEST(ServiceControlBuiltin, AServiceWhoseProgramEndsAtOnceHasNotStarted) {
  test::TempDir dir;
  auto builtin = std::make_shared<BuiltinServiceBackend>(BuiltinServiceOptions{dir.File("services"), 2000ms});
  ScopedServiceBackend scope(builtin);
  BuiltinServiceDefinition d;
  d.name = "KvMon";
  d.program = "/bin/sh";
  d.arguments = {"-c", "echo 'Service failed on start' >&2; exit 1"};
  builtin->DefineService(d);
  EXPECT_FALSE(StartServiceAndWait("", "KvMon"));
  EXPECT_EQ(GetServiceStatus("", "KvMon"), kServiceStopped);
  EXPECT_FALSE(RestartServiceAndWait("KvMon", ""));
}

}  // namespace
}  // namespace korvane
