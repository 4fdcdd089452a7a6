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
  // runtime becomes XDG_RUNTIME_DIR and holds Korvane.lock. The program only writes Monitors.mon
  // during start-up work, so its presence is the sign that start-up happened.
  test::Installation inst;
  test::TempDir runtime;
  ProgramFixture() {
    inst.SetValue("MonFile", inst.File("Monitors.mon"));
    inst.SetValue("Language", "english");
    inst.SetValue("ServiceManager", "builtin");
    // owner_all gives the folder mode 0700.
    std::filesystem::permissions(runtime.Path(), std::filesystem::perms::owner_all);
  }
  // The child gets only these variables: the installation's registry file, the runtime folder and
  // the Qt platform.
  std::vector<std::string> Environment(const char* platform = "offscreen") {
    return {"KORVANE_REGISTRY=" + inst.Registry().FileName(), "XDG_RUNTIME_DIR=" + runtime.Path(),
            std::string("QT_QPA_PLATFORM=") + platform};
  }
  std::string LockFile() const { return runtime.File("Korvane.lock"); }
};

TEST(KorvaneProgram, ASecondInstanceEndsAtOnce) {
  ProgramFixture f;
  // The test takes the lock first, so the started program finds another instance holding it.
  SingleInstanceGuard first(QString::fromStdString(f.LockFile()));
  ASSERT_TRUE(first.TryAcquire());
  ProcessOptions options;
  options.timeout = 60s;
  options.environment = f.Environment();
  const ProcessResult result = RunProcess({KORVANE_PROGRAM}, options);
  EXPECT_TRUE(result.exited && !result.timedOut);
  EXPECT_EQ(result.exitCode, 0);
  // The program must exit with code 0 within 60 seconds without creating Monitors.mon.
  EXPECT_FALSE(test::FileExists(f.inst.File("Monitors.mon"))) << "the second instance did no start-up work";
}

TEST(KorvaneProgram, StartsShowsItsWindowAndClosesOnRequest) {
  ProgramFixture f;
  // The program itself gets the signal, so it runs on the offscreen
  // platform (under xvfb-run the signal would reach the wrapper only).
  std::vector<std::string> argv{KORVANE_PROGRAM};
  ProcessOptions options;
  // With wait false, RunProcess returns once the child has started, giving its pid.
  options.wait = false;
  options.environment = f.Environment();
  const ProcessResult started = RunProcess(argv, options);
  ASSERT_TRUE(started.started);
  // The start-up files appear once the main window has been created.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!test::FileExists(f.inst.File("Monitors.mon")) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(test::FileExists(f.inst.File("Monitors.mon")));
  // While the program runs, a fresh guard must fail to take the lock. After SIGTERM ends the
  // process, the lock must be free again.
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
  // Every window, every options page and every page of each monitor dialog.
  std::vector<std::string> names;
  for (const std::string language : {"english", "german"}) {
    for (const char* window : {"Korvane", "Log", "Addressbook", "Tools", "About", "Credentials", "RestartNotice",
                               "WarnMessenger", "ActionChooser", "ActionEditor0", "ActionEditor3", "ActionEditor7",
                               "UrlValue", "ServicePicker", "ProcessPicker"})
      names.push_back(std::string(window) + "_" + language);
    for (const char* page : {"TabGeneral", "TabEmail", "TabSMSDevice", "TabNetSend", "TabLog", "TabSummary"})
      names.push_back(std::string("Options_") + page + "_" + language);
    for (int kind = 0; kind <= static_cast<int>(MonitorDialogKind::Script); ++kind) {
      const std::string dialog(MonitorDialogName(static_cast<MonitorDialogKind>(kind)));
      for (const char* page : {"shtGeneral", "shtAlert", "shtActions"})
        names.push_back(dialog + "_" + page + "_" + language);
    }
    names.push_back("TfrmAdd_Service_shtSchedule2_" + language);
    names.push_back("TfrmAdd_Host_shtSchedule_" + language);
  }
  for (const std::string& name : names) {
    const std::string file = folder + "/" + name + ".png";
    ASSERT_TRUE(std::filesystem::exists(file)) << name;
    // The first four bytes must be the PNG file signature, not just some file with the right name.
    EXPECT_EQ(test::ReadFileBytes(file).substr(0, 4), "\x89PNG") << name;
  }
}

}  // namespace
}  // namespace korvane
