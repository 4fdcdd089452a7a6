// The program Korvane itself: one instance per user, a real start that
// shows the main window and closes on request, and the screenshot command.
// The program runs on the offscreen platform.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include "korvane/platform/process.h"
#include "korvane/window/single_instance.h"
#include "test_support.h"
#include "window_test_util.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;

struct ProgramFixture {
  test::Installation inst;
  test::TempDir runtime;
  ProgramFixture() {
    inst.SetValue("MonFile", inst.File("Monitors.mon"));
    inst.SetValue("Language", "english");
    inst.SetValue("ServiceManager", "builtin");
    std::filesystem::permissions(runtime.Path(), std::filesystem::perms::owner_all);
  }
  std::vector<std::string> Environment(const char* platform = "offscreen") {
    return {"KORVANE_REGISTRY=" + inst.Registry().FileName(), "XDG_RUNTIME_DIR=" + runtime.Path(),
            std::string("QT_QPA_PLATFORM=") + platform};
  }
  std::string LockFile() const { return runtime.File("Korvane.lock"); }
};

TEST(KorvaneProgram, ASecondInstanceEndsAtOnce) {
  ProgramFixture f;
  SingleInstanceGuard first(QString::fromStdString(f.LockFile()));
  ASSERT_TRUE(first.TryAcquire());
  ProcessOptions options;
  options.timeout = 60s;
  options.environment = f.Environment();
  const ProcessResult result = RunProcess({KORVANE_PROGRAM}, options);
  EXPECT_TRUE(result.exited && !result.timedOut);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_FALSE(test::FileExists(f.inst.File("Monitors.mon"))) << "the second instance did no start-up work";
}

TEST(KorvaneProgram, StartsShowsItsWindowAndClosesOnRequest) {
  ProgramFixture f;
  // The program itself gets the signal, so it runs on the offscreen
  // platform (under xvfb-run the signal would reach the wrapper only).
  std::vector<std::string> argv{KORVANE_PROGRAM};
  ProcessOptions options;
  options.wait = false;
  options.environment = f.Environment();
  const ProcessResult started = RunProcess(argv, options);
  ASSERT_TRUE(started.started);
  // The start-up files appear once the main window has been created.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!test::FileExists(f.inst.File("Monitors.mon")) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(test::FileExists(f.inst.File("Monitors.mon")));
  EXPECT_FALSE(SingleInstanceGuard(QString::fromStdString(f.LockFile())).TryAcquire()) << "it holds the lock";
  ::kill(started.pid, SIGTERM);
  while (ProcessAlive(started.pid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(ProcessAlive(started.pid));
  EXPECT_TRUE(SingleInstanceGuard(QString::fromStdString(f.LockFile())).TryAcquire()) << "the lock is released";
}

TEST(KorvaneProgram, WritesScreenshotsInBothLanguages) {
  ProgramFixture f;
  test::InstallCatalogues(f.inst);
  ProcessOptions options;
  options.timeout = 120s;
  options.environment = f.Environment();
  const std::string folder = f.inst.File("shots");
  const ProcessResult result = RunProcess({KORVANE_PROGRAM, "--screenshots", folder}, options);
  EXPECT_EQ(result.exitCode, 0);
  for (const char* name : {"Korvane_english.png", "Korvane_german.png", "Options_english.png", "Options_german.png",
                           "Log_english.png", "Log_german.png", "Addressbook_english.png", "Addressbook_german.png",
                           "Tools_english.png", "Tools_german.png", "TfrmAdd_Service_shtGeneral_english.png",
                           "TfrmAdd_Service_shtSchedule2_german.png", "TfrmAdd_Host_shtGeneral_german.png",
                           "TfrmAdd_Dir_shtGeneral_english.png"}) {
    const std::string png = test::ReadFileBytes(folder + "/" + name);
    EXPECT_EQ(png.substr(0, 4), "\x89PNG") << name;
  }
}

}  // namespace
}  // namespace korvane
