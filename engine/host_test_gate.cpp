// The gate that bounds the host tests under way at once.

#include "korvane/engine/host_test_gate.h"

#include <algorithm>
#include <utility>

namespace korvane {

void HostTestGate::SetMost(std::size_t tests) {
  std::unique_lock lock(mutex_);
  most_ = std::max<std::size_t>(1, tests);
  Drain(lock);
}

void HostTestGate::Start(EventLoop& loop, HostTestJob job, std::function<void(HostTestResult)> done) {
  std::unique_lock lock(mutex_);
  if (stopped_) {
    lock.unlock();
    done(HostTestResult{false, {}, true});
    return;
  }
  waiting_.push_back(Pending{&loop, std::move(job), std::move(done)});
  Drain(lock);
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

// Starts waiting tests while there is room. One thread at a time does so; a
// test that ends meanwhile only makes room, which that thread sees when it
// looks again (so a run of tests that end at once never nests).
void HostTestGate::Drain(std::unique_lock<std::mutex>& lock) {
  if (draining_) return;
  draining_ = true;
  while (!stopped_ && running_ < most_ && !waiting_.empty()) {
    Pending next = std::move(waiting_.front());
    waiting_.pop_front();
    ++running_;
    lock.unlock();
    Launch(std::move(next));
    lock.lock();
  }
  draining_ = false;
}

void HostTestGate::Launch(Pending pending) {
  StartHostTest(*pending.loop, std::move(pending.job),
                [this, done = std::move(pending.done)](HostTestResult result) {
                  Ended();
                  done(std::move(result));
                });
}

void HostTestGate::Ended() {
  std::unique_lock lock(mutex_);
  --running_;
  Drain(lock);
}

}  // namespace korvane
