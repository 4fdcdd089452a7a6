// Turns per peer.

#include "korvane/engine/peer_turns.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "korvane/engine/worker_pool.h"

namespace korvane {
namespace {

// Each peer's jobs start in the order they came, no more than its turns at
// once; a peer whose turns are taken holds up no other peer; a given turn
// starts the next waiting job on the giving thread.
TEST(PeerTurns, StartsEachPeersJobsInOrderWithinItsTurns) {
  PeerTurns turns(2);
  std::vector<std::string> started;
  std::map<std::string, int> running;
  int mostOfA = 0;
  std::thread::id startedOn;
  const auto job = [&](std::string peer, std::string name) {
    return [&, peer, name] {
      started.push_back(name);
      mostOfA = std::max(mostOfA, peer == "a" ? ++running[peer] : 0);
      startedOn = std::this_thread::get_id();
    };
  };
  const auto give = [&](const std::string& peer) {
    --running[peer];
    turns.Give(peer);
  };
  for (int i = 1; i <= 5; ++i) turns.Take("a", job("a", "a" + std::to_string(i)), {});
  turns.Take("b", job("b", "b1"), {});
  EXPECT_EQ(started, (std::vector<std::string>{"a1", "a2", "b1"}));
  give("a");
  give("a");
  EXPECT_EQ(started, (std::vector<std::string>{"a1", "a2", "b1", "a3", "a4"}));
  EXPECT_EQ(turns.PeersHeld(), 2u);
  // Given back from another thread: the next starts there.
  std::thread([&] { give("a"); }).join();
  EXPECT_NE(startedOn, std::this_thread::get_id());
  EXPECT_EQ(started.back(), "a5");
  EXPECT_EQ(mostOfA, 2);
  for (int i = 0; i < 2; ++i) give("a");
  EXPECT_EQ(turns.PeersHeld(), 1u) << "a peer with every turn given back is kept";
  give("b");
  give("b");  // one too many: nothing taken, nothing changes
  EXPECT_EQ(turns.PeersHeld(), 0u);
}

// As the engine uses it: starts hand the work to a pool, which gives the
// turn back when it ends. From many peers at once, no peer ever runs more
// than its turns, and each peer's jobs start in the order they were taken.
TEST(PeerTurns, BoundsEachPeerOnAPool) {
  constexpr int kPeers = 5, kJobsEach = 40;
  PeerTurns turns(kChecksPerPeer);
  std::mutex mutex;
  std::map<std::string, std::vector<int>> order;
  std::map<std::string, int> running;
  int most = 0;
  {
    WorkerPool pool(8, 16);
    for (int i = 0; i < kJobsEach; ++i) {
      for (int p = 0; p < kPeers; ++p) {
        const std::string peer = "DSN" + std::to_string(p);
        turns.Take(peer,
                   [&, peer, i] {
                     {
                       std::lock_guard lock(mutex);
                       order[peer].push_back(i);
                     }
                     pool.Post([&, peer] {
                       {
                         std::lock_guard lock(mutex);
                         most = std::max(most, ++running[peer]);
                       }
                       std::this_thread::sleep_for(std::chrono::milliseconds(1));
                       {
                         std::lock_guard lock(mutex);
                         --running[peer];
                       }
                       turns.Give(peer);
                     });
                   },
                   {});
      }
    }
  }
  EXPECT_EQ(most, static_cast<int>(kChecksPerPeer));
  std::vector<int> inOrder(kJobsEach);
  for (int i = 0; i < kJobsEach; ++i) inOrder[i] = i;
  ASSERT_EQ(order.size(), static_cast<std::size_t>(kPeers));
  for (const auto& [peer, started] : order) EXPECT_EQ(started, inOrder) << peer;
  EXPECT_EQ(turns.PeersHeld(), 0u);
}

// Starts that give their turn back at once (a job run where it is started)
// run one after the other on the giving thread, never one inside another,
// however many wait.
TEST(PeerTurns, StartsThatGiveBackAtOnceNeverNest) {
  constexpr int kWaiting = 10'000;
  PeerTurns turns(1);
  int depth = 0, deepest = 0, ran = 0;
  const auto start = [&] {
    deepest = std::max(deepest, ++depth);
    ++ran;
    turns.Give("dsn");
    --depth;
  };
  turns.Take("dsn", [] {}, {});  // holds the only turn
  for (int i = 0; i < kWaiting; ++i) turns.Take("dsn", start, {});
  turns.Give("dsn");
  EXPECT_EQ(ran, kWaiting);
  EXPECT_EQ(deepest, 1);
  EXPECT_EQ(turns.PeersHeld(), 0u);
}

// A job taken while a turn is handed on (here: by a start that gave its
// turn back and takes another) waits behind those already waiting, though
// a turn is free for the moment.
TEST(PeerTurns, ATakeDuringAHandOverWaitsBehindTheWaiting) {
  PeerTurns turns(1);
  std::vector<std::string> started;
  const auto runs = [&](std::string name) { return [&, name] { started.push_back(name); }; };
  turns.Take("dsn", runs("first"), {});
  turns.Take("dsn",
             [&] {
               started.push_back("second");
               turns.Give("dsn");
               turns.Take("dsn", runs("fourth"), {});
             },
             {});
  turns.Take("dsn", runs("third"), {});
  turns.Give("dsn");
  EXPECT_EQ(started, (std::vector<std::string>{"first", "second", "third"}));
  turns.Give("dsn");
  EXPECT_EQ(started, (std::vector<std::string>{"first", "second", "third", "fourth"}));
}

// Stop ends every waiting job with its `dropped`, on the stopping thread,
// each peer's in order, and every later Take; turns taken are given back as
// ever, and start nothing.
TEST(PeerTurns, StopDropsTheWaitingAndTheLaterJobs) {
  PeerTurns turns(1);
  std::vector<std::string> events;
  const auto take = [&](const std::string& peer, const std::string& name) {
    turns.Take(
        peer, [&, name] { events.push_back(name + " started"); }, [&, name] { events.push_back(name + " dropped"); });
  };
  take("a", "a1");
  take("a", "a2");
  take("a", "a3");
  take("b", "b1");
  take("b", "b2");
  turns.Stop();
  turns.Stop();
  take("c", "c1");
  EXPECT_EQ(turns.PeersHeld(), 2u);
  turns.Give("a");
  turns.Give("b");
  EXPECT_EQ(turns.PeersHeld(), 0u);
  const auto at = [&](const std::string& event) {
    return std::find(events.begin(), events.end(), event) - events.begin();
  };
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(at("a1 started"), 0);
  EXPECT_EQ(at("b1 started"), 1);
  EXPECT_LT(at("a2 dropped"), at("a3 dropped"));
  EXPECT_LT(at("b2 dropped"), 5);
  EXPECT_EQ(at("c1 dropped"), 5);
}

// A start that raises gives its turn back, whether it ran in Take or in a
// Give; the raise reaches that caller, and the next waiting job still
// starts.
TEST(PeerTurns, AStartThatRaisesGivesItsTurnBack) {
  PeerTurns turns(1);
  std::vector<std::string> started;
  const auto fails = [] { throw std::runtime_error("no connection"); };
  const auto runs = [&](std::string name) { return [&, name] { started.push_back(name); }; };
  EXPECT_THROW(turns.Take("dsn", fails, {}), std::runtime_error);
  turns.Take("dsn", runs("first"), {});
  turns.Take("dsn", fails, {});
  turns.Take("dsn", runs("after the fault"), {});
  EXPECT_THROW(turns.Give("dsn"), std::runtime_error);
  EXPECT_EQ(started, (std::vector<std::string>{"first", "after the fault"}));
  turns.Give("dsn");
  EXPECT_EQ(turns.PeersHeld(), 0u);
}

// Bytes the allocator hands out now (0 where a sanitizer's allocator keeps
// its own count: the comparison then holds trivially).
std::size_t AllocatedBytes() { return mallinfo2().uordblks; }

// The memory is that of the peers busy now: many rounds of peers never seen
// before, each with jobs waiting, leave nothing behind once their turns are
// given back.
TEST(PeerTurns, ForgetsPeersOnceTheirTurnsAreGivenBack) {
  constexpr int kPeersAtOnce = 500, kRounds = 40;
  PeerTurns turns(kChecksPerPeer);
  const auto round = [&](int serial) {
    std::vector<std::string> peers;
    for (int p = 0; p < kPeersAtOnce; ++p)
      peers.push_back("Driver={SQLite3};Database=/var/lib/data-" + std::to_string(serial) + "-" + std::to_string(p));
    for (const auto& peer : peers)
      for (std::size_t i = 0; i < kChecksPerPeer + 3; ++i)
        turns.Take(
            peer, [] {}, [] {});
    EXPECT_EQ(turns.PeersHeld(), static_cast<std::size_t>(kPeersAtOnce));
    for (const auto& peer : peers)
      for (std::size_t i = 0; i < kChecksPerPeer + 3; ++i) turns.Give(peer);
    EXPECT_EQ(turns.PeersHeld(), 0u);
  };
  round(0);  // the table's buckets grow to the peers at once, and stay
  const std::size_t before = AllocatedBytes();
  for (int serial = 1; serial <= kRounds; ++serial) round(serial);
  EXPECT_LE(AllocatedBytes(), before + 4096) << "memory grew with the peers seen";
}

}  // namespace
}  // namespace korvane
