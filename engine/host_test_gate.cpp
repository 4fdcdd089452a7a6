// The gate that bounds the host tests under way at once.

#include "korvane/engine/host_test_gate.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "korvane/platform/event_loop.h"

namespace korvane {

void HostTestGate::SetMost(std::size_t tests) {
  std::unique_lock lock(mutex_);
  most_ = std::max<std::size_t>(1, tests);
  Drain(lock);
}

void HostTestGate::Start(EventLoop& loop, JobMaker makeJob, std::function<void(HostTestResult)> done) {
  std::unique_lock lock(mutex_);
  if (stopped_) {
    lock.unlock();
    done(HostTestResult{false, {}, true});
    return;
  }
  waiting_.push_back(Pending{&loop, std::move(makeJob), std::move(done)});
  Drain(lock);
}

void HostTestGate::Start(EventLoop& loop, HostTestJob job, std::function<void(HostTestResult)> done) {
  // A JobMaker is copyable, a job is not: it is held for its one call.
  auto held = std::make_shared<HostTestJob>(std::move(job));
  Start(loop, JobMaker([held] { return std::move(*held); }), std::move(done));
}

void HostTestGate::Stop() {
  std::deque<Pending> ended;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    ended.swap(waiting_);
  }
  for (Pending& pending : ended) pending.done(HostTestResult{false, {}, true});
}

// Starts waiting tests while there is room, each on its loop's thread: off
// it, one drain is queued there instead. One thread at a time does so; a
// test that ends meanwhile only makes room, which that thread sees when it
// looks again (so a run of tests that end at once never nests).
void HostTestGate::Drain(std::unique_lock<std::mutex>& lock) {
  if (draining_) return;
  draining_ = true;
  std::size_t startedHere = 0;
  while (!stopped_ && running_ < most_ && !waiting_.empty()) {
    EventLoop& loop = *waiting_.front().loop;
    if (!loop.InLoopThread() || startedHere == kHostTestsStartedPerTurn) {
      if (drainPosted_ || PostDrain(loop)) break;
      // No room to queue the drain: the test starts from here, as a test
      // may (it then waits for its loop as a frame of its own).
    }
    Pending next = std::move(waiting_.front());
    waiting_.pop_front();
    ++running_;
    ++startedHere;
    lock.unlock();
    Launch(std::move(next));
    lock.lock();
  }
  draining_ = false;
}

// With the gate's mutex held. False when the loop could not take the drain.
bool HostTestGate::PostDrain(EventLoop& loop) {
  try {
    loop.Post([this] {
      std::unique_lock lock(mutex_);
      drainPosted_ = false;
      Drain(lock);
    });
  } catch (...) {
    return false;
  }
  drainPosted_ = true;
  return true;
}

void HostTestGate::Launch(Pending pending) {
  std::string problem;
  try {
    HostTestJob job = pending.makeJob();
    std::function<void(HostTestResult)> done = [this, done = std::move(pending.done)](HostTestResult result) {
      Ended();
      done(std::move(result));
    };
    StartHostTest(*pending.loop, std::move(job), std::move(done));  // never raises
    return;
  } catch (const std::exception& e) {
    problem = e.what();
  } catch (...) {
    problem = "unknown error";
  }
  // Not started: its room is free again (the drain that launched it looks
  // again), and its end is told here while its `done` is still the gate's.
  Ended();
  if (!pending.done) return;
  try {
    pending.done(HostTestResult{false, "A host test could not start: " + problem});
  } catch (...) {
    // `done` must not raise; one that does has no one left to tell.
  }
}

void HostTestGate::Ended() {
  std::unique_lock lock(mutex_);
  --running_;
  Drain(lock);
}

}  // namespace korvane
