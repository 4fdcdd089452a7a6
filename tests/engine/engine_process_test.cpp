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

#include "korvane/common/paths.h"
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
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);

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

}  // namespace
}  // namespace korvane::test
