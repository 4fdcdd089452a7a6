// The SMS road with real processes: requests written by the alert side, the
// gateway daemon, the sender program and a simulated modem.

#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "korvane/common/paths.h"
#include "korvane/common/sms_request.h"
#include "korvane/delivery/running_programs.h"
#include "korvane/delivery/simulated_modem.h"
#include "korvane/delivery/sms_pdu.h"
#include "korvane/platform/process.h"
#include "korvane/platform/process_table.h"
#include "test_support.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Each test gets a fresh installation whose registry file is handed to every child process through
// the environment, so the daemon and the sender read the settings the test writes.
class SmsEndToEnd : public ::testing::Test {
 protected:
  // AppPath is pointed at the installation so the programs find the SMS folder under it; one test
  // deletes it again to see the daemon refuse to start.
  void SetUp() override {
    inst.SetValue(kTextoraKey, "AppPath", inst.AppPath());
    environment = {"KORVANE_REGISTRY=" + inst.Registry().FileName()};
  }
  // Runs the daemon to its end with output captured; the 30 second timeout turns a daemon that
  // never ends into a timedOut result instead of a hung test.
  ProcessResult RunDaemonAndWait() {
    ProcessOptions options;
    options.captureOutput = true;
    options.timeout = 30s;
    options.environment = environment;
    return RunProcess({KORVANE_TEXTORA_DAEMON}, options);
  }

  test::Installation inst;
  std::vector<std::string> environment;
};

TEST_F(SmsEndToEnd, DaemonSendsTwoAlertsOneAfterTheOther) {
  sim::SimulatedModem modem;
  ASSERT_TRUE(modem.Start()) << modem.Error();
  fs::create_directories(inst.File("SMS"));
  // The sender reads its port from SMS.ini, here the simulated modem's terminal, so every AT
  // command shows up in modem.Commands().
  test::WriteFileBytes(inst.File("SMS/SMS.ini"), "[SMS]\r\nPort=" + modem.SlavePath() + "\r\n");
  // Copies the sender program into the SMS folder under the name TextoraPanel, the file name the
  // gateway checks for a running sender.
  fs::copy_file(KORVANE_TEXTORA_PANEL, inst.File("SMS/TextoraPanel"));
  WriteSmsRequest("Service KvTest failed", "+491711111111");
  // ".." inside a name is no path: the request goes out, first of the two.
  const auto written = test::ListDir(inst.File("SMS/Out"));
  ASSERT_EQ(written.size(), 1u);
  // ListDir yields bare names, so the folder path is put in front for the rename.
  fs::rename(inst.File("SMS/Out/") + written.front(), inst.File("SMS/Out/10..x.sms"));
  WriteSmsRequest("Host gate failed", "0123456789");
  ASSERT_EQ(test::ListDir(inst.File("SMS/Out")).size(), 2u);

  ProcessOptions options;
  options.wait = false;
  options.environment = environment;
  // With wait off, RunProcess returns once the daemon has started, leaving the test free to watch
  // the outbox while the daemon runs.
  const ProcessResult daemon = RunProcess({KORVANE_TEXTORA_DAEMON}, options);
  ASSERT_TRUE(daemon.started);
  // Ends the daemon also when an assertion below gives up early.
  const std::unique_ptr<const ProcessResult, void (*)(const ProcessResult*)> stopDaemon(
      &daemon, [](const ProcessResult* d) {
        // The deleter kills only while the pid still shows the daemon's name, so a pid the kernel
        // reused after a normal exit is not hit.
        if (const auto e = ProcProcessTable().Read(d->pid); e && e->name == "TextoraDaemon") ::kill(d->pid, SIGKILL);
      });

  // One request per pass of 5 seconds; generous for a loaded machine.
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  // Done means an empty outbox and at least 10 modem commands. Each send issues AT, AT, AT+CMGF=0,
  // AT+CMGS and the PDU, as the sender tests show, so two sends make 5 + 5.
  while (std::chrono::steady_clock::now() < deadline &&
         !(test::ListDir(inst.File("SMS/Out")).empty() && modem.Commands().size() >= 10))
    std::this_thread::sleep_for(100ms);

  ::kill(daemon.pid, SIGTERM);
  // SIGTERM lets the daemon stop by itself; 200 checks of 50 ms give it 10 seconds before the
  // expectation below fails.
  for (int i = 0; i < 200 && ProcessAlive(daemon.pid); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(ProcessAlive(daemon.pid));

  EXPECT_TRUE(test::ListDir(inst.File("SMS/Out")).empty());
  // No OutError folder means that neither request failed or was set aside.
  EXPECT_FALSE(fs::exists(inst.File("SMS/OutError")));
  std::vector<std::string> pdus;
  // A PDU command is the one that ends in Ctrl-Z (0x1A); stripping that byte leaves the hex that
  // BuildSubmitPdu produces.
  for (const auto& c : modem.Commands())
    if (!c.empty() && c.back() == '\x1A') pdus.push_back(c.substr(0, c.size() - 1));
  // The order of the two sends is not asserted, so both lists are sorted before they are compared.
  std::sort(pdus.begin(), pdus.end());
  // The leading "+" of the first number becomes "00", as NormalizePhoneNumber does in the sender
  // tests.
  std::vector<std::string> expected = {
      BuildSubmitPdu("", "00491711111111", "Service KvTest failed", ntUnknown),
      BuildSubmitPdu("", "0123456789", "Host gate failed", ntUnknown),
  };
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(pdus, expected);
  const std::string log = test::ReadFileBytes(inst.File("SMS/sms.log"));
  std::size_t successes = 0;
  // Each search resumes one byte past the last hit, so every occurrence is counted; exactly two
  // means that neither request went out twice.
  for (auto pos = log.find("SendSMSSuccess event triggered"); pos != std::string::npos;
       pos = log.find("SendSMSSuccess event triggered", pos + 1))
    ++successes;
  EXPECT_EQ(successes, 2u);
  // One sender after the other: the second connect follows the first "Disable".
  EXPECT_LT(log.find("Disable"), log.rfind("OnConnect event triggered"));
}

TEST_F(SmsEndToEnd, DaemonWithoutGatewayFolderSaysSoAndEnds) {
  // Without AppPath the daemon has no SMS folder; it must end with code 1 and name the missing
  // value in its output rather than keep polling.
  inst.Registry().DeleteValue(RegRoot::LocalMachine, kTextoraKey, "AppPath");
  const ProcessResult result = RunDaemonAndWait();
  ASSERT_TRUE(result.started);
  EXPECT_FALSE(result.timedOut);
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_NE(result.output.find("AppPath"), std::string::npos) << result.output;
}

TEST_F(SmsEndToEnd, SenderWithoutArgumentEndsAtOnce) {
  ProcessOptions options;
  options.timeout = 30s;
  options.environment = environment;
  // Started with no request name, the sender program must exit with 1 before it creates anything,
  // so not even the SMS folder appears.
  const ProcessResult result = RunProcess({KORVANE_TEXTORA_PANEL}, options);
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_FALSE(fs::exists(inst.File("SMS")));
}

}  // namespace
}  // namespace korvane
