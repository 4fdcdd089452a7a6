#include "korvane/platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "test_support.h"

namespace korvane {
namespace {

TEST(Process, ExitCodeOutputAndFolder) {
  test::TempDir dir;
  ProcessOptions o;
  o.captureOutput = true;
  o.workingDir = dir.Path();
  o.environment = {"KORVANE_PROBE=it works"};
  const auto r = RunProcess({"sh", "-c", "pwd; echo \"$KORVANE_PROBE\"; echo err >&2; exit 7"}, o);
  ASSERT_TRUE(r.started);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 7);
  EXPECT_EQ(r.output, dir.Path() + "\nit works\nerr\n");
}

TEST(Process, ArgumentsReachNoShell) {
  ProcessOptions o;
  o.captureOutput = true;
  const auto r = RunProcess({"printf", "%s|", "a b", "$(id)", "'\";|&"}, o);
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.output, "a b|$(id)|'\";|&|");
}

TEST(Process, MissingProgram) {
  const auto r = RunProcess({"/no/such/program"});
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.error, ENOENT);
  EXPECT_FALSE(RunProcess({"korvane-no-such-program-anywhere"}).started);
  EXPECT_FALSE(RunProcess({}).started);
  ProcessOptions o;
  o.wait = false;
  EXPECT_FALSE(RunProcess({"/no/such/program"}, o).started);
}

TEST(Process, TimeOutEndsTheProgram) {
  ProcessOptions o;
  o.timeout = std::chrono::milliseconds(100);
  o.killGrace = std::chrono::milliseconds(200);
  const auto r = RunProcess({"sh", "-c", "trap '' TERM; sleep 30"}, o);
  ASSERT_TRUE(r.started);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.signal, SIGKILL) << "a program that ignores SIGTERM is killed";
}

TEST(Process, DetachedProgramRunsOnItsOwn) {
  ProcessOptions o;
  o.wait = false;
  const auto r = RunProcess({"sleep", "30"}, o);
  ASSERT_TRUE(r.started);
  ASSERT_GT(r.pid, 0);
  EXPECT_TRUE(ProcessAlive(r.pid));
  EXPECT_NE(::getsid(r.pid), ::getsid(0)) << "in a session of its own";
  ::kill(r.pid, SIGKILL);
  for (int i = 0; i < 200 && ProcessAlive(r.pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(ProcessAlive(r.pid)) << "reaped by init, no zombie of ours";
}

}  // namespace
}  // namespace korvane
