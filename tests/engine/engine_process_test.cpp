// KorvaneEngine as a process: a real service of the built-in supervisor, a
// short pass period, statuses in the monitor file, and an end on SIGTERM.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <sqlite3.h>

#include "korvane/common/database_log.h"
#include "korvane/common/paths.h"
#include "korvane/platform/process.h"
#include "korvane/platform/ini_file.h"
#include "korvane/platform/service_backend.h"
#include "test_support.h"

extern char** environ;

namespace korvane::test {
namespace {

// Waits (real time, generously) until Condition holds.
template <typename F>
bool Eventually(F condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    IniFile::ClearCache();
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Starts KorvaneEngine on the installation, its console into "console.txt".
pid_t SpawnEngine(Installation& install) {
  const std::string registry = install.File("registry.ini");
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).rfind("KORVANE_REGISTRY=", 0) != 0) env.emplace_back(*e);
  env.push_back("KORVANE_REGISTRY=" + registry);
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string program = KORVANE_ENGINE_PROGRAM;
  char* argv[] = {program.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, install.File("console.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return error == 0 ? pid : -1;
}

// An installation for the engine: log folder, catalogue, database log, a
// pass every 100 ms, and the given monitor sections.
std::string PrepareInstallation(Installation& install, const std::string& sections) {
  std::filesystem::create_directories(install.File("Log"));
  std::filesystem::create_directories(install.File("services"));
  std::filesystem::create_directories(install.File("Localization"));
  std::filesystem::copy_file(std::string(KORVANE_LOCALIZATION_DIR) + "/Language_en.txt",
                             install.File("Localization/Language_en.txt"));
  CreateLogDatabase(install.File("Log/log.db"));
  const std::string monitors = install.File("monitors.ini");
  install.SetValue("MonFile", monitors);
  install.SetValue("ServiceManager", "builtin");
  install.SetValue("ServiceFolder", install.File("services"));
  install.SetValue("PassPeriod", "100");
  WriteFileBytes(install.File("Korvane.ini"),
                 "[General]\r\nUseLog=1\r\nLogFileSize=100000\r\nEnableDBLogging=1\r\nScriptTimeLimit=600\r\n");
  WriteFileBytes(monitors, sections);
  return monitors;
}

// The children of `parent` whose command name is `name`.
std::vector<pid_t> ChildrenNamed(pid_t parent, const std::string& name) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pidText = entry.path().filename();
    if (pidText.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadFileBytes(entry.path().string() + "/stat");
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
    const std::string comm = stat.substr(open + 1, close - open - 1);
    const pid_t ppid = std::atoi(stat.c_str() + stat.find(' ', close + 3) + 1);
    if (ppid == parent && name.rfind(comm, 0) == 0) found.push_back(std::stoi(pidText));
  }
  return found;
}

int StopEngine(pid_t pid) {
  ::kill(pid, SIGTERM);
  int wstatus = 0;
  if (::waitpid(pid, &wstatus, 0) != pid || !WIFEXITED(wstatus)) return -1;
  return WEXITSTATUS(wstatus);
}

std::string ScriptSection(const std::string& scriptFile, const std::string& extra = "") {
  return "[0]\r\nMonitoryType=SCRIPT\r\nScriptFile=" + scriptFile +
         "\r\nCheckInterval=1 minute(s)\r\nScheduleMonitoring=1\r\n" + extra + "[0Schedule]\r\n0=7, 00:00 - 23:59\r\n";
}

TEST(EngineProcess, ChecksARealServiceAndEndsOnSigterm) {
  Installation install;
  std::filesystem::create_directories(install.File("Log"));
  std::filesystem::create_directories(install.File("services"));
  std::filesystem::create_directories(install.File("Localization"));
  std::filesystem::copy_file(std::string(KORVANE_LOCALIZATION_DIR) + "/Language_en.txt",
                             install.File("Localization/Language_en.txt"));
  const std::string monitors = install.File("monitors.ini");
  install.SetValue("MonFile", monitors);
  install.SetValue("ServiceManager", "builtin");
  install.SetValue("ServiceFolder", install.File("services"));
  install.SetValue("PassPeriod", "100");
  WriteFileBytes(install.File("Korvane.ini"), "[General]\r\nUseLog=1\r\nLogFileSize=1000\r\n");
  WriteFileBytes(monitors,
                 "[0]\r\nMonitoryType=SERVICE\r\nDisplayName=Engine Test Sleeper\r\nCheckInterval=1 minute(s)\r\n"
                 "ScheduleMonitoring=1\r\n[0Schedule]\r\n0=7, 00:00 - 23:59\r\n");
  BuiltinServiceBackend services({install.File("services"), std::chrono::milliseconds(5000)});
  services.DefineService({"sleeper", "Engine Test Sleeper", "/bin/sleep", {"300"}, kServiceDemandStart, ""});
  ASSERT_TRUE(services.Start("sleeper").accepted);

  const pid_t pid = SpawnEngine(install);
  ASSERT_GT(pid, 0);

  const auto status = [&] { return IniFile(monitors).ReadString("0", "Status", ""); };
  EXPECT_TRUE(Eventually([&] { return status() == "OK"; })) << status();
  services.Stop("sleeper");
  EXPECT_TRUE(Eventually([&] { return status() == "Not running"; }))
      << status();
  EXPECT_TRUE(Eventually([&] { return IniFile(monitors).ReadInteger("0", "Alerts", 0) >= 1; }));

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int wstatus = 0;
  ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
  EXPECT_TRUE(WIFEXITED(wstatus));
  EXPECT_EQ(WEXITSTATUS(wstatus), 0);
  const std::string console = ReadFileBytes(install.File("console.txt"));
  EXPECT_NE(console.find("Checking service at "), std::string::npos) << console;
}

// A stop ends the programs that running checks wait for (an endless
// script), so no helper outlives the engine.
TEST(EngineProcess, StopEndsTheProgramsChecksWaitFor) {
  Installation install;
  WriteFileBytes(install.File("endless.js"), "function CheckFunction() { for (;;) {} }");
  PrepareInstallation(install, ScriptSection(install.File("endless.js")));
  const pid_t pid = SpawnEngine(install);
  ASSERT_GT(pid, 0);
  std::vector<pid_t> helpers;
  EXPECT_TRUE(Eventually([&] {
    helpers = ChildrenNamed(pid, "KorvaneScriptHost");
    return !helpers.empty();
  }));
  EXPECT_EQ(StopEngine(pid), 0);
  for (const pid_t helper : helpers)
    EXPECT_TRUE(Eventually([&] { return !ProcessAlive(helper); })) << "script host " << helper << " still runs";
}

// A check running when the stop comes (here in the pause before its
// corrective actions) finishes its frame: the alert count and the failure
// rows agree.
TEST(EngineProcess, ACheckRunningAtTheStopFinishesItsFrame) {
  Installation install;
  WriteFileBytes(install.File("failing.js"), "function CheckFunction() { return false; }");
  const std::string monitors = PrepareInstallation(install, ScriptSection(install.File("failing.js")));
  const pid_t pid = SpawnEngine(install);
  ASSERT_GT(pid, 0);
  // The first failure is counted at once; its row follows the pause.
  EXPECT_TRUE(Eventually([&] { return IniFile(monitors).ReadInteger("0", "Alerts", 0) >= 1; }));
  EXPECT_EQ(StopEngine(pid), 0);
  IniFile::ClearCache();
  const int alerts = IniFile(monitors).ReadInteger("0", "Alerts", 0);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(install.File("Log/log.db").c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM Log WHERE CheckStatus='2'", -1, &st, nullptr);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  const int rows = sqlite3_column_int(st, 0);
  sqlite3_finalize(st);
  sqlite3_close(db);
  EXPECT_GE(alerts, 1);
  EXPECT_EQ(rows, alerts);
}

}  // namespace
}  // namespace korvane::test
