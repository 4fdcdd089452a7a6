// Programs waited for on an event loop (RunProcessOnLoop): the result of
// RunProcess, with no thread held while the program runs.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "korvane/platform/event_loop.h"
#include "korvane/platform/loop_task.h"
#include "korvane/platform/process.h"
#include "test_support.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct LoopRun {
  ProcessResult result;
  bool resumedOnLoop = false;
};

// Starts the program on `loop` from this thread; the future gets its result
// and the thread it came back on.
std::future<LoopRun> StartOnLoop(EventLoop& loop, std::vector<std::string> argv, ProcessOptions options) {
  auto promise = std::make_shared<std::promise<LoopRun>>();
  std::future<LoopRun> future = promise->get_future();
  StartTask<ProcessResult>(RunProcessOnLoop(loop, std::move(argv), std::move(options)),
                           [promise, &loop](ProcessResult result) {
                             promise->set_value(LoopRun{std::move(result), loop.InLoopThread()});
                           });
  return future;
}

LoopRun Await(std::future<LoopRun>& future, std::chrono::seconds limit = 30s) {
  if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("the wait never ended");
  return future.get();
}

LoopRun RunOnLoop(EventLoop& loop, std::vector<std::string> argv, ProcessOptions options = {}) {
  auto future = StartOnLoop(loop, std::move(argv), std::move(options));
  return Await(future);
}

// Reaped, not a zombie: a zombie still answers kill().
bool Reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

std::size_t ThreadsOfThisProcess() {
  std::size_t threads = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++threads;
  return threads;
}

bool Eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 2000 && !condition(); ++i) std::this_thread::sleep_for(10ms);
  return condition();
}

// Each case runs once through RunProcess and once on the loop: the results
// agree, and the loop's comes back on the loop's thread once it waited there,
// on the starting thread when nothing was waited for.
TEST(ProcessOnLoop, GivesWhatRunProcessGives) {
  test::TempDir dir;
  struct Case {
    const char* why;
    std::vector<std::string> argv;
    bool capture;
    bool waits;  // a program was started and waited for
  } cases[] = {
      {"exit code, folder, environment and both streams",
       {"sh", "-c", "pwd; echo \"$KORVANE_PROBE\"; echo err >&2; exit 7"}, true, true},
      {"arguments reach no shell", {"printf", "%s|", "a b", "$(id)"}, true, true},
      {"output not captured", {"sh", "-c", "echo lost; exit 3"}, false, true},
      {"ended by a signal", {"sh", "-c", "kill -9 $$"}, true, true},
      {"more output than a pipe holds", {"sh", "-c", "head -c 3000000 /dev/zero | tr '\\0' x"}, true, true},
      {"a missing program", {"/no/such/program"}, true, false},
      {"no program at all", {}, true, false},
  };
  EventLoop loop;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ProcessOptions o;
    o.captureOutput = c.capture;
    o.workingDir = dir.Path();
    o.environment = {"KORVANE_PROBE=it works"};
    const ProcessResult expected = RunProcess(c.argv, o);
    const LoopRun run = RunOnLoop(loop, c.argv, o);
    const ProcessResult& got = run.result;
    EXPECT_EQ(got.started, expected.started);
    EXPECT_EQ(got.error, expected.error);
    EXPECT_EQ(got.exited, expected.exited);
    EXPECT_EQ(got.exitCode, expected.exitCode);
    EXPECT_EQ(got.signal, expected.signal);
    EXPECT_FALSE(got.timedOut || got.stopped);
    EXPECT_EQ(got.output.size(), expected.output.size());
    EXPECT_TRUE(got.output == expected.output);
    EXPECT_EQ(run.resumedOnLoop, c.waits);
    if (got.started) {
      EXPECT_TRUE(Reaped(got.pid)) << "no zombie stays";
    }
  }
  EXPECT_EQ(loop.WatchCount(), 0u) << "every watch ended with its program";
  EXPECT_EQ(loop.TimerCount(), 0u);

  // Not waited for: started detached, on the starting thread.
  ProcessOptions detached;
  detached.wait = false;
  const LoopRun loose = RunOnLoop(loop, {"sleep", "30"}, detached);
  ASSERT_TRUE(loose.result.started);
  EXPECT_FALSE(loose.resumedOnLoop);
  EXPECT_NE(::getsid(loose.result.pid), ::getsid(0)) << "in a session of its own";
  ::kill(loose.result.pid, SIGKILL);
}

// The time-out ends the program and what it left in its group, SIGKILL
// following SIGTERM after the grace; with the loop's watches refused (as
// without a pid descriptor) the loop looks at the program instead, and the
// result is the same.
TEST(ProcessOnLoop, TimeOutEndsTheProgramWithOrWithoutAPidDescriptor) {
  for (const bool refuseWatches : {false, true}) {
    SCOPED_TRACE(refuseWatches ? "looked at every few tens of ms" : "watched");
    test::TempDir dir;
    const std::string childFile = dir.File("child");
    EventLoop loop;
    if (refuseWatches) loop.RefuseWatches(ENOSPC);
    ProcessOptions o;
    o.captureOutput = true;
    o.killGrace = 200ms;
    // The shell says "ready" once it ignores SIGTERM and its child runs.
    // Without that word the time-out came first (a loaded machine): the
    // round is repeated with a longer time-out.
    o.timeout = 200ms;
    bool sawReady = false;
    for (int round = 0; round < 6 && !sawReady; ++round, o.timeout = *o.timeout * 2) {
      const auto begun = Clock::now();
      const LoopRun run = RunOnLoop(
          loop, {"sh", "-c", "trap '' TERM; sleep 30 & echo $! > \"$0\"; echo ready; wait; echo never", childFile}, o);
      const auto took = Clock::now() - begun;
      const ProcessResult& r = run.result;
      ASSERT_TRUE(r.started);
      EXPECT_TRUE(r.timedOut);
      EXPECT_FALSE(r.stopped);
      EXPECT_LT(took, *o.timeout + 10s);
      EXPECT_TRUE(run.resumedOnLoop);
      EXPECT_TRUE(Reaped(r.pid));
      if (r.output != "ready\n") continue;
      sawReady = true;
      EXPECT_EQ(r.signal, SIGKILL) << "a program that ignores SIGTERM is killed";
      pid_t child = 0;
      std::istringstream(test::ReadFileBytes(childFile)) >> child;
      ASSERT_GT(child, 0);
      EXPECT_TRUE(Eventually([&] { return !ProcessAlive(child); })) << "its group went with it";
    }
    EXPECT_TRUE(sawReady) << "the shell never got ready";
    if (refuseWatches) {
      // A quick program and its output, looked at rather than watched.
      ProcessOptions quick;
      quick.captureOutput = true;
      const LoopRun run = RunOnLoop(loop, {"sh", "-c", "echo looked; exit 4"}, quick);
      EXPECT_TRUE(run.result.exited);
      EXPECT_EQ(run.result.exitCode, 4);
      EXPECT_EQ(run.result.output, "looked\n");
    }
    EXPECT_EQ(loop.WatchCount(), 0u);
    EXPECT_EQ(loop.TimerCount(), 0u);
  }
}

// The group's End reaches programs waited for on a loop: they end with their
// process groups (SIGKILL after the grace where SIGTERM is ignored), End
// returns once they are reaped, and from then on a start under the group is
// refused, on the starting thread. The loop's EndWaits, which ends every
// network wait, ends no program.
TEST(ProcessOnLoop, OnlyTheGroupsEndOrTheTimeOutEndsAProgram) {
  test::TempDir dir;
  EventLoop loop;
  ProgramGroup group;
  ProcessOptions o;
  o.group = &group;
  o.captureOutput = true;
  loop.EndWaits();
  const LoopRun quick = RunOnLoop(loop, {"sh", "-c", "sleep 0.3; echo done"}, o);
  EXPECT_TRUE(quick.result.exited && !quick.result.stopped) << "EndWaits ended it";
  EXPECT_EQ(quick.result.output, "done\n");

  constexpr int kPrograms = 6;
  std::vector<std::future<LoopRun>> runs;
  for (int i = 0; i < kPrograms; ++i) {
    // Half of them ignore SIGTERM.
    const std::string trap = i % 2 ? "trap '' TERM; " : "";
    runs.push_back(StartOnLoop(
        loop, {"sh", "-c", trap + "sleep 30 & echo $! > \"$0\"; wait; wait", dir.File(std::to_string(i))}, o));
  }
  std::vector<pid_t> children(kPrograms, 0);
  const bool ready = Eventually([&] {
    for (int i = 0; i < kPrograms; ++i) std::istringstream(test::ReadFileBytes(dir.File(std::to_string(i)))) >> children[i];
    return std::all_of(children.begin(), children.end(), [](pid_t p) { return p > 0; });
  });
  const auto begun = Clock::now();
  EXPECT_EQ(group.End(300ms), 0) << "every program ended in time";
  EXPECT_LT(Clock::now() - begun, 300ms + kProgramReapMargin);
  ASSERT_TRUE(ready) << "the programs never said which pids to check";
  for (int i = 0; i < kPrograms; ++i) {
    SCOPED_TRACE(i);
    const LoopRun run = Await(runs[i]);
    EXPECT_TRUE(run.result.started && run.result.stopped);
    EXPECT_FALSE(run.result.timedOut);
    EXPECT_TRUE(Reaped(run.result.pid));
    EXPECT_TRUE(Eventually([&] { return !ProcessAlive(children[i]); })) << "its process group went with it";
  }

  const LoopRun refused = RunOnLoop(loop, {"true"}, o);
  EXPECT_FALSE(refused.result.started);
  EXPECT_TRUE(refused.result.stopped);
  EXPECT_EQ(refused.result.error, ECANCELED);
  EXPECT_FALSE(refused.resumedOnLoop);
  group.Allow();
  EXPECT_TRUE(RunOnLoop(loop, {"true"}, o).result.exited) << "allowed again";
  EXPECT_EQ(loop.WatchCount(), 0u);
}

// End reaches a program whose loop is busy when End comes: the loop tells
// the wait once it gets to it, within End's bound.
TEST(ProcessOnLoop, EndReachesAProgramWhileItsLoopIsBusy) {
  EventLoop loop;
  ProgramGroup group;
  ProcessOptions o;
  o.group = &group;
  // The loop is kept busy, so the wait cannot begin on it before End.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  loop.Post([released] { released.wait(); });
  auto run = StartOnLoop(loop, {"sleep", "30"}, o);
  std::thread ender([&] { EXPECT_EQ(group.End(200ms), 0); });
  std::this_thread::sleep_for(50ms);
  release.set_value();
  ender.join();
  const LoopRun ended = Await(run);
  EXPECT_TRUE(ended.result.started && ended.result.stopped);
  EXPECT_EQ(ended.result.signal, SIGTERM);
}

// Many programs at once on one loop: they run side by side, the process
// gains no thread for them, and each is reaped.
TEST(ProcessOnLoop, ManyProgramsWaitOnOneLoopWithoutThreads) {
  constexpr int kPrograms = 100;
  EventLoop loop;
  const std::size_t threadsBefore = ThreadsOfThisProcess();
  ProcessOptions o;
  o.captureOutput = true;
  o.timeout = 60s;
  const auto begun = Clock::now();
  std::vector<std::future<LoopRun>> runs;
  for (int i = 0; i < kPrograms; ++i) runs.push_back(StartOnLoop(loop, {"sh", "-c", "sleep 1; echo " + std::to_string(i)}, o));
  const std::size_t threadsMeanwhile = ThreadsOfThisProcess();
  for (int i = 0; i < kPrograms; ++i) {
    const LoopRun run = Await(runs[i]);
    EXPECT_TRUE(run.result.exited) << i;
    EXPECT_EQ(run.result.output, std::to_string(i) + "\n");
    EXPECT_TRUE(Reaped(run.result.pid)) << i;
  }
  // One after the other they would take 100 s.
  EXPECT_LT(Clock::now() - begun, 30s);
  EXPECT_LE(threadsMeanwhile, threadsBefore) << "no thread per program";
  EXPECT_EQ(loop.WatchCount(), 0u);
  EXPECT_EQ(loop.TimerCount(), 0u);
}

}  // namespace
}  // namespace korvane
