#include "korvane/platform/process.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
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

// The shell says "ready" once it ignores SIGTERM. Without that word the
// time-out came before the shell got so far (a loaded machine); the round is
// repeated with a longer time-out, so the test sees only the time-out.
TEST(Process, TimeOutEndsTheProgram) {
  ProcessOptions o;
  o.captureOutput = true;
  o.timeout = std::chrono::milliseconds(100);
  o.killGrace = std::chrono::milliseconds(200);
  for (int round = 0; round < 8; ++round, o.timeout = *o.timeout * 2) {
    const auto r = RunProcess({"sh", "-c", "trap '' TERM; echo ready; exec sleep 30"}, o);
    ASSERT_TRUE(r.started);
    EXPECT_TRUE(r.timedOut);
    if (r.output != "ready\n") continue;
    EXPECT_EQ(r.signal, SIGKILL) << "a program that ignores SIGTERM is killed";
    return;
  }
  FAIL() << "the shell never got ready";
}

// A started program holds the standard descriptors only, even when the
// process has one open without close-on-exec.
TEST(Process, ProgramInheritsNoExtraDescriptor) {
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  ProcessOptions o;
  o.captureOutput = true;
  const auto r = RunProcess({"ls", "/proc/self/fd"}, o);
  ::close(leaky);
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.output, "0\n1\n2\n3\n") << "0 to 2 and the folder ls lists, nothing more";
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

namespace korvane {
namespace {

using namespace std::chrono_literals;

bool Eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 2000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

// A kept child: waited for with a time-out, signalled with its group, and
// never signalled once reaped.
TEST(ChildProcess, WaitsSignalsTheGroupAndReaps) {
  test::TempDir dir;
  const std::string pids = dir.File("pids");
  ChildOptions o;
  o.ownProcessGroup = true;
  // The shell starts a grandchild in its group, then says so: the handshake.
  ChildProcess child({"sh", "-c", "sleep 60 & echo $! > \"$1.new\"; mv \"$1.new\" \"$1\"; wait", "sh", pids}, o);
  ASSERT_TRUE(child.Started());
  EXPECT_EQ(::getpgid(child.Pid()), child.Pid()) << "the child leads its own group";
  EXPECT_FALSE(child.WaitFor(0ms)) << "it runs";
  EXPECT_FALSE(child.ExitStatus());
  ASSERT_TRUE(Eventually([&] { return test::FileExists(pids); }));
  const pid_t grandchild = std::stoi(test::ReadFileBytes(pids));

  EXPECT_TRUE(child.Signal(SIGTERM, true));
  ASSERT_TRUE(child.WaitFor(std::nullopt));
  ASSERT_TRUE(child.ExitStatus());
  EXPECT_TRUE(WIFSIGNALED(*child.ExitStatus()) || WIFEXITED(*child.ExitStatus()));
  EXPECT_TRUE(Eventually([&] { return !ProcessAlive(grandchild); })) << "the group got the signal";
  EXPECT_FALSE(child.Signal(SIGTERM)) << "a reaped child is never signalled";
  EXPECT_TRUE(child.WaitFor(0ms)) << "it stays ended";

  ChildProcess exits({"sh", "-c", "exit 3"});
  ASSERT_TRUE(exits.WaitFor(std::nullopt));
  EXPECT_TRUE(WIFEXITED(*exits.ExitStatus()));
  EXPECT_EQ(WEXITSTATUS(*exits.ExitStatus()), 3);

  ChildProcess missing({"/no/such/program"});
  EXPECT_FALSE(missing.Started());
  EXPECT_EQ(missing.Error(), ENOENT);
  EXPECT_FALSE(missing.WaitFor(0ms));
}

}  // namespace
}  // namespace korvane
