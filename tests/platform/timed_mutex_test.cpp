#include "korvane/platform/timed_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "test_support.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Deadlines are steady-clock time points only, so no wall-clock jump can
// reach a wait.
static_assert(std::is_invocable_r_v<bool, decltype(&TimedMutex::try_lock_until), TimedMutex&, SteadyClock::time_point>);
static_assert(!std::is_invocable_v<decltype(&TimedMutex::try_lock_until), TimedMutex&,
                                   std::chrono::system_clock::time_point>);

TEST(TimedMutex, TakesAFreeLockAndRefusesAHeldOneWithoutWaiting) {
  TimedMutex lock;
  ASSERT_TRUE(lock.try_lock());
  std::async(std::launch::async, [&] {
    EXPECT_FALSE(lock.try_lock());
    EXPECT_FALSE(lock.try_lock_for(0ms));
    EXPECT_FALSE(lock.try_lock_until(SteadyClock::now() - 1s)) << "a deadline already past";
  }).get();
  lock.unlock();
  EXPECT_TRUE(lock.try_lock_until(SteadyClock::now() - 1s)) << "a deadline already past still takes a free lock";
  lock.unlock();
  EXPECT_TRUE(lock.try_lock_for(0ms));
  lock.unlock();
}

TEST(TimedMutex, AWaitEndsAtItsDeadlineOnTheSteadyClock) {
  TimedMutex lock;
  std::lock_guard holder(lock);
  std::async(std::launch::async, [&] {
    const auto deadline = SteadyClock::now() + 200ms;
    EXPECT_FALSE(lock.try_lock_until(deadline));
    const auto ended = SteadyClock::now();
    EXPECT_GE(ended, deadline) << "not before its deadline";
    EXPECT_LT(ended, deadline + 10s) << "nor long after it";
    const auto start = SteadyClock::now();
    EXPECT_FALSE(lock.try_lock_for(100ms));
    EXPECT_GE(SteadyClock::now() - start, 100ms);
    EXPECT_LT(SteadyClock::now() - start, 10s);
    EXPECT_FALSE(std::unique_lock(lock, 50ms).owns_lock()) << "as std::unique_lock asks for it";
  }).get();
}

// A waiter gets the lock when its holder lets it go, well before the
// waiter's own deadline; so does a waiter without one.
TEST(TimedMutex, AWaiterGetsTheLockWhenItIsLetGo) {
  for (const bool timed : {true, false}) {
    SCOPED_TRACE(timed ? "with a deadline" : "without one");
    TimedMutex lock;
    lock.lock();
    std::atomic<bool> waiting{false};
    auto waiter = std::async(std::launch::async, [&] {
      waiting = true;
      if (!timed) {
        lock.lock();
      } else if (!lock.try_lock_until(SteadyClock::now() + 60s)) {
        return false;
      }
      lock.unlock();
      return true;
    });
    while (!waiting) std::this_thread::yield();
    std::this_thread::sleep_for(20ms);
    lock.unlock();
    ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready) << "the waiter never woke";
    EXPECT_TRUE(waiter.get());
  }
}

// Threads that take the lock in every way, against one another: each holds
// it alone (a plain counter loses no increment). Under ThreadSanitizer the
// counter shows too that the lock orders the threads' memory; with
// std::timed_mutex, whose deadline waits it does not see, it reported them.
TEST(TimedMutex, HoldersNeverOverlap) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 2000;
  TimedMutex lock;
  long counter = 0;
  int inside = 0;
  std::atomic<int> overlaps{0};
  std::atomic<int> missed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        std::unique_lock<TimedMutex> held(lock, std::defer_lock);
        switch ((t + i) % 3) {
          case 0:
            held.lock();
            break;
          case 1:
            if (!held.try_lock_until(SteadyClock::now() + 60s)) ++missed;
            break;
          default:
            while (!held.try_lock()) std::this_thread::yield();
        }
        if (!held.owns_lock()) continue;
        if (++inside != 1) ++overlaps;
        ++counter;
        --inside;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(missed.load(), 0);
  EXPECT_EQ(counter, long{kThreads} * kRounds - missed.load());
}

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer sees the lock as a mutex, a wait with a deadline
// included: taking it and a std::mutex in both orders is reported as the
// deadlock it can be. (std::timed_mutex's deadline wait it did not see.)
TEST(TimedMutexDeathTest, ThreadSanitizerSeesItsPlaceInTheLockOrder) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const test::ThreadSanitizerReportsToStderr reportsToTheTest;
  EXPECT_EXIT(
      {
        TimedMutex timed;
        std::mutex plain;
        {
          std::unique_lock first(timed, SteadyClock::now() + 10s);
          std::lock_guard second(plain);
        }
        {
          std::lock_guard first(plain);
          std::unique_lock second(timed, SteadyClock::now() + 10s);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(66), "lock-order-inversion");
}
#endif

}  // namespace
}  // namespace korvane
