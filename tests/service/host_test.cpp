// The service host as a process, with a stand-in engine in the
// installation's "bin/".

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "child.h"
#include "korvane/common/service_control.h"
#include "korvane/platform/process.h"
#include "korvane/platform/service_backend.h"
#include "test_support.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test gets an installation whose "bin/KorvaneEngine" is a copy of the test engine program.
class Host : public ::testing::Test {
 protected:
  Host() {
    fs::create_directories(inst_.File("bin"));
    fs::copy_file(KORVANE_STANDIN_ENGINE, inst_.File("bin/KorvaneEngine"));
  }

  // Adds the installation's registry and the engine's mark file to whatever the test passes.
  std::vector<std::string> Env(std::vector<std::string> more = {}) const {
    more.push_back("KORVANE_REGISTRY=" + inst_.File("registry.ini"));
    more.push_back("KORVANE_STANDIN_MARK=" + Mark());
    return more;
  }
  std::string Mark() const { return inst_.File("engine.mark"); }
  bool EngineRuns() const { return test::FileExists(Mark()); }
  // Reads the second word of the mark as the engine's pid; an unreadable mark gives 0.
  pid_t EnginePid() const {
    std::istringstream in(test::ReadFileBytes(Mark()));
    std::string word;
    pid_t pid = 0;
    in >> word >> pid;
    return pid;
  }

  test::Installation inst_;
};

TEST_F(Host, DeletesTempIniBeforeTheEngineStartsAndStopsTheEngineOnSigterm) {
  // Temp.ini is present before the host starts; the engine's mark must then report "tempini 0".
  test::WriteFileBytes(inst_.File("Temp.ini"), "[0]\r\nCount=7\r\n");
  test::Child host({KORVANE_HOST}, Env());
  ASSERT_TRUE(test::WaitFor([&] { return EngineRuns(); })) << host.Output();
  EXPECT_NE(test::ReadFileBytes(Mark()).find("tempini 0"), std::string::npos);
  const pid_t engine = EnginePid();
  EXPECT_TRUE(ProcessAlive(engine));

  host.Signal(SIGTERM);
  const auto end = host.Wait(20s);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->exited);
  EXPECT_EQ(end->exitCode, 0) << host.Output();
  // The host exits 0 on SIGTERM only after passing SIGTERM on to its engine, which is gone
  // afterwards.
  EXPECT_NE(test::ReadFileBytes(Mark()).find("term"), std::string::npos) << "the engine got SIGTERM";
  EXPECT_FALSE(ProcessAlive(engine));
}

TEST_F(Host, StopsOnlyItsOwnEngine) {
  test::TempDir other;
  const std::string otherMark = other.File("mark");
  // A second engine from the same program, outside the host, must survive the host's stop.
  test::Child stranger({KORVANE_STANDIN_ENGINE}, {"KORVANE_STANDIN_MARK=" + otherMark});
  ASSERT_TRUE(test::WaitFor([&] { return test::FileExists(otherMark); }));
  test::Child host({KORVANE_HOST}, Env());
  ASSERT_TRUE(test::WaitFor([&] { return EngineRuns(); }));
  host.Signal(SIGTERM);
  ASSERT_TRUE(host.Wait(20s));
  // A zero-limit Wait that returns empty means that process still runs.
  EXPECT_FALSE(stranger.Wait(std::chrono::milliseconds(0))) << "another process of the same name runs on";
  EXPECT_EQ(test::ReadFileBytes(otherMark).find("term"), std::string::npos);
}

TEST_F(Host, KillsAnEngineThatIgnoresSigtermAfterTheGraceTime) {
  // The engine ignores SIGTERM, so the host must wait its 1000 ms grace time and then end the
  // engine another way.
  test::Child host({KORVANE_HOST}, Env({"KORVANE_STANDIN_IGNORE_TERM=1"}));
  ASSERT_TRUE(test::WaitFor([&] { return EngineRuns(); }));
  const pid_t engine = EnginePid();
  const auto sent = std::chrono::steady_clock::now();
  host.Signal(SIGTERM);
  const auto end = host.Wait(20s);
  const auto took = std::chrono::steady_clock::now() - sent;
  ASSERT_TRUE(end);
  EXPECT_EQ(end->exitCode, 0);
  EXPECT_GE(took, 1000ms) << "the engine had its 1000 ms";
  EXPECT_LT(took, 10s);
  EXPECT_FALSE(ProcessAlive(engine));
  EXPECT_EQ(test::ReadFileBytes(Mark()).find("term"), std::string::npos);
}

TEST_F(Host, FailsWithoutStartingAnything) {
  struct Case {
    const char* why;
    std::function<void(test::Installation&)> prepare;
    const char* text;
  };
  // Each case gets its own installation so one case's damage does not reach the next. The mark
  // path comes from the fixture's installation, which is what EngineRuns checks.
  const std::vector<Case> cases = {
      {"no AppPath", [](test::Installation& i) { i.DeleteValue("AppPath"); }, "Service failed on start: "},
      {"AppPath names no folder", [](test::Installation& i) { i.SetValue("AppPath", "/nonexistent/with blank/"); },
       "cannot be started"},
      {"no engine program", [](test::Installation& i) { fs::remove(i.File("bin/KorvaneEngine")); },
       "cannot be started"},
  };
  for (const auto& c : cases) {
    test::Installation inst;
    fs::create_directories(inst.File("bin"));
    fs::copy_file(KORVANE_STANDIN_ENGINE, inst.File("bin/KorvaneEngine"));
    c.prepare(inst);
    std::string output;
    const auto end = test::RunToEnd({KORVANE_HOST}, {"KORVANE_REGISTRY=" + inst.File("registry.ini"),
                                                     "KORVANE_STANDIN_MARK=" + Mark()},
                                    &output);
    EXPECT_TRUE(end.exited) << c.why;
    EXPECT_NE(end.exitCode, 0) << c.why;
    EXPECT_NE(output.find(c.text), std::string::npos) << c.why << ": " << output;
    EXPECT_FALSE(EngineRuns()) << c.why;
  }
}

// The window and the watchdog start the services through the service
// routines: a program that fails on start must read as a failed start.
TEST_F(Host, ServicesThatFailOnStartAreNotReportedStarted) {
  inst_.DeleteValue("AppPath");
  // This process's service routines read KORVANE_REGISTRY, so it is pointed at this installation
  // and restored at the end.
  const char* previous = std::getenv("KORVANE_REGISTRY");
  const std::string kept = previous ? previous : "";
  ::setenv("KORVANE_REGISTRY", inst_.File("registry.ini").c_str(), 1);
  auto services = std::make_shared<BuiltinServiceBackend>(BuiltinServiceOptions{inst_.File("services"), 5000ms});
  // StartServiceAndWait and GetServiceStatus ("" for the local machine) go to this backend while
  // scope lives.
  ScopedServiceBackend scope(services);
  for (const auto& [name, program] : {std::pair<std::string, std::string>{"KvMon", KORVANE_HOST},
                                      std::pair<std::string, std::string>{"svcSMS", KORVANE_TEXTORA_DAEMON}}) {
    BuiltinServiceDefinition d;
    d.name = name;
    d.program = fs::absolute(program).string();
    services->DefineService(d);
    // Without AppPath, each program ends during its start, which must read as a failed start, with
    // the service left stopped.
    EXPECT_FALSE(StartServiceAndWait("", name)) << name;
    EXPECT_EQ(GetServiceStatus("", name), kServiceStopped) << name;
  }
  EXPECT_FALSE(EngineRuns());
  if (previous)
    ::setenv("KORVANE_REGISTRY", kept.c_str(), 1);
  else
    ::unsetenv("KORVANE_REGISTRY");
}

TEST_F(Host, FailsWhenTheEngineEndsWhileTheServiceRuns) {
  std::string output;
  // The engine ends after 100 ms. The host must then fail with a non-zero code and report the
  // engine's exit code 3.
  const auto end = test::RunToEnd({KORVANE_HOST}, Env({"KORVANE_STANDIN_EXIT_MS=100"}), &output);
  EXPECT_TRUE(end.exited);
  EXPECT_NE(end.exitCode, 0);
  EXPECT_NE(output.find("exit code 3"), std::string::npos) << output;
}

TEST_F(Host, StartsTheEngineFromAnInstallationPathWithBlanks) {
  test::TempDir dir;
  const std::string app = dir.File("my korvane");
  fs::create_directories(app + "/bin");
  fs::copy_file(KORVANE_STANDIN_ENGINE, app + "/bin/KorvaneEngine");
  // A blank in the path and no trailing "/" must still reach the engine.
  inst_.SetValue("AppPath", app);  // without a trailing "/"
  test::Child host({KORVANE_HOST}, Env());
  ASSERT_TRUE(test::WaitFor([&] { return EngineRuns(); })) << host.Output();
  host.Signal(SIGTERM);
  const auto end = host.Wait(20s);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->exitCode, 0);
}

// ------------------------------------------------------------ switches

class HostSwitches : public ::testing::Test {
 protected:
  // The host's switches go to the systemd backend, with units written into the fake_ folder.
  HostSwitches() {
    inst_.SetValue("ServiceManager", "systemd");
    inst_.SetValue("SystemdUnitFolder", fake_.File("units"));
    fs::create_directories(fake_.File("units"));
  }

  test::ChildEnd Run(std::vector<std::string> args, std::string* output) {
    args.insert(args.begin(), KORVANE_HOST);
    const char* path = std::getenv("PATH");
    // PATH puts KORVANE_TEST_SERVICE_DIR first so the systemctl found there records its calls in
    // fake_.
    return test::RunToEnd(args,
                          {"KORVANE_REGISTRY=" + inst_.File("registry.ini"), "KORVANE_FAKE_SYSTEMD=" + fake_.Path(),
                           "PATH=" + std::string(KORVANE_TEST_SERVICE_DIR) + ":" + (path ? path : "")},
                          output);
  }
  std::string Unit() const { return fake_.File("units/KvMon.service"); }
  // No calls file means systemctl was never run.
  std::string Calls() const { return test::FileExists(fake_.File("calls")) ? test::ReadFileBytes(fake_.File("calls")) : ""; }

  test::Installation inst_;
  test::TempDir fake_;
};

TEST_F(HostSwitches, InstallAndUninstallInEverySpelling) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    bool unitAfter;
    const char* output;  // "" for none
  };
  // Cases run in order on one installation and unit folder. A second install still succeeds, while
  // the second uninstall finds no unit and fails. Prefixes "/" and "-" or none, and any letter
  // case, are accepted. SILENT suppresses all output, including the failure message.
  const std::vector<Case> cases = {
      {{"INSTALL"}, 0, true, "Service installed successfully"},
      {{"/Install", "SILENT"}, 0, true, ""},
      {{"-uninstall"}, 0, false, "Service uninstalled successfully"},
      {{"/UNINSTALL"}, 1, false, "Service \"KvMon\" failed to uninstall with error: \""},
      {{"-UnInstall", "/silent"}, 1, false, ""},
      {{"install"}, 0, true, "Service installed successfully"},
      {{"uninstall", "silent"}, 0, false, ""},
  };
  for (const auto& c : cases) {
    std::string output;
    const auto end = Run(c.args, &output);
    const std::string label = c.args.front();
    EXPECT_EQ(end.exitCode, c.exitCode) << label << ": " << output;
    EXPECT_EQ(test::FileExists(Unit()), c.unitAfter) << label;
    // An empty expected text means nothing at all may be printed.
    if (*c.output)
      EXPECT_NE(output.find(c.output), std::string::npos) << label << ": " << output;
    else
      EXPECT_EQ(output, "") << label;
  }
}

TEST_F(HostSwitches, WritesAUnitThatStopsOnlyTheHostAndStartsAutomatically) {
  std::string output;
  ASSERT_EQ(Run({"INSTALL"}, &output).exitCode, 0) << output;
  const std::string unit = test::ReadFileBytes(Unit());
  EXPECT_NE(unit.find("\nDescription=Korvane Monitoring\n"), std::string::npos) << unit;
  // KillMode=process lets a stop end only the host, which stops its engine itself.
  EXPECT_NE(unit.find("\nKillMode=process\n"), std::string::npos);
  // The engine's checks need more descriptors than systemd's default soft limit.
  EXPECT_NE(unit.find("\nLimitNOFILE=65536\n"), std::string::npos) << unit;
  // ExecStart names the host by its canonical path, quoted.
  EXPECT_NE(unit.find("\nExecStart=\"" + fs::canonical(KORVANE_HOST).string() + "\"\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("WantedBy=multi-user.target"), std::string::npos);
  // Install runs exactly a daemon-reload, then an enable of the unit.
  EXPECT_EQ(Calls(), "daemon-reload\n--no-ask-password\n--end--\nenable\n--no-ask-password\n--\nKvMon.service\n--end--\n");
}

TEST_F(HostSwitches, AnUnwritableUnitFolderFailsAndLeavesNothing) {
  test::WriteFileBytes(fake_.File("afile"), "x");
  // The unit folder lies under a plain file, so it cannot be created and the install fails before
  // any systemctl call.
  inst_.SetValue("SystemdUnitFolder", fake_.File("afile/units"));
  std::string output;
  const auto end = Run({"INSTALL"}, &output);
  EXPECT_EQ(end.exitCode, 1);
  EXPECT_NE(output.find("Service \"KvMon\" failed to install with error: \""), std::string::npos) << output;
  EXPECT_EQ(Calls(), "") << "systemd is not asked to load a unit that was not written";
}

TEST_F(HostSwitches, AFailedInstallOfEitherServiceLeavesNoUnitBehind) {
  // Where systemd does not run, it takes no unit.
  test::WriteFileBytes(fake_.File("fail-daemon-reload"), "");
  const char* path = std::getenv("PATH");
  for (const char* program : {KORVANE_HOST, KORVANE_TEXTORA_DAEMON}) {
    std::string output;
    const auto end = test::RunToEnd({program, "INSTALL"},
                                    {"KORVANE_REGISTRY=" + inst_.File("registry.ini"),
                                     "KORVANE_FAKE_SYSTEMD=" + fake_.Path(),
                                     "PATH=" + std::string(KORVANE_TEST_SERVICE_DIR) + ":" + (path ? path : "")},
                                    &output);
    EXPECT_EQ(end.exitCode, 1) << program << ": " << output;
    EXPECT_NE(output.find("failed to install with error"), std::string::npos) << output;
    EXPECT_TRUE(test::ListDir(fake_.File("units")).empty()) << program;
  }
}

TEST_F(HostSwitches, InstallsAnEntryOfTheBuiltInSupervisor) {
  // With the builtin manager, install writes a definition to the installation's "services" folder
  // and runs no systemctl.
  inst_.SetValue("ServiceManager", "builtin");
  std::string output;
  ASSERT_EQ(Run({"INSTALL"}, &output).exitCode, 0) << output;
  // Reads the same folder the host wrote, to check the stored definition.
  BuiltinServiceBackend manager({inst_.File("services")});
  const auto def = manager.ReadDefinition("KvMon");
  ASSERT_TRUE(def);
  EXPECT_EQ(def->displayName, "Korvane Monitoring");
  EXPECT_EQ(def->program, fs::canonical(KORVANE_HOST).string());
  EXPECT_EQ(def->startType, kServiceAutoStart);
  EXPECT_TRUE(def->arguments.empty());
  ASSERT_EQ(Run({"UNINSTALL"}, &output).exitCode, 0) << output;
  EXPECT_FALSE(manager.ReadDefinition("KvMon"));
  EXPECT_EQ(Calls(), "");
}

}  // namespace
}  // namespace korvane
