// The engine's thread pools and the ring of their queue.

#include "korvane/engine/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace korvane {
namespace {

constexpr std::chrono::seconds kLongEnough{20};

// Jobs that wait for one another: each enters, and returns once `count`
// have entered (or kLongEnough passed). Shows that `count` ran at once.
class Rendezvous {
 public:
  explicit Rendezvous(int count) : count_(count) {}
  std::function<void()> Job() {
    return [this] {
      std::unique_lock lock(mutex_);
      ++entered_;
      wake_.notify_all();
      wake_.wait_for(lock, kLongEnough, [this] { return entered_ >= count_ || open_; });
    };
  }
  // True when every job entered within kLongEnough.
  bool AllEntered() {
    std::unique_lock lock(mutex_);
    return wake_.wait_for(lock, kLongEnough, [this] { return entered_ >= count_; });
  }
  // Lets the jobs go without the others.
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    wake_.notify_all();
  }

 private:
  const int count_;
  std::mutex mutex_;
  std::condition_variable wake_;
  int entered_ = 0;
  bool open_ = false;
};

// Jobs that all wait until the test opens them, and the count of those that
// began: the threads they hold are blocked, as by a data source's connect.
class Gate {
 public:
  std::function<void()> Job() {
    return [this] {
      std::unique_lock lock(mutex_);
      ++began_;
      wake_.notify_all();
      wake_.wait_for(lock, kLongEnough, [this] { return open_; });
    };
  }
  // True when `count` jobs began within kLongEnough.
  bool Began(int count = 1) {
    std::unique_lock lock(mutex_);
    return wake_.wait_for(lock, kLongEnough, [&] { return began_ >= count; });
  }
  int BeganSoFar() {
    std::lock_guard lock(mutex_);
    return began_;
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    wake_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  int began_ = 0;
  bool open_ = false;
};

// The pool makes threads up to its most and runs that many jobs at once,
// never more, and the jobs beyond them all still run.
TEST(WorkerPool, RunsAtMostItsMostJobsAtOnce) {
  constexpr int kMost = 3;
  std::atomic<int> running{0}, most{0}, done{0};
  {
    Rendezvous together(kMost);  // outlives the pool, whose end waits for its jobs
    WorkerPool pool(kMost, 4);
    for (int i = 0; i < kMost; ++i) pool.Post(together.Job());
    EXPECT_TRUE(together.AllEntered()) << "the pool did not run its most at once";
    for (int i = 0; i < 60; ++i) {
      pool.Post([&] {
        const int now = ++running;
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        --running;
        ++done;
      });
    }
    EXPECT_EQ(pool.ThreadCount(), static_cast<std::size_t>(kMost));
  }
  EXPECT_EQ(done.load(), 60);
  EXPECT_LE(most.load(), kMost);
}

// A burst finds the pool with idle threads: those just woken for its first
// jobs are not yet running them, so they are no threads for the rest, and
// the pool grows to its most for the burst. A few rounds, as the threads
// woken may or may not have taken their jobs before the next Post.
TEST(WorkerPool, GrowsForABurstThoughThreadsAreIdle) {
  constexpr int kMost = 12;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // The jobs' rendezvous outlive the pool, whose end waits for its jobs:
    // the burst's last jobs still run when the test has seen it gather.
    Rendezvous first(2);
    Rendezvous burst(kMost);
    WorkerPool pool(kMost, 4);
    for (int i = 0; i < 2; ++i) pool.Post(first.Job());
    ASSERT_TRUE(first.AllEntered());
    // Both go back to waiting for work.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(pool.ThreadCount(), 2u);
    for (int i = 0; i < 50; ++i) pool.Post(burst.Job());
    EXPECT_EQ(pool.ThreadCount(), static_cast<std::size_t>(kMost));
    const bool together = burst.AllEntered();
    EXPECT_TRUE(together) << "the burst never had " << kMost << " threads";
    if (!together) burst.Open();
  }
}

// One thread takes the jobs in the order they came, across the ring's
// growing; PostAll's jobs follow those queued before them.
TEST(WorkerPool, KeepsTheOrderOfItsJobs) {
  std::vector<int> order;
  {
    Gate first;  // outlives the pool, whose end waits for its jobs
    WorkerPool pool(1, 2);
    pool.Post(first.Job());
    ASSERT_TRUE(first.Began());
    for (int i = 0; i < 10; ++i) pool.Post([&order, i] { order.push_back(i); });
    std::vector<std::function<void()>> batch;
    for (int i = 10; i < 15; ++i) batch.push_back([&order, i] { order.push_back(i); });
    pool.PostAll(batch);
    EXPECT_TRUE(batch.empty());
    first.Open();
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}));
}

// While held, posting makes no thread beyond the first and wakes none; the
// last Release (not an inner one) makes the threads for every queued job at
// once.
TEST(WorkerPool, ReleaseWakesForTheHeldJobsOnce) {
  Rendezvous together(4);  // outlives the pool, whose end waits for its jobs
  WorkerPool pool(4, 4);
  pool.Hold();
  pool.Hold();
  for (int i = 0; i < 4; ++i) pool.Post(together.Job());
  EXPECT_EQ(pool.ThreadCount(), 1u);
  pool.Release();
  EXPECT_EQ(pool.ThreadCount(), 1u) << "an inner Release woke the pool";
  pool.Release();
  EXPECT_EQ(pool.ThreadCount(), 4u);
  EXPECT_TRUE(together.AllEntered());
}

// A stop drops the queued jobs of one owner: their `dropped` functions run
// on the caller's thread in their place; the job of that owner that runs
// already, and the jobs of others or of nobody, go on.
TEST(WorkerPool, DropQueuedDropsOnlyTheOwnersWaitingJobs) {
  const int mine = 0, theirs = 0;
  std::mutex mutex;
  std::vector<std::string> events;
  const auto record = [&](std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  };
  std::optional<std::thread::id> droppedOn;
  {
    Gate running;  // outlives the pool, whose end waits for its jobs
    WorkerPool pool(1, 4);
    pool.Post(
        [&, job = running.Job()] {
          job();
          record("running ran");
        },
        &mine, [&] { record("running dropped"); });
    ASSERT_TRUE(running.Began());
    pool.Post([&] { record("mine 1 ran"); }, &mine, [&] {
      droppedOn = std::this_thread::get_id();
      record("mine 1 dropped");
    });
    pool.Post([&] { record("theirs ran"); }, &theirs, [&] { record("theirs dropped"); });
    pool.Post([&] { record("mine 2 ran"); }, &mine);
    pool.Post([&] { record("nobody's ran"); });
    pool.DropQueued(&mine);
    record("dropped");
    running.Open();
  }
  EXPECT_EQ(events, (std::vector<std::string>{"mine 1 dropped", "dropped", "running ran", "theirs ran",
                                               "nobody's ran"}));
  EXPECT_EQ(droppedOn, std::this_thread::get_id());
}

// A pool destroyed with jobs queued lets them run, with what they post to it
// meanwhile, before its threads end.
TEST(WorkerPool, DestroyedWithQueuedJobsRunsThemFirst) {
  std::atomic<int> ran{0};
  Gate first;
  std::thread opener;
  {
    WorkerPool pool(2, 4);
    pool.Post(first.Job());
    ASSERT_TRUE(first.Began());
    for (int i = 0; i < 20; ++i) {
      pool.Post([&] {
        ++ran;
        pool.Post([&] { ++ran; });
      });
    }
    opener = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      first.Open();
    });
  }
  opener.join();
  EXPECT_EQ(ran.load(), 40);
}

// A job that raises ends neither its thread nor the pool; a pool that never
// had a job made no thread.
TEST(WorkerPool, AJobThatRaisesEndsNothing) {
  WorkerPool idle(4, 4);
  EXPECT_EQ(idle.ThreadCount(), 0u);
  std::atomic<bool> after{false};
  {
    WorkerPool pool(1, 4);
    pool.Post([] { throw std::runtime_error("a job's fault"); });
    pool.Post([&] { after = true; });
  }
  EXPECT_TRUE(after.load());
}


using Steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

// True when `holds` becomes true within kLongEnough (looked at every few
// milliseconds).
template <typename Condition>
bool Eventually(Condition holds) {
  for (const auto until = Steady::now() + kLongEnough; Steady::now() < until;) {
    if (holds()) return true;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return holds();
}

// Every thread blocked, a quick job waits: the pool makes one thread past
// its most after growAfter (not before), however the job was queued, and
// the job runs on it.
TEST(WorkerPool, ABlockedPoolGrowsAndRunsAWaitingJobAfterGrowAfter) {
  constexpr milliseconds kGrowAfter{200};
  struct Case {
    const char* how;
    std::function<void(WorkerPool&, std::function<void()>)> post;
  };
  const std::vector<Case> cases = {
      {"Post", [](WorkerPool& pool, std::function<void()> job) { pool.Post(std::move(job)); }},
      {"PostAll",
       [](WorkerPool& pool, std::function<void()> job) {
         std::vector<std::function<void()>> batch{std::move(job)};
         pool.PostAll(batch);
       }},
      {"Post under Hold, then Release",
       [](WorkerPool& pool, std::function<void()> job) {
         pool.Hold();
         pool.Post(std::move(job));
         pool.Release();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    Gate blocked;  // outlives the pool, whose end waits for its jobs
    std::mutex mutex;
    std::condition_variable ran;
    std::optional<Steady::time_point> ranAt;
    WorkerPool pool(2, 4, nullptr, PoolGrowth{.ceiling = 3, .growAfter = kGrowAfter});
    for (int i = 0; i < 2; ++i) pool.Post(blocked.Job());
    ASSERT_TRUE(blocked.Began(2));
    const Steady::time_point posted = Steady::now();
    c.post(pool, [&] {
      std::lock_guard lock(mutex);
      ranAt = Steady::now();
      ran.notify_all();
    });
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(ran.wait_for(lock, kLongEnough, [&] { return ranAt.has_value(); }));
      EXPECT_GE(*ranAt - posted, kGrowAfter) << "grew before its threads were blocked for growAfter";
      // A look every quarter growAfter, and room for a loaded machine.
      EXPECT_LT(*ranAt - posted, kGrowAfter + milliseconds(1500));
    }
    EXPECT_EQ(pool.ThreadCount(), 3u);
    EXPECT_EQ(pool.MostThreads(), 3u);
    blocked.Open();
  }
}

// However long its threads stay blocked, a pool grows one thread per
// growAfter up to its ceiling and no further; by default it never grows.
TEST(WorkerPool, NeverGrowsPastItsCeiling) {
  constexpr milliseconds kGrowAfter{30};
  struct Case {
    const char* why;
    std::size_t most;
    std::size_t ceiling;
    int threads;
  };
  const Case cases[] = {
      {"the default ceiling is the most", 2, 0, 2},
      {"a ceiling below the most is the most", 3, 1, 3},
      {"grows to its ceiling", 2, 5, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Gate blocked;  // outlives the pool, whose end waits for its jobs
    WorkerPool pool(c.most, 4, nullptr, PoolGrowth{.ceiling = c.ceiling, .growAfter = kGrowAfter});
    for (int i = 0; i < 8; ++i) pool.Post(blocked.Job());
    ASSERT_TRUE(blocked.Began(c.threads));
    std::this_thread::sleep_for(20 * kGrowAfter);
    EXPECT_EQ(blocked.BeganSoFar(), c.threads);
    EXPECT_EQ(pool.ThreadCount(), static_cast<std::size_t>(c.threads));
    EXPECT_EQ(pool.MostThreads(), static_cast<std::size_t>(c.threads));
    blocked.Open();
  }
}

// Once the blocked jobs end, the threads past the most end after extraIdle,
// though quick jobs keep coming (each finds a spare thread, so none of the
// extra ones was needed); the pool grows again at the next blocked state.
TEST(WorkerPool, ExtraThreadsEndWhenSpareAndTheLeanPoolGrowsAgain) {
  const PoolGrowth growth{.ceiling = 3, .growAfter = milliseconds(30), .extraIdle = milliseconds(150)};
  Gate blocked, again;  // outlive the pool, whose end waits for its jobs
  WorkerPool pool(1, 4, nullptr, growth);
  for (int i = 0; i < 3; ++i) pool.Post(blocked.Job());
  ASSERT_TRUE(blocked.Began(3));
  EXPECT_EQ(pool.ThreadCount(), 3u);
  std::atomic<bool> trickling{true};
  std::thread trickle([&] {
    while (trickling) {
      pool.Post([] {});
      std::this_thread::sleep_for(milliseconds(2));
    }
  });
  blocked.Open();
  EXPECT_TRUE(Eventually([&] { return pool.ThreadCount() == 1; })) << "the extra threads stayed";
  trickling = false;
  trickle.join();
  for (int i = 0; i < 4; ++i) pool.Post(again.Job());
  EXPECT_TRUE(again.Began(3));
  EXPECT_EQ(pool.ThreadCount(), 3u);
  EXPECT_EQ(pool.MostThreads(), 3u);
  again.Open();
  EXPECT_TRUE(again.Began(4));
}

// A pool whose threads are all busy with jobs waiting, but whose jobs end
// one after the other, is busy, not blocked: it does not grow.
TEST(WorkerPool, AMerelyBusyPoolDoesNotGrow) {
  constexpr milliseconds kGrowAfter{300};
  std::atomic<int> done{0};
  {
    WorkerPool pool(2, 4, nullptr, PoolGrowth{.ceiling = 8, .growAfter = kGrowAfter});
    // 300 jobs of 5 ms on two threads: busy for some 750 ms, a job ending
    // every few milliseconds.
    for (int i = 0; i < 300; ++i) {
      pool.Post([&] {
        std::this_thread::sleep_for(milliseconds(5));
        ++done;
      });
    }
    EXPECT_TRUE(Eventually([&] { return done.load() == 300; }));
    EXPECT_EQ(pool.MostThreads(), 2u);
  }
}

// The ring keeps its items in order across wrapping around and growing, and
// releases what a removed slot held.
TEST(Ring, KeepsOrderAcrossWrapAroundAndGrowth) {
  Ring<int> ring(4);
  const auto items = [&ring] {
    std::vector<int> all;
    for (std::size_t i = 0; i < ring.size(); ++i) all.push_back(ring[i]);
    return all;
  };
  for (int i = 1; i <= 3; ++i) ring.push_back(i);
  ring.pop_front();
  ring.pop_front();
  // 3 stands at the end of the room: 4 and 5 wrap around to its start.
  ring.push_back(4);
  ring.push_back(5);
  ring.push_back(6);
  EXPECT_EQ(ring.capacity(), 4u);
  EXPECT_EQ(items(), (std::vector<int>{3, 4, 5, 6}));
  // Full while wrapped: it grows and keeps the order.
  ring.push_back(7);
  EXPECT_EQ(ring.capacity(), 8u);
  EXPECT_EQ(items(), (std::vector<int>{3, 4, 5, 6, 7}));
  EXPECT_EQ(ring.front(), 3);
  ring.RemoveIf([](int item) { return item % 2 == 0; });
  EXPECT_EQ(items(), (std::vector<int>{3, 5, 7}));
  ring.pop_back();
  EXPECT_EQ(items(), (std::vector<int>{3, 5}));
}

TEST(Ring, ReleasesWhatItsRemovedSlotsHeld) {
  Ring<std::shared_ptr<int>> ring(2);
  auto first = std::make_shared<int>(1);
  auto last = std::make_shared<int>(2);
  ring.push_back(first);
  ring.push_back(last);
  ring.pop_front();
  ring.pop_back();
  EXPECT_TRUE(ring.empty());
  EXPECT_EQ(first.use_count(), 1);
  EXPECT_EQ(last.use_count(), 1);
}

}  // namespace
}  // namespace korvane
