// The order of the failure and success paths of every single-test kind: what
// a kind has already written when its failure notice runs the actions, and
// when its back-to-normal notice goes out.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "korvane/config/monitoring.h"
#include "korvane/engine/check_kinds.h"
#include "korvane/engine/check_probes.h"
#include "korvane/engine/check_programs.h"
#include "korvane/engine/odbc_probe.h"
#include "korvane/platform/process_table.h"
#include "servers/line_server.h"

namespace korvane::test {
namespace {

// What the status files, the counters, the database log and the text log
// hold at a moment of the path.
struct Snapshot {
  std::string status;    // the monitor file's Status
  std::string alerts;    // "Temp.ini" Alerts / the monitor's Alerts
  std::string tray;      // "Temp.ini" Tray
  int failures = 0;      // FailureCount
  std::size_t rows = 0;  // database rows
  bool logged = false;   // the kind's failure log line is in the text log
  bool operator==(const Snapshot&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Snapshot& s) {
  return out << "{status " << s.status << ", alerts " << s.alerts << ", tray " << s.tray << ", failures "
             << s.failures << ", rows " << s.rows << ", logged " << s.logged << "}";
}

class CheckPathsTest : public EngineFixture {
 protected:
  // Takes a snapshot when the actions of a failure notice run and when a
  // back-to-normal notice is sent.
  class Snapshots final : public Notifier {
   public:
    explicit Snapshots(CheckPathsTest& test) : test_(test) {}
    std::vector<std::string> RunActions(const Notice& notice) override {
      std::lock_guard lock(mutex_);
      atFailure.push_back(test_.Take(*notice.monitor));
      return {};
    }
    void SendFailureAlert(const Notice&, const std::vector<std::string>&) override {}
    void SendBackOkAlert(const Notice& notice) override {
      std::lock_guard lock(mutex_);
      atBackOk.push_back(test_.Take(*notice.monitor));
    }
    std::vector<Snapshot> atFailure, atBackOk;

   private:
    std::mutex mutex_;
    CheckPathsTest& test_;
  };

  void SetUp() override {
    EngineFixture::SetUp();
    previousProbe_ = SetIsdnProbeProgram(install_.File("no-probe"));
    previousHost_ = SetScriptHostProgram(KORVANE_SCRIPT_HOST);
  }
  void TearDown() override {
    SetIsdnProbeProgram(previousProbe_);
    SetScriptHostProgram(previousHost_);
    SetOdbcConnectionTest(nullptr);
    SetWebPageTest(nullptr);
    SetFreeSpaceProbe(nullptr);
    EngineFixture::TearDown();
  }

  Snapshot Take(const TMonitoring& monitor) {
    IniFile::ClearCache();
    return {Read("0", "Status"), Temp("Alerts") + "/" + Read("0", "Alerts"), Temp("Tray"), monitor.FailureCount,
            DatabaseRows().size(), LogText().find(logLine_) != std::string::npos};
  }
  // One run of the frame on monitor 0 of Type.
  void Check(const std::string& type, TMonitoring& monitor) {
    IniFile::ClearCache();
    monitor.LoadSection(0, false);
    monitor.Countdown = 1;
    CheckRun run(*FindCheckKind(type), monitor, 0, snapshots_, state_);
    RunFrame(run);
  }

  std::string logLine_;
  Snapshots snapshots_{*this};
  EngineState state_;
  std::string previousProbe_, previousHost_;
};

TEST_F(CheckPathsTest, EachKindWritesInItsOwnOrder) {
  bool up = false;
  SetOdbcConnectionTest([&](std::string_view, std::string_view, std::string_view) { return up; });
  SetWebPageTest([&](const WebPageRequest&) { return up; });
  SetFreeSpaceProbe([&](std::string_view) { return std::optional<std::int64_t>(up ? 1000 : 1); });
  auto processes = std::make_shared<FakeProcessTable>();
  ScopedProcessTable processScope(processes);
  // A port that nothing listens on while the host is down, and a listener on
  // another one while it is up.
  const std::string closedPort = std::to_string(LineServer(LineScript{}).Port());
  std::unique_ptr<LineServer> hostServer;
  const std::string script = install_.File("check.js");

  struct Case {
    std::string type;
    std::string keys;
    std::string logLine;
    Snapshot atFailure;  // when the failure notice runs the actions
    Snapshot atBackOk;   // when the back-to-normal notice goes out
  };
  // The failure snapshot is taken in one failed test on a fresh installation
  // (what the failure decided, its status, counts and row, is written before
  // the notice, whose mail may take minutes), the back-to-normal one in the passed test that follows it (every run
  // starts with Tray := false; the recovery, too, is written before its notice).
  const Case cases[] = {
      {"SERVICE", "DisplayName=Demo Service\r\n", "The service Demo Service is not running",
       {"Not running", "1/1", "1", 1, 1, true}, {"OK", "1/1", "0", 0, 2, true}},
      {"SQL", "UserDSN=Books\r\n", "Cannot connect to the ODBC data source Books",
       {"Offline", "1/1", "0", 1, 1, false}, {"OK", "1/1", "0", 0, 2, true}},
      {"HOST", "HostType=Telnet\r\nHost=127.0.0.1\r\nTimeOut=2\r\n", "The host 127.0.0.1 on port",
       {"Offline", "1/1", "0", 1, 1, false}, {"OK", "1/1", "0", 0, 2, true}},
      {"PROCESS", "Filename=notepad.exe\r\nInstances=1\r\nLessThan=1\r\n", "The process \"notepad.exe\"",
       {"Failed", "1/1", "0", 1, 1, false}, {"OK", "1/1", "0", 0, 2, true}},
      {"DRIVE", "Drive=C:\r\nFreeSpace=10\r\nSizeValue=Bytes\r\n", "The free space on drive C:",
       {"Low free space", "1/1", "1", 1, 1, false}, {"OK", "1/1", "0", 0, 2, true}},
      {"WEBSITE", "URL=http://127.0.0.1:1/page\r\n", "The web site http://127.0.0.1:1/page is not reachable.",
       {"Offline", "1/1", "1", 1, 1, false}, {"OK", "1/1", "0", 0, 2, true}},
      {"SCRIPT", "ScriptFile=" + script + "\r\n", "The check script " + script + " reported a failure",
       {"Failed", "1/1", "1", 1, 1, true}, {"OK", "1/1", "0", 0, 2, true}},
      {"ISDN", "", "ISDN Controller error",
       {"Error", "1/1", "1", 1, 0, true}, {"OK", "1/1", "0", 0, 0, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // A fresh installation state for each kind.
    WriteFileBytes(install_.File("Temp.ini"), "[Temp]\r\nAlerts=0\r\nChecks=0\r\nTray=0\r\n");
    WriteFileBytes(install_.File("Log/Kv_LogFile.log"), "");
    ASSERT_TRUE(std::filesystem::remove(install_.File("Log/log.db")));
    ASSERT_TRUE(CreateLogDatabase(install_.File("Log/log.db")));
    snapshots_.atFailure.clear();
    snapshots_.atBackOk.clear();
    logLine_ = c.logLine;

    up = false;
    services_->Script("demo", {ServiceStatus{kServiceStopped, 0, 0}});
    processes->SetProcesses({});
    WriteFileBytes(script, "function CheckFunction() { return false; }");
    WriteFileBytes(MonitorFile(), Section(0, c.type,
                                          "NotifiyBackups=1\r\nAlerts=0\r\nPort=" + closedPort +
                                              "\r\nCheckController1=1\r\n" + c.keys));
    auto monitor = CreateMonitor(c.type);
    Check(c.type, *monitor);
    ASSERT_EQ(snapshots_.atFailure.size(), 1u);
    EXPECT_EQ(snapshots_.atFailure[0], c.atFailure) << "when the failure notice runs";
    const Snapshot afterFailure = Take(*monitor);
    EXPECT_EQ(afterFailure.tray, "1") << "the failure path ends with the tray flag set";
    EXPECT_TRUE(afterFailure.logged) << "and with its log line";

    up = true;
    services_->Script("demo", {ServiceStatus{kServiceRunning, 0, 0}});
    ProcessEntry notepad;
    notepad.pid = 100;
    notepad.name = "notepad";
    processes->SetProcesses({notepad});
    WriteFileBytes(script, "function CheckFunction() { return true; }");
    hostServer = std::make_unique<LineServer>(LineScript{});
    IniFile(MonitorFile()).WriteString("0", "Port", std::to_string(hostServer->Port()));
    IniFile(MonitorFile()).WriteString("0", "CheckController1", "0");
    Check(c.type, *monitor);
    ASSERT_EQ(snapshots_.atBackOk.size(), 1u);
    EXPECT_EQ(snapshots_.atBackOk[0], c.atBackOk) << "when the back-to-normal notice goes out";
    EXPECT_EQ(monitor->FailureCount, 0);
  }
}

// Whatever a kind's order, what its failure or its recovery decided
// (status, counts, database row) is written before the notice, whose actions
// and mail may take minutes and may still be under way when the engine's
// stop gives up on the check.
TEST(CheckPaths, EveryKindWritesWhatItDecidedBeforeItsNotice) {
  struct Path {
    const char* name;
    std::vector<Step> CheckKind::*steps;
    Step notice;
    std::vector<Step> decided;
  };
  const Path paths[] = {
      {"failure", &CheckKind::failureSteps, Step::Notify, {Step::FailedStatus, Step::CountAlerts, Step::FailedRow}},
      {"recovery", &CheckKind::successSteps, Step::NotifyBackOk,
       {Step::PassedStatus, Step::PassedRow, Step::ResetFailures}},
  };
  for (const CheckKind* kind : CheckKinds())
    for (const Path& path : paths) {
      const auto& steps = kind->*path.steps;
      const auto notice = std::find(steps.begin(), steps.end(), path.notice);
      for (const Step decided : path.decided)
        EXPECT_EQ(std::find(notice, steps.end(), decided), steps.end())
            << kind->typeWord << " " << path.name << ": step " << static_cast<int>(decided) << " after the notice";
    }
}

}  // namespace
}  // namespace korvane::test
