#include "korvane/platform/loop_task.h"

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <coroutine>
#include <cstdlib>
#include <exception>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "test_support.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

template <class T>
T Await(std::future<T>& future) {
  if (future.wait_for(10s) != std::future_status::ready) throw std::runtime_error("the task never ended");
  return future.get();
}

Task<int> Depth(int n) {
  if (n == 0) co_return 0;
  co_return 1 + co_await Depth(n - 1);
}

// How many immediate awaits in a row the stack takes: without end where the
// symmetric transfer is a tail call; in the sanitizer builds each leaves a
// frame of about 1 KB until the chain waits, so there a long chain only
// shows that every value comes back.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kLongChain = 2'000;
#else
constexpr int kLongChain = 1'000'000;
#endif

Task<int> Countdown(int n) {
  // A long loop of awaits of tasks that end without waiting: each one
  // returns to this frame by symmetric transfer.
  int sum = 0;
  for (int i = 0; i < n; ++i) sum += co_await Depth(0) + 1;
  co_return sum;
}

Task<std::string> Raises() {
  throw std::runtime_error("broken");
  co_return "never";
}

Task<std::string> Catches() {
  try {
    co_return co_await Raises();
  } catch (const std::exception& e) {
    co_return std::string("caught ") + e.what();
  }
}

TEST(LoopTask, TasksReturnValuesAndRaiseThroughTheirAwaiters) {
  int depth = -1;
  StartTask(Depth(200), [&](int value) { depth = value; });
  EXPECT_EQ(depth, 200) << "a task that never waits ends within StartTask";

  int sum = -1;
  StartTask(Countdown(kLongChain), [&](int value) { sum = value; });
  EXPECT_EQ(sum, kLongChain);

  std::string text;
  StartTask(Catches(), [&](std::string value) { text = value; });
  EXPECT_EQ(text, "caught broken");

  bool doneCalled = false;
  std::string error;
  StartTask(
      Raises(), [&](std::string) { doneCalled = true; },
      [&](std::exception_ptr e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          error = x.what();
        }
      });
  EXPECT_FALSE(doneCalled);
  EXPECT_EQ(error, "broken");
}

TEST(LoopTask, ATaskThatIsNeverStartedNeverRuns) {
  bool ran = false;
  {
    auto task = [&]() -> Task<void> {
      ran = true;
      co_return;
    }();
  }
  EXPECT_FALSE(ran);
}

struct SocketPair {
  int fds[2] = {-1, -1};
  SocketPair() {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
      throw std::runtime_error("socketpair");
  }
  ~SocketPair() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
};

// Reads what the peer sends, or "" at the deadline.
Task<std::string> ReadWithin(EventLoop& loop, int fd, Clock::duration limit) {
  if (!co_await Ready(loop, fd, EPOLLIN, Clock::now() + limit)) co_return "";
  char buffer[64];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  co_return std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
}

TEST(LoopTask, ReadyWaitsForTheDescriptorOrItsDeadlineAndLeavesNothingBehind) {
  EventLoop loop;
  SocketPair pair;

  std::promise<std::string> answered;
  StartTaskOn(loop, ReadWithin(loop, pair.fds[0], 5s), [&](std::string s) { answered.set_value(s); });
  std::this_thread::sleep_for(30ms);
  ASSERT_EQ(::write(pair.fds[1], "hello", 5), 5);
  auto got = answered.get_future();
  EXPECT_EQ(Await(got), "hello");

  std::promise<std::string> silent;
  const auto start = Clock::now();
  StartTaskOn(loop, ReadWithin(loop, pair.fds[0], 100ms), [&](std::string s) { silent.set_value(s); });
  auto none = silent.get_future();
  EXPECT_EQ(Await(none), "");
  EXPECT_GE(Clock::now() - start, 100ms);

  // The same descriptor can be awaited again once a wait has ended either
  // way, also from another thread than the loop's: the task moves there.
  std::promise<std::string> again;
  StartTask(ReadWithin(loop, pair.fds[0], 5s), [&](std::string s) {
    EXPECT_TRUE(loop.InLoopThread());
    again.set_value(s);
  });
  std::this_thread::sleep_for(30ms);
  ASSERT_EQ(::write(pair.fds[1], "x", 1), 1);
  auto second = again.get_future();
  EXPECT_EQ(Await(second), "x");

  // Ready at once: no trip through the loop, the task ends where it started.
  ASSERT_EQ(::write(pair.fds[1], "now", 3), 3);
  std::string atOnce;
  StartTask(ReadWithin(loop, pair.fds[0], 5s), [&](std::string s) { atOnce = s; });
  EXPECT_EQ(atOnce, "now");

  std::promise<void> counted;
  std::size_t watches = 99, timers = 99;
  loop.Post([&] {
    watches = loop.WatchCount();
    timers = loop.TimerCount();
    counted.set_value();
  });
  auto c = counted.get_future();
  Await(c);
  EXPECT_EQ(watches, 0u);
  EXPECT_EQ(timers, 0u);
}

TEST(LoopTask, SleepUntilResumesOnTheLoopNoEarlierThanItsMoment) {
  EventLoop loop;
  std::promise<bool> resumed;
  const auto start = Clock::now();
  auto sleeper = [](EventLoop& l, Clock::time_point when) -> Task<bool> {
    co_await SleepUntil(l, when);
    co_await SleepUntil(l, when - 1s);  // passed already: goes on at once
    co_return l.InLoopThread();
  };
  StartTask(sleeper(loop, start + 50ms), [&](bool onLoop) { resumed.set_value(onLoop); });
  auto onLoop = resumed.get_future();
  EXPECT_TRUE(Await(onLoop));
  EXPECT_GE(Clock::now() - start, 50ms);
}

// The owner ends the loop's waits: a Ready and a SleepUntil waiting an hour
// go on at once (the Ready as timed out), one begun after that does not
// wait, and a descriptor that is ready still counts as ready.
TEST(LoopTask, EndingTheLoopsWaitsEndsReadyAndSleepUntilAtOnce) {
  EventLoop loop;
  SocketPair pair;
  std::promise<std::string> read;
  std::promise<void> slept;
  StartTaskOn(loop, ReadWithin(loop, pair.fds[0], std::chrono::hours(1)), [&](std::string s) { read.set_value(s); });
  auto sleeper = [](EventLoop& l) -> Task<void> { co_await SleepUntil(l, Clock::now() + std::chrono::hours(1)); };
  StartTaskOn(loop, sleeper(loop), [&] { slept.set_value(); });
  std::this_thread::sleep_for(30ms);
  loop.EndWaits();
  auto r = read.get_future();
  auto s = slept.get_future();
  EXPECT_EQ(Await(r), "");
  Await(s);

  std::promise<std::string> later;
  StartTaskOn(loop, ReadWithin(loop, pair.fds[0], std::chrono::hours(1)), [&](std::string t) { later.set_value(t); });
  auto l = later.get_future();
  EXPECT_EQ(Await(l), "") << "a wait begun after the end does not wait";
  ASSERT_EQ(::write(pair.fds[1], "ready", 5), 5);
  std::promise<std::string> ready;
  StartTaskOn(loop, ReadWithin(loop, pair.fds[0], std::chrono::hours(1)), [&](std::string t) { ready.set_value(t); });
  auto got = ready.get_future();
  EXPECT_EQ(Await(got), "ready");
}

// --- The forms of co_await that the code uses, and one GCC 12 breaks -------

// `value` after a real wait on the loop: every form below suspends and goes
// on on the loop's thread, as the host tests do.
template <class T>
Task<T> Later(EventLoop& loop, T value) {
  co_await SleepUntil(loop, Clock::now() + 1ms);
  co_return value;
}
Task<int> LengthLater(EventLoop& loop, std::string text) {
  co_await SleepUntil(loop, Clock::now() + 1ms);
  co_return static_cast<int>(text.size());
}
std::string Joined(const std::string& a, const std::string& b) { return a + "|" + b; }

// Each declares a local (see FormsThatGcc12GetsWrong).
Task<std::string> NegatedInIf(EventLoop& loop) {
  const std::string out = "awaited";
  if (!co_await Later(loop, true)) co_return "wrong";
  co_return out;
}
Task<std::string> ComparedWithATemporaryInIf(EventLoop& loop) {
  const std::string me = "host";
  if (co_await LengthLater(loop, "EHLO " + me) != 250) {
    if (co_await LengthLater(loop, "HELO " + me) != 9) co_return "wrong";
    co_return "HELO";
  }
  co_return "EHLO";
}
Task<std::string> WithATemporaryInWhile(EventLoop& loop) {
  int n = 0;
  while (co_await LengthLater(loop, "abcdef" + std::string(static_cast<std::size_t>(n), 'x')) < 8) ++n;
  co_return std::to_string(n);
}
Task<std::string> RightOfAndAndOr(EventLoop& loop) {
  const bool yes = true, no = false;
  const bool both = yes && co_await Later(loop, true);
  const bool either = no || co_await Later(loop, true);
  const bool skipped = no && co_await Later(loop, true);
  co_return std::to_string(both) + std::to_string(either) + std::to_string(skipped);
}
Task<std::string> AmongCallArguments(EventLoop& loop) {
  const std::string x = "x";
  co_return Joined(x + "y", co_await Later(loop, std::string("z"))) + co_await Later(loop, std::string("!"));
}

TEST(LoopTaskForms, AwaitsInConditionsOperandsAndArgumentsGiveTheirValues) {
  EventLoop loop;
  const struct {
    const char* form;
    Task<std::string> (*run)(EventLoop&);
    std::string expected;
  } cases[] = {
      {"if (!co_await ...)", NegatedInIf, "awaited"},
      {"if (co_await f(\"EHLO \" + me) != 250)", ComparedWithATemporaryInIf, "HELO"},
      {"while (co_await f(a + b) < 8)", WithATemporaryInWhile, "2"},
      {"a && co_await ..., a || co_await ...", RightOfAndAndOr, "110"},
      {"f(a + b, co_await ...) + co_await ...", AmongCallArguments, "xy|z!"},
  };
  for (const auto& c : cases) {
    for (int round = 0; round < 3; ++round) {
      std::promise<std::string> result;
      StartTaskOn(loop, c.run(loop), [&](std::string value) { result.set_value(value); });
      auto got = result.get_future();
      EXPECT_EQ(Await(got), c.expected) << c.form;
    }
  }
}

// A bare coroutine type: GCC's fault is its own, not Task's.
struct Probe {
  struct promise_type {
    int value = 0;
    Probe get_return_object() { return Probe{std::coroutine_handle<promise_type>::from_promise(*this)}; }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_value(int result) { value = result; }
    void unhandled_exception() { std::terminate(); }
  };
  std::coroutine_handle<promise_type> handle;
};
struct SuspendsOnce {
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<>) const noexcept {}
  bool await_resume() const noexcept { return true; }
};
Probe AwaitInConditionWithoutLocals(bool* ran) {
  *ran = true;
  if (!co_await SuspendsOnce{}) co_return 1;
  co_return 2;
}
Probe AwaitInConditionWithALocal(bool* ran) {
  const int two = 2;
  *ran = true;
  if (!co_await SuspendsOnce{}) co_return 1;
  co_return two;
}
// Runs the probe to its end and exits 0 when it gave 2.
void RunProbe(Probe (*coroutine)(bool*)) {
  bool ran = false;
  Probe probe = coroutine(&ran);
  probe.handle.resume();
  if (!probe.handle.done()) probe.handle.resume();
  const bool right = ran && probe.handle.done() && probe.handle.promise().value == 2;
  probe.handle.destroy();
  std::_Exit(right ? 0 : 1);
}

// GCC 12.2 lays out the frame of a coroutine that declares no local variable
// too small when a co_await sits in the condition of an if, while, for or
// switch: the coroutine then never runs its body, or crashes. One local
// anywhere in it is enough to be safe.
TEST(LoopTaskFormsDeathTest, FormsThatGcc12GetsWrong) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RunProbe(AwaitInConditionWithALocal), ::testing::ExitedWithCode(0), "");
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12 && __GNUC_MINOR__ <= 2
  // The probe's use of its freed frame is GCC's fault, which it shows.
  const test::ThreadSanitizerReportsToStderr reportsToTheTest;
  EXPECT_EXIT(
      RunProbe(AwaitInConditionWithoutLocals),
      [](int status) { return !WIFEXITED(status) || WEXITSTATUS(status) != 0; }, "")
      << "fixed in this compiler: loop_task.h may drop the rule";
#else
  EXPECT_EXIT(RunProbe(AwaitInConditionWithoutLocals), ::testing::ExitedWithCode(0), "");
#endif
}

}  // namespace
}  // namespace korvane
