#include "korvane/platform/process.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <mutex>
#include <thread>
#include <vector>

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

// The end of a program group. Each program below writes the pids it wants
// checked to a file and then waits: End ends it with what it left in its
// group, whether the group ignores SIGTERM or only the child does, but not a
// child that left the group (a daemon), a detached program of the group nor
// a program of another group or of none; after it nothing starts under the
// group, waited for or detached, while another group and no group still
// start programs.
TEST(ProgramGroup, EndEndsItsWaitedProgramsWithTheirGroupsAndStartsNoMore) {
  struct Case {
    const char* why;
    const char* script;  // writes "<pid in the group>" to $0, the daemon its own to $0.daemon
  } cases[] = {
      {"the whole group ignores SIGTERM", "trap '' TERM; sleep 30 & echo $! > \"$0\"; wait"},
      {"only the child ignores SIGTERM: it goes when the program has",
       "sh -c \"trap '' TERM; exec sleep 30\" & echo $! > \"$0\"; wait"},
  };
  // Started by the program, the daemon leaves its group before it says so.
  const std::string daemonStart = "setsid sh -c 'echo $$ > \"$0.daemon\"; exec sleep 30' \"$0\" & ";
  const auto waitUntil = [](const std::function<bool()>& condition) {
    for (int i = 0; i < 1000 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return condition();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    test::TempDir dir;
    const std::string pids = dir.Path() + "/pids";
    ProgramGroup group, other;
    ProcessOptions detached;
    detached.wait = false;
    detached.group = &group;
    const ProcessResult loose = RunProcess({"sleep", "30"}, detached);
    ASSERT_TRUE(loose.started);
    ProcessOptions underGroup;
    underGroup.group = &group;
    ProcessOptions underOther;
    underOther.group = &other;
    ProcessResult waited, otherWaited;
    std::thread runner([&] { waited = RunProcess({"sh", "-c", daemonStart + c.script, pids}, underGroup); });
    std::thread otherRunner([&] { otherWaited = RunProcess({"sh", "-c", "echo > \"$0\"; sleep 1", pids + ".other"}, underOther); });
    pid_t inGroup = 0, daemon = 0;
    const bool ready = waitUntil([&] {
      std::istringstream(test::ReadFileBytes(pids)) >> inGroup;
      std::istringstream(test::ReadFileBytes(pids + ".daemon")) >> daemon;
      return inGroup > 0 && daemon > 0 && test::FileExists(pids + ".other");
    });
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(group.End(std::chrono::milliseconds(300)), 0) << "every waited program ended in time";
    runner.join();
    otherRunner.join();
    ASSERT_TRUE(ready) << "the program never said which pids to check";
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5));
    EXPECT_TRUE(waited.started && waited.stopped);
    EXPECT_TRUE(otherWaited.exited && !otherWaited.stopped) << "another group's program ends as it would";
    EXPECT_TRUE(waitUntil([&] { return !ProcessAlive(inGroup); })) << "the program's child";
    EXPECT_TRUE(ProcessAlive(daemon)) << "a program that left the group is not the stop's";
    EXPECT_TRUE(ProcessAlive(loose.pid)) << "nor a detached one";

    EXPECT_TRUE(group.Refusing());
    for (const bool wait : {true, false}) {
      ProcessOptions o;
      o.wait = wait;
      o.group = &group;
      const ProcessResult refused = RunProcess({"true"}, o);
      EXPECT_FALSE(refused.started) << "wait " << wait;
      EXPECT_TRUE(refused.stopped) << "wait " << wait;
      EXPECT_EQ(refused.error, ECANCELED) << "wait " << wait;
    }
    EXPECT_TRUE(RunProcess({"true"}, underOther).exited) << "another group is not stopping";
    EXPECT_TRUE(RunProcess({"true"}).exited) << "nor is a start under no group";
    group.Allow();
    EXPECT_TRUE(RunProcess({"true"}, underGroup).exited) << "allowed again";
    for (const pid_t pid : {daemon, loose.pid}) ::kill(pid, SIGKILL);
  }
}

// Refuse alone: nothing new starts, but what runs goes on to its own end.
TEST(ProgramGroup, RefuseLetsRunningProgramsEnd) {
  test::TempDir dir;
  const std::string begun = dir.File("begun");
  ProgramGroup group;
  ProcessOptions o;
  o.group = &group;
  o.captureOutput = true;
  ProcessResult running;
  std::thread runner([&] { running = RunProcess({"sh", "-c", "echo > \"$0\"; sleep 0.3; echo done", begun}, o); });
  for (int i = 0; i < 3000 && !test::FileExists(begun); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  group.Refuse();
  runner.join();
  EXPECT_TRUE(running.exited && !running.stopped) << "refusing does not end it";
  EXPECT_EQ(running.output, "done\n");
  EXPECT_FALSE(RunProcess({"true"}, o).started);
  EXPECT_EQ(group.End(std::chrono::milliseconds(100)), 0) << "nothing left to end";
}

// Starts lined up for their turn to fork when the stop comes are refused,
// waited for or detached: the refusal does not queue behind them.
TEST(ProgramGroup, RefuseWinsOverStartsWaitingToFork) {
  ProgramGroup group;
  constexpr int kStarts = 8;
  std::vector<ProcessResult> results(kStarts);
  std::vector<std::thread> starters;
  bool refusedWhileHeld = false;
  {
    std::unique_lock<std::mutex> turn = HoldForkTurn();
    for (int i = 0; i < kStarts; ++i)
      starters.emplace_back([&, i] {
        ProcessOptions o;
        o.group = &group;
        o.wait = i % 2 == 0;
        results[i] = RunProcess({"true"}, o);
      });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::thread refuser([&] { group.Refuse(); });
    for (int i = 0; i < 300 && !group.Refusing(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    refusedWhileHeld = group.Refusing();
    turn.unlock();
    refuser.join();
  }
  for (auto& t : starters) t.join();
  EXPECT_TRUE(refusedWhileHeld) << "the refusal waited for the forks' turn";
  for (int i = 0; i < kStarts; ++i) {
    EXPECT_FALSE(results[i].started) << "start " << i << " forked after the refusal";
    EXPECT_TRUE(results[i].stopped) << "start " << i;
  }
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
