/*
 * Tests of EventLoop's timers, cancelling, descriptor watches, cross-thread posting, the ending of
 * waits, refused watches and its thread checks. Most tests hand callbacks to the loop's thread and
 * then block on a promise through Await, so the loop has reached a known point before the test
 * reads any result. Callbacks that write into one shared vector take a mutex. Watch, Modify and
 * Unwatch are only ever called from inside a posted callback, because the last test shows that
 * calling them from another thread ends the program.
 */
#include "korvane/platform/event_loop.h"

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace korvane {
namespace {

using namespace std::chrono_literals;

// Waits on the test's thread for what a callback on the loop sets.
template <class T>
T Await(std::future<T>& future) {
  // A loop that never answers makes the test fail after ten seconds instead of hanging it, and
  // get() passes on anything the promise was given.
  if (future.wait_for(10s) != std::future_status::ready) throw std::runtime_error("the loop never answered");
  return future.get();
}

TEST(EventLoop, TimersRunInDueOrderAndTimersDueTogetherInStartOrder) {
  EventLoop loop;
  std::mutex mutex;
  std::vector<std::string> order;
  std::promise<void> done;
  auto note = [&](std::string name) {
    // The name is captured by value so each returned callback keeps its own copy once note
    // returns; the mutex and vector are shared by reference.
    return [&, name] {
      std::lock_guard lock(mutex);
      order.push_back(name);
    };
  };
  loop.After(60ms, note("late"));
  loop.After(20ms, note("early-1"));
  loop.After(20ms, note("early-2"));
  // The timers become due at 0, 20, 20 and 60 ms, and the done timer at 80 ms comes after them
  // all, so every note has run once it fires. The two 20 ms timers must keep the order in which
  // After was called.
  loop.After(0ms, note("now"));
  loop.After(80ms, [&] { done.set_value(); });
  auto finished = done.get_future();
  Await(finished);
  EXPECT_EQ(order, (std::vector<std::string>{"now", "early-1", "early-2", "late"}));
  // Zero here means timers that have fired are removed from the count.
  EXPECT_EQ(loop.TimerCount(), 0u);
}

TEST(EventLoop, ACancelledTimerNeverRunsAndCancelTellsWhetherItWasPending) {
  EventLoop loop;
  bool ran = false;
  const auto id = loop.After(30ms, [&] { ran = true; });
  EXPECT_TRUE(loop.Cancel(id));
  // The second Cancel finds nothing pending, so it reports false.
  EXPECT_FALSE(loop.Cancel(id));
  std::promise<void> later;
  // Due well past the cancelled timer's 30 ms, so that timer would have run by now had it still
  // been pending.
  loop.After(60ms, [&] { later.set_value(); });
  auto finished = later.get_future();
  Await(finished);
  EXPECT_FALSE(ran);
}

TEST(EventLoop, APipeBecomingReadableCallsItsWatchOnTheLoopThreadAndUnwatchStopsIt) {
  EventLoop loop;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::promise<std::string> received;
  int calls = 0;
  // Posted so that Watch runs on the loop's thread.
  loop.Post([&] {
    loop.Watch(fds[0], EPOLLIN, [&](std::uint32_t) {
      ++calls;
      char buffer[16];
      const auto n = ::read(fds[0], buffer, sizeof buffer);
      // Unwatching from inside its own callback is allowed.
      loop.Unwatch(fds[0]);
      // Unwatch comes before set_value, so the test thread never goes on while the watch is still
      // registered.
      received.set_value(loop.InLoopThread() ? std::string(buffer, n) : "wrong thread");
    });
  });
  ASSERT_EQ(::write(fds[1], "ping", 4), 4);
  auto text = received.get_future();
  EXPECT_EQ(Await(text), "ping");
  // Further data reaches no callback once unwatched.
  ASSERT_EQ(::write(fds[1], "more", 4), 4);
  std::promise<void> settled;
  // Gives the loop time to deliver the second write, should the descriptor still be watched.
  loop.After(30ms, [&] { settled.set_value(); });
  auto waited = settled.get_future();
  Await(waited);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(loop.WatchCount(), 0u);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(EventLoop, ACallbackThatRaisesDoesNotEndTheLoop) {
  EventLoop loop;
  loop.Post([] { throw std::runtime_error("broken callback"); });
  std::promise<int> next;
  // This can only be delivered if the loop survived the throw in the callback posted before it.
  loop.Post([&] { next.set_value(7); });
  auto value = next.get_future();
  EXPECT_EQ(Await(value), 7);
}

TEST(EventLoop, DestroyingTheLoopDropsPendingTimersWithoutRunningThem) {
  bool ran = false;
  {
    EventLoop loop;
    // Ten seconds is far longer than the scope lasts, so the timer is still pending when the loop
    // is destroyed.
    loop.After(10s, [&] { ran = true; });
    EXPECT_EQ(loop.TimerCount(), 1u);
  }
  EXPECT_FALSE(ran);
}

TEST(EventLoop, ManyThreadsPostingAtOnceLoseNoCallback) {
  EventLoop loop;
  std::atomic<int> count{0};
  std::vector<std::thread> threads;
  // 8 threads each post 1000 increments, so 8000 are expected.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) loop.Post([&] { ++count; });
    });
  for (auto& thread : threads) thread.join();
  std::promise<void> drained;
  // Posted after every thread has joined, so the check relies on posted callbacks running in the
  // order they were posted.
  loop.Post([&] { drained.set_value(); });
  auto waited = drained.get_future();
  Await(waited);
  EXPECT_EQ(count.load(), 8000);
}

TEST(EventLoop, EndWaitsRunsTheTimersOfWaitsAtOnceAndLeavesPlainTimers) {
  EventLoop loop;
  std::mutex mutex;
  std::vector<std::string> order;
  auto note = [&](std::string name) {
    return [&, name] {
      std::lock_guard lock(mutex);
      order.push_back(name);
    };
  };
  const auto now = std::chrono::steady_clock::now();
  loop.AtDeadline(now + 2h, note("wait-1"));
  loop.AtDeadline(now + 1h, note("wait-2"));
  // A plain After timer is not a wait, and EndWaits leaves it pending.
  const auto plain = loop.After(1h, note("plain"));
  const auto cancelled = loop.AtDeadline(now + 1h, note("cancelled"));
  EXPECT_TRUE(loop.Cancel(cancelled));
  EXPECT_FALSE(loop.WaitsEnded());
  // wait-1 is due later than wait-2 but is expected first, so ending the waits runs them in start
  // order and not in deadline order. The cancelled wait does not run.
  loop.EndWaits();
  loop.EndWaits();  // a second call changes nothing
  EXPECT_TRUE(loop.WaitsEnded());
  loop.AtDeadline(now + 1h, note("wait-3"));  // after the end: at once
  std::promise<void> done;
  // Queued after wait-3, so by the time it runs, wait-3 has too.
  loop.After(0ms, [&] { done.set_value(); });
  auto finished = done.get_future();
  Await(finished);
  EXPECT_EQ(order, (std::vector<std::string>{"wait-1", "wait-2", "wait-3"})) << "in the order they were started";
  EXPECT_EQ(loop.TimerCount(), 1u) << "the plain timer still waits";
  EXPECT_TRUE(loop.Cancel(plain));
}

TEST(EventLoop, RefusedWatchesRaiseAsEpollsRefusalDoes) {
  EventLoop loop;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::promise<std::string> outcome;
  // Watch is then expected to throw system_error carrying this errno. The comparison below maps
  // ENOSPC to errc::no_space_on_device.
  loop.RefuseWatches(ENOSPC);
  loop.Post([&] {
    try {
      loop.Watch(fds[0], EPOLLIN, [](std::uint32_t) {});
      outcome.set_value("watched");
    } catch (const std::system_error& e) {
      outcome.set_value(e.code() == std::errc::no_space_on_device ? "refused" : e.what());
    }
  });
  auto refused = outcome.get_future();
  EXPECT_EQ(Await(refused), "refused");
  EXPECT_EQ(loop.WatchCount(), 0u);
  // Zero lets watches through again.
  loop.RefuseWatches(0);
  std::promise<std::size_t> count;
  loop.Post([&] {
    loop.Watch(fds[0], EPOLLIN, [](std::uint32_t) {});
    const std::size_t watched = loop.WatchCount();
    // Told once the loop is done with the pipe, which the test then closes.
    loop.Unwatch(fds[0]);
    count.set_value(watched);
  });
  auto watched = count.get_future();
  EXPECT_EQ(Await(watched), 1u);
  ::close(fds[0]);
  ::close(fds[1]);
}

// Where the loop checks its threads (builds without NDEBUG, the sanitizer
// build), a call that belongs to the loop's thread made on another one ends
// the program at once instead of racing with the loop.
TEST(EventLoopDeathTest, WatchCallsOffTheLoopThreadEndTheProgram) {
#if defined(NDEBUG) && !defined(KORVANE_CHECK_THREADS)
  GTEST_SKIP() << "this build does not check the loop's thread";
#else
  // The threadsafe style runs each death case in a freshly started copy of the test program, so
  // the loop's own thread is not forked along with it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int fd = fds[0];
  const struct {
    const char* name;
    std::function<void(EventLoop&)> call;
  } calls[] = {
      {"Watch", [fd](EventLoop& loop) { loop.Watch(fd, EPOLLIN, [](std::uint32_t) {}); }},
      {"Modify", [fd](EventLoop& loop) { loop.Modify(fd, EPOLLOUT); }},
      {"Unwatch", [fd](EventLoop& loop) { loop.Unwatch(fd); }},
  };
  // Each call is made on the test thread, which is never the loop's thread, and is expected to end
  // the program with a message naming the method.
  for (const auto& c : calls)
    EXPECT_DEATH(
        {
          EventLoop loop;
          c.call(loop);
        },
        std::string("EventLoop::") + c.name + " called off the loop's thread");
  ::close(fds[0]);
  ::close(fds[1]);
#endif
}

}  // namespace
}  // namespace korvane
