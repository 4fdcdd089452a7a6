// The gate that bounds how much of one kind of work is under way at once.

#include "korvane/engine/turn_gate.h"

#include <algorithm>

namespace korvane {

void TurnGate::SetMost(std::size_t most) {
  std::unique_lock lock(mutex_);
  most_ = std::max<std::size_t>(1, most);
  Drain(lock);
}

bool TurnGate::TakeFreeTurn() {
  std::lock_guard lock(mutex_);
  // A stopped gate refuses through Queue, which says so to the waiter.
  if (stopped_ || held_ >= most_ || !waiting_.empty()) return false;
  ++held_;
  return true;
}

void TurnGate::Queue(std::unique_ptr<Waiter> waiter) {
  std::unique_lock lock(mutex_);
  if (stopped_) {
    lock.unlock();
    waiter->Give(false);
    return;
  }
  waiting_.push_back(std::move(waiter));
  // A holder may have left since TakeFreeTurn looked.
  Drain(lock);
}

void TurnGate::Leave() {
  std::unique_lock lock(mutex_);
  --held_;
  Drain(lock);
}

void TurnGate::Stop() {
  std::deque<std::unique_ptr<Waiter>> ended;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    ended.swap(waiting_);
  }
  for (auto& waiter : ended) waiter->Give(false);
}

// Gives waiting turns while there is room. One thread at a time does so; work
// that ends meanwhile only makes room, which that thread sees when it looks
// again (so a run of work that ends at once never nests).
void TurnGate::Drain(std::unique_lock<std::mutex>& lock) {
  if (draining_) return;
  draining_ = true;
  while (!stopped_ && held_ < most_ && !waiting_.empty()) {
    std::unique_ptr<Waiter> next = std::move(waiting_.front());
    waiting_.pop_front();
    ++held_;
    lock.unlock();
    next->Give(true);
    next.reset();  // its captures go before the lock is taken again
    lock.lock();
  }
  draining_ = false;
}

std::size_t TurnGate::Held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::size_t TurnGate::Waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

void TurnDecision::Decide(bool admitted) {
  std::unique_lock lock(mutex_);
  admitted_ = admitted;
  decided_ = true;
  if (!suspended_) return;  // await_suspend goes on without suspending
  // The coroutine may end, and this awaiter with it, once resumed.
  const std::coroutine_handle<> resumed = waiting_;
  lock.unlock();
  resumed.resume();
}

bool TurnDecision::SuspendUndecided() {
  std::lock_guard lock(mutex_);
  if (decided_) return false;
  suspended_ = true;
  return true;
}

bool TakeTurn::await_suspend(std::coroutine_handle<> waiting) {
  waiting_ = waiting;
  gate_.Enter([this](bool admitted) { Decide(admitted); });
  return SuspendUndecided();
}

}  // namespace korvane
