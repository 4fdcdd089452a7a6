// The whole suite: `cmake --install` into a temporary folder, the host
// installed as "KvMon" under the built-in supervisor, started and stopped.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "child.h"
#include "korvane/common/paths.h"
#include "korvane/platform/process.h"
#include "korvane/platform/service_backend.h"
#include "korvane/platform/process_table.h"
#include "test_support.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

pid_t ParentOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(line.substr(close + 2));
  std::string state;
  pid_t parent = 0;
  fields >> state >> parent;
  return parent;
}

std::optional<pid_t> EngineOf(pid_t host) {
  for (const auto& p : ProcProcessTable().List().processes)
    if (p.name == "KorvaneEngine" && ParentOf(p.pid) == host) return p.pid;
  return std::nullopt;
}

TEST(Installation, CmakeInstallGivesAWorkingMonitoringService) {
  test::TempDir dir;
  const std::string prefix = dir.File("Korvane Inst");
  std::string output;
  const auto installed = test::RunToEnd({KORVANE_CMAKE, "--install", KORVANE_BINARY_DIR, "--prefix", prefix}, {}, &output);
  ASSERT_EQ(installed.exitCode, 0) << output;
  for (const char* file : {"bin/KorvaneHost", "bin/KorvaneSentry", "bin/KorvaneLogon", "bin/KorvaneDigest",
                           "Localization/Language_en.txt", "Localization/Language_de.txt", "Log/log_template.db",
                           "Log/log.db"})
    EXPECT_TRUE(fs::is_regular_file(prefix + "/" + file)) << file;
  for (const char* folder : {"Log", "Temp", "ev", "Addressbook", "Localization", "bin"})
    EXPECT_TRUE(fs::is_directory(prefix + "/" + folder)) << folder;
  EXPECT_TRUE(fs::is_regular_file(prefix + "/bin/KorvaneEngine"));

  // The installation's own registry store; the supervisor's programs get it
  // through the environment.
  const std::string registryFile = dir.File("registry.ini");
  auto registry = std::make_shared<FileRegistry>(registryFile);
  registry->CreateKey(RegRoot::LocalMachine, kKorvaneKey);
  auto set = [&](const char* name, const std::string& value) {
    registry->WriteValue(RegRoot::LocalMachine, kKorvaneKey, name, RegValue::String(value));
  };
  set("AppPath", prefix + "/");
  set("ServiceManager", "builtin");
  test::WriteFileBytes(prefix + "/Monitors.ini", "");
  set("MonFile", prefix + "/Monitors.ini");
  ScopedRegistry scope(registry);
  ::setenv("KORVANE_REGISTRY", registryFile.c_str(), 1);

  ASSERT_EQ(test::RunToEnd({prefix + "/bin/KorvaneHost", "INSTALL", "SILENT"}, {}, &output).exitCode, 0) << output;
  auto services = CurrentServiceBackend();
  auto* builtin = dynamic_cast<BuiltinServiceBackend*>(services.get());
  ASSERT_NE(builtin, nullptr);
  EXPECT_EQ(builtin->Folder(), prefix + "/services");

  test::WriteFileBytes(prefix + "/Temp.ini", "[0]\r\nCount=3\r\n");
  const auto start = services->Start("KvMon");
  ASSERT_TRUE(start.accepted) << start.error;
  const auto host = builtin->RunningPid("KvMon");
  ASSERT_TRUE(host);
  std::optional<pid_t> engine;
  ASSERT_TRUE(test::WaitFor([&] { return (engine = EngineOf(*host)).has_value(); })) << "the engine runs";
  // The host deleted the old counters; the engine starts them anew at 0.
  EXPECT_EQ(test::ReadFileBytes(prefix + "/Temp.ini").find("Count=3"), std::string::npos);
  EXPECT_EQ(services->QueryStatus("KvMon")->state, kServiceRunning);

  const auto stop = services->Stop("KvMon");
  EXPECT_TRUE(stop.accepted) << stop.error;
  EXPECT_EQ(services->QueryStatus("KvMon")->state, kServiceStopped);
  EXPECT_TRUE(test::WaitFor([&] { return !ProcessAlive(*engine) && !ProcessAlive(*host); })) << "no process left";

  EXPECT_EQ(test::RunToEnd({prefix + "/bin/KorvaneHost", "-UNINSTALL", "-SILENT"}, {}, &output).exitCode, 0) << output;
  EXPECT_FALSE(builtin->ReadDefinition("KvMon"));
  ::unsetenv("KORVANE_REGISTRY");
}

}  // namespace
}  // namespace korvane
