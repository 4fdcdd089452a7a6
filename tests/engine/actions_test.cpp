// The action runner: the decision, every action kind on the service double,
// real programs, real request files, the shutdown double and the terminate
// seam, and the guard around each action.

#include "korvane/engine/actions.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "alert_fixture.h"
#include "korvane/common/cipher.h"
#include "korvane/engine/engine_stop.h"
#include "korvane/platform/machine_control.h"

namespace korvane::test {
namespace {

using Lines = std::vector<std::string>;

class ActionsTest : public AlertFixture {
 protected:
  void SetUp() override {
    AlertFixture::SetUp();
    WriteMonitors("[0]\r\nMonitoryType=SERVICE\r\n");
  }
  // Runs `actions` for a service monitor of section 0.
  Lines Run(const Lines& actions, ProcessTerminator terminate = {}) {
    auto monitor = Monitor("SERVICE");
    monitor->Actions.ActionStrings = actions;
    monitor->FailureCount = 1;
    TActions runner(monitor.get(), ActionSystem{channels_.get(), std::move(terminate)});
    runner.Index = 0;
    runner.ClassName = "TServiceMon";
    runner.Run();
    return runner.Results;
  }
  void ClearLog() { WriteFileBytes(install_.File("Log/Kv_LogFile.log"), ""); }
  bool Logged(const std::string& text) const { return LogText().find(text) != std::string::npos; }
  static std::string ServiceAction(const std::string& name, const std::string& ctrl) {
    return Action("SERVICE:" + name, {"Computer:", "Username:", "Password:", "Ctrl:" + ctrl});
  }
};

// One runner serves every row while each row rewrites the monitor file, so the expectations hold
// only if ShouldRun reads the file afresh on each call. WriteMonitors clears the INI cache each
// time.
TEST_F(ActionsTest, ShouldRunReadsTheActionModeLive) {
  auto monitor = Monitor("SERVICE");
  TActions runner(monitor.get(), {});
  runner.Index = 0;
  runner.ClassName = "TServiceMon";
  // mode and checks become the ActionType and ActionOfflineChecks keys, and nullptr leaves the key
  // out. failures and done are set on the monitor. With checks "2", the rows expect a run at
  // failures 1 and 4 but not at 3.
  struct Row { const char* mode; const char* checks; int failures; bool done; bool run; const char* why; } rows[] = {
      {"0", nullptr, 4, true, true, "always"},
      {nullptr, nullptr, 4, true, true, "a missing mode is 0"},
      {"1", nullptr, 1, false, true, "once: not yet done"},
      {"1", nullptr, 1, true, false, "once: done in this engine run"},
      {"2", "2", 1, true, true, "every 2: the first failure"},
      {"2", "2", 3, true, false, "every 2: not the third"},
      {"2", "2", 4, true, true, "every 2: the fourth"},
      {"2", "0", 3, true, true, "a number of checks below 1 counts as 1"},
      {"2", nullptr, 3, true, true, "a missing number of checks counts as 1"},
      {"3", nullptr, 1, false, false, "unknown mode"},
  };
  for (const Row& r : rows) {
    std::string section = "[0]\r\nMonitoryType=SERVICE\r\n";
    // A key is written only when its field is non-null, which is how the missing-key defaults are
    // reached.
    if (r.mode) section += std::string("ActionType=") + r.mode + "\r\n";
    if (r.checks) section += std::string("ActionOfflineChecks=") + r.checks + "\r\n";
    WriteMonitors(section);
    monitor->FailureCount = r.failures;
    monitor->ActionsDone = r.done;
    EXPECT_EQ(runner.ShouldRun(), r.run) << r.why;
  }
  // Mode 0 would run on any failure, so the false results below come from the class name alone.
  WriteMonitors("[0]\r\nActionType=0\r\n");
  for (const char* none : {"TEventLogMon", "TPrinterMon", "TzunoMailLoopMon"}) {
    runner.ClassName = none;
    EXPECT_FALSE(runner.ShouldRun()) << none;
  }
}

// Two restart actions are given, yet neither a result line nor a service call appears for an
// event-log class.
TEST_F(ActionsTest, AnEventLogMonitorRunsNothing) {
  auto monitor = Monitor("EVENTLOG");
  monitor->Actions.ActionStrings = {ServiceAction("Demo Service", "2"), ServiceAction("Demo Service", "2")};
  TActions runner(monitor.get(), {});
  runner.Index = 0;
  runner.ClassName = "TEventLogMon";
  runner.Run();
  EXPECT_TRUE(runner.Results.empty());
  EXPECT_TRUE(services_->Calls().empty());
}

// Once the engine's stop has begun no further action starts: each gets one
// log line naming it (never its credentials) and no result line.
TEST_F(ActionsTest, TheStopSkipsEveryActionNotYetStarted) {
  // The script writes this file when it runs, so its absence proves the process action was never
  // started.
  const std::string marker = install_.File("ran");
  // The terminate action comes first so that its terminator can begin the stop partway through the
  // list. The service password is encrypted, and the check near the end proves that neither it nor
  // the user name reaches the log.
  const Lines actions{
      Action("TERMINATEPROC:init", {"Host:", "Username:", "Password:"}),
      Action("PROCESS:" + install_.File("fix.sh"), {"Running:0", "Parameters:" + marker, "WaitFor:1"}),
      Action("SERVICE:Demo Service", {"Computer:", "Username:admin", "Password:" + EncryptText("s3cret"), "Ctrl:2"}),
      Action("URL:http://localhost/", {"Agent:a", "Method:GET"}),
  };
  // The script is made executable, so a missing marker can come only from the skip and not from a
  // failed start.
  WriteFileBytes(install_.File("fix.sh"), "#!/bin/sh\necho ok > \"$1\"\n");
  std::filesystem::permissions(install_.File("fix.sh"), std::filesystem::perms::owner_all);
  auto monitor = Monitor("SERVICE");
  monitor->Actions.ActionStrings = actions;
  monitor->FailureCount = 1;
  // The list runs twice: once with the stop already begun, and once with the stop begun by the
  // first action's terminator.
  for (const bool stopFirst : {false, true}) {
    SCOPED_TRACE(stopFirst ? "the stop began before the actions" : "the first action begins the stop");
    ClearLog();
    EngineStop stop;
    if (stopFirst) stop.Begin();
    int terminated = 0;
    // Counts its calls and begins the stop, so only the actions after the first one find the
    // engine stopping.
    const ProcessTerminator beginStop = [&](const std::string&, const std::string&, const std::string&,
                                            const std::string&) {
      ++terminated;
      stop.Begin();
    };
    TActions runner(monitor.get(), ActionSystem{channels_.get(), beginStop, &stop});
    runner.Index = 0;
    runner.ClassName = "TServiceMon";
    runner.Run();
    EXPECT_EQ(terminated, stopFirst ? 0 : 1);
    // When the first action begins the stop itself, it still completes and reports [364]; the
    // actions after it give no result line.
    EXPECT_EQ(runner.Results, stopFirst ? Lines{} : Lines{"[383]: \"init\" ([364])"});
    EXPECT_FALSE(FileExists(marker));
    EXPECT_TRUE(services_->Calls().empty());
    // Only the first pass skips the terminate action, so its skip line must appear exactly when
    // stopFirst is true.
    EXPECT_EQ(Logged("Action of monitor 0 not run: the engine is stopping: [383]: \"init\""), stopFirst) << LogText();
    EXPECT_TRUE(Logged("Action of monitor 0 not run: the engine is stopping: [370]: \"" + install_.File("fix.sh") + "\""))
        << LogText();
    EXPECT_TRUE(Logged("Action of monitor 0 not run: the engine is stopping: [515]: \"Demo Service\"")) << LogText();
    // The URL action neither reports nor logs anything, so its absence from the log says nothing
    // about the stop.
    EXPECT_FALSE(Logged("http://localhost/")) << "a URL action does nothing, stop or not";
    EXPECT_FALSE(Logged("admin") || Logged("s3cret")) << LogText();
  }
}

// The expected line reads kind, quoted display name, [366] and the local computer name, with [364]
// or [365] as the outcome.
TEST_F(ActionsTest, ServiceActionsByStateAndControl) {
  const std::string c = LocalComputerName();
  auto line = [&](const std::string& kind, const std::string& name, const std::string& outcome) {
    return kind + ": \"" + name + "\" [366] " + c + " (" + outcome + ")";
  };
  struct Case {
    const char* why;
    std::string action;
    std::function<void()> setup;
    std::string line;
    bool logged;
    // The first character is tested below, so "" skips the call check.
    const char* call;  // a control that must have been sent; "" none
  } cases[] = {
      {"start a stopped service", ServiceAction("Demo Service", "1"),
       [&] { services_->Script("demo", {ServiceStatus{kServiceStopped, 0, 0}}); },
       line("[363]", "Demo Service", "[364]"), true, "start demo"},
      {"start a running service: nothing to do", ServiceAction("Demo Service", "1"), [] {},
       line("[363]", "Demo Service", "[364]"), false, ""},
      {"start a service whose state cannot be read", ServiceAction("Demo Service", "1"),
       [&] { services_->Script("demo", {std::nullopt}); }, line("[363]", "Demo Service", "[365]"), true, ""},
      {"stop a running service", ServiceAction("Demo Service", "0"), [] {},
       line("[367]", "Demo Service", "[364]"), true, "stop demo"},
      {"stop a stopped service: nothing to do", ServiceAction("Demo Service", "0"),
       [&] { services_->Script("demo", {ServiceStatus{kServiceStopped, 0, 0}}); },
       line("[367]", "Demo Service", "[364]"), false, ""},
      {"stop a service whose state cannot be read", ServiceAction("Demo Service", "0"),
       [&] { services_->Script("demo", {std::nullopt}); }, line("[367]", "Demo Service", "[365]"), true, ""},
      {"a failing restart", ServiceAction("Demo Service", "2"),
       [&] { services_->SetStartAnswer("demo", ServiceControlResult{false, std::nullopt, "refused"}); },
       line("[515]", "Demo Service", "[365]"), true, "stop demo"},
      {"start a service no display name matches", ServiceAction("No Such", "1"), [] {},
       line("[363]", "No Such", "[365]"), true, ""},
  };
  // Each case re-adds demo as running and clears the calls and the log, undoing whatever the
  // previous case's setup scripted.
  for (const Case& k : cases) {
    services_->AddService("demo", "Demo Service", kServiceRunning);
    services_->ClearCalls();
    ClearLog();
    k.setup();
    // A "nothing to do" case still yields its [364] result line but leaves it out of the log
    // (logged false).
    EXPECT_EQ(Run({k.action}), Lines{k.line}) << k.why;
    EXPECT_EQ(Logged(k.line), k.logged) << k.why << "\n" << LogText();
    const Lines calls = services_->Calls();
    if (*k.call) {
      EXPECT_NE(std::find(calls.begin(), calls.end(), k.call), calls.end()) << k.why;
    }
  }
  // Control 7 gives no result line at all, unlike a failed control, which reports [365].
  EXPECT_TRUE(Run({ServiceAction("Demo Service", "7")}).empty()) << "an unknown control does nothing";
}

// Four of the six actions are broken: a non-digit control, a URL, an unknown prefix and a PROCESS
// with no fields. Each costs only its own result line and leaves the process and event-log actions
// around it working.
TEST_F(ActionsTest, ABrokenActionCostsOnlyItsOwnLine) {
  const std::string marker = install_.File("ran");
  WriteFileBytes(install_.File("fix.sh"), "#!/bin/sh\necho ok > \"$1\"\n");
  std::filesystem::permissions(install_.File("fix.sh"), std::filesystem::perms::owner_all);
  const Lines results = Run({
      Action("PROCESS:" + install_.File("fix.sh"), {"Running:0", "Parameters:" + marker, "WaitFor:1"}),
      ServiceAction("Demo Service", "x"),  // no control digit
      Action("URL:http://localhost/", {"Agent:a", "Method:GET"}),
      "BOGUS:thing",
      "PROCESS:/bin/true",  // truncated: no fields
      Action("EVENTLOG:disk full", {"Log:0", "Type:1", "ID:17", "Category:2", "Host:", "Username:", "Password:"}),
  });
  // Only the process action and the event-log action report. Their order follows the action list.
  EXPECT_EQ(results, (Lines{"[370]: \"" + install_.File("fix.sh") + "\" ([364])", "[494]: \"disk full\" ([364])"}));
  EXPECT_TRUE(FileExists(marker)) << "the program ran and was waited for";
  // The bad control digit and the field-less PROCESS each leave an error line in the log.
  EXPECT_TRUE(Logged("Action ctrl service error: ")) << LogText();
  EXPECT_TRUE(Logged("Action execute process error: ")) << LogText();
  EXPECT_TRUE(Logged(results[0]) && Logged(results[1])) << LogText();
}

// A program that cannot start reports [365], while the script in the temporary folder reports
// [364].
TEST_F(ActionsTest, ProgramsAndScriptsReportWhetherTheyStarted) {
  WriteFileBytes(install_.File("my script.sh"), "echo hi > \"$(dirname \"$0\")/script-ran\"\n");
  const Lines results = Run({
      Action("PROCESS:/no/such/program", {"Running:0", "Parameters:", "WaitFor:0"}),
      Action("SCRIPT:" + install_.File("my script.sh") + "1"),
  });
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0], "[370]: \"/no/such/program\" ([365])");
  EXPECT_TRUE(results[1].ends_with("([364])")) << results[1];
}

// Log 5 reports [365] and writes no request file. The non-numeric ID "x1" produces no result line
// and no file.
TEST_F(ActionsTest, EventLogActionsWriteRequestFiles) {
  const Lines results = Run({
      Action("EVENTLOG:m0", {"Log:0", "Type:1", "ID:5", "Category:0", "Host:", "Username:", "Password:"}),
      Action("EVENTLOG:m1", {"Log:1", "Type:2", "ID:6", "Category:0", "Host:", "Username:", "Password:"}),
      Action("EVENTLOG:m2", {"Log:2", "Type:3", "ID:7", "Category:1", "Host:", "Username:", "Password:"}),
      Action("EVENTLOG:m5", {"Log:5", "Type:0", "ID:8", "Category:0", "Host:", "Username:", "Password:"}),
      Action("EVENTLOG:bad", {"Log:0", "Type:0", "ID:x1", "Category:0", "Host:", "Username:", "Password:"}),
  });
  EXPECT_EQ(results, (Lines{"[494]: \"m0\" ([364])", "[494]: \"m1\" ([364])", "[494]: \"m2\" ([364])",
                            "[494]: \"m5\" ([365])"}));
  Lines sources;
  // Each request file is read back as an INI file with section "ev". The files are sorted
  // afterwards because their names give no fixed order.
  for (const std::string& name : ListDir(install_.File("ev"))) {
    IniFile request(install_.File("ev/") + name);
    sources.push_back(request.ReadString("ev", "EventSource", "") + "|" + request.ReadString("ev", "EventMessage", "") +
                      "|" + request.ReadString("ev", "EventID", ""));
  }
  std::sort(sources.begin(), sources.end());
  // Logs 0, 1 and 2 land as Application, Security and System.
  EXPECT_EQ(sources, (Lines{"Application|m0|5", "Security|m1|6", "System|m2|7"}));
  EXPECT_TRUE(Logged("Action write to eventlog error: ")) << LogText();
  EXPECT_TRUE(Logged("[494]: \"m5\" ([365])"));
}

// Every REBOOT action names "otherhost", yet each result names the local computer and the shutdown
// double records the call.
TEST_F(ActionsTest, MachineActionsGoToTheShutdownRoutineOfThisComputer) {
  auto machine = std::dynamic_pointer_cast<RecordingMachineControl>(MachineControl());
  ASSERT_TRUE(machine) << "the test program runs on the shutdown double";
  const std::string c = LocalComputerName();
  struct Case { const char* type; std::string line; const char* call; } cases[] = {
      {"1", "[313]: \"" + c + "\" ([364])", "shutdown reboot"},
      {"2", "[325]: \"" + c + "\" ([364])", "shutdown logoff"},
      {"3", "[326]: \"" + c + "\" ([364])", "shutdown poweroff"},
      {"9", ": \"" + c + "\" ([364])", "shutdown logoff"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(Run({Action("REBOOT:otherhost", {std::string("Type:") + k.type})}), Lines{k.line}) << k.type;
    std::string lastShutdown;
    // The double's call list grows across cases, so only the last shutdown call belongs to the
    // current case.
    for (const std::string& call : machine->Calls())
      if (call.starts_with("shutdown ")) lastShutdown = call;
    EXPECT_EQ(lastShutdown, k.call) << k.type;
  }
  // A non-numeric type gives no result line, only a machine error in the log.
  EXPECT_TRUE(Run({Action("REBOOT:", {"Type:x"})}).empty());
  EXPECT_TRUE(Logged("Action ctrl machine error: ")) << LogText();
}

// The terminator throws for "init". That action then has no result line, and its message goes into
// the log instead.
TEST_F(ActionsTest, TerminateAndSoundActions) {
  Lines asked;
  auto terminate = [&](const std::string& host, const std::string& user, const std::string&,
                       const std::string& process) {
    asked.push_back(host + "|" + user + "|" + process);
    if (process == "init") throw std::runtime_error("Access denied");
  };
  // The recording channels fail playback of this one file, so its result carries [365] and the
  // error text.
  channels_->FailFor("/snd/bad.wav");
  const Lines results = Run({Action("TERMINATEPROC:init", {"Host:", "Username:", "Password:"}),
                             Action("TERMINATEPROC:4242", {"Host:srv1", "Username:u", "Password:p"}),
                             "AUDIO:/snd/ok.wav", "AUDIO:/snd/bad.wav"},
                            terminate);
  // Empty host and credentials arrive as empty strings, and the password is the one argument the
  // terminator ignores.
  EXPECT_EQ(asked, (Lines{"||init", "srv1|u|4242"}));
  EXPECT_EQ(results, (Lines{"[383]: \"4242\" ([364])", "[368]: \"/snd/ok.wav\" ([364])",
                            "[368]: \"/snd/bad.wav\" ([365]) (Error: no sound device)"}));
  EXPECT_TRUE(Logged("Action terminate process error: Access denied")) << LogText();
  // Both sounds are recorded, including the one whose playback failed.
  EXPECT_EQ(channels_->Sounds(), (Lines{"/snd/ok.wav", "/snd/bad.wav"}));
}

}  // namespace
}  // namespace korvane::test
