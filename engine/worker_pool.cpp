// The engine's thread pools.

#include "korvane/engine/worker_pool.h"

#include <system_error>

#include "korvane/platform/process.h"

namespace korvane {

WorkerPool::WorkerPool(std::size_t most, std::size_t leastQueueRoom, ProgramGroup* programs)
    : jobs_(leastQueueRoom), most_(std::max<std::size_t>(1, most)), programs_(programs) {}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  wake_.notify_all();
  // No thread is made once ending_ is set, so the list stands still while
  // it is joined.
  for (auto& thread : threads_) thread.join();
}

void WorkerPool::Post(std::function<void()> job, const void* owner, std::function<void()> dropped) {
  std::lock_guard lock(mutex_);
  jobs_.push_back(Job{std::move(job), owner, std::move(dropped)});
  // Held: Release wakes for it. A pool without a thread makes one now, so a
  // job that cannot get one is still refused here.
  if (held_ > 0 && !threads_.empty() && !ending_) return;
  if (idle_ > 0) wake_.notify_one();
  // A thread counted idle may have been woken for an earlier job and not
  // have taken it yet: what the pool needs is a thread for every job running
  // or queued. Short of it, a thread that ends its job takes the next.
  if (!threads_.empty() && (busy_ + jobs_.size() <= threads_.size() || threads_.size() >= most_ || ending_))
    return;
  if (!ending_ && MakeThread()) return;
  if (!threads_.empty()) return;  // the threads there are take the job in turn
  jobs_.pop_back();
  throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "no thread for the job");
}

void WorkerPool::PostAll(std::vector<std::function<void()>>& batch) {
  std::lock_guard lock(mutex_);
  const std::size_t queued = jobs_.size();
  for (auto& job : batch) jobs_.push_back(Job{std::move(job), nullptr, {}});
  const std::size_t waiting = batch.size();
  batch.clear();
  if (WakeFor(waiting)) return;
  for (std::size_t i = queued; i < jobs_.size(); ++i) batch.push_back(std::move(jobs_[i].run));
  while (jobs_.size() > queued) jobs_.pop_back();
}

void WorkerPool::Hold() {
  std::lock_guard lock(mutex_);
  ++held_;
}

void WorkerPool::Release() {
  std::lock_guard lock(mutex_);
  if (--held_ > 0) return;
  // Post made one thread at least: should no more be made, those there are
  // take the jobs in turn.
  (void)WakeFor(jobs_.size());
}

void WorkerPool::DropQueued(const void* owner) {
  std::vector<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    jobs_.RemoveIf([&](Job& job) {
      if (job.owner != owner) return false;
      if (job.dropped) dropped.push_back(std::move(job.dropped));
      return true;
    });
  }
  for (auto& end : dropped) end();
}

std::size_t WorkerPool::ThreadCount() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

// Wakes idle threads for `waiting` jobs and makes threads, up to the most,
// for the jobs no thread is left for. False when no thread could be made and the pool has none
// (the threads there are otherwise take the jobs in turn). The caller holds
// mutex_.
bool WorkerPool::WakeFor(std::size_t waiting) {
  for (std::size_t woken = std::min(idle_, waiting); woken > 0; --woken) wake_.notify_one();
  // As Post: a thread for every job running or queued, up to the most.
  while (busy_ + jobs_.size() > threads_.size() && threads_.size() < most_ && !ending_)
    if (!MakeThread()) return !threads_.empty();
  return true;
}

// One more thread; false when none can be made. The caller holds mutex_.
bool WorkerPool::MakeThread() {
  try {
    threads_.reserve(threads_.size() + 1);  // the thread is never made without its place
    threads_.emplace_back([this] { Loop(); });
    return true;
  } catch (...) {
    return false;
  }
}

void WorkerPool::Loop() {
  const ThreadProgramGroupScope group(programs_);
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return (!jobs_.empty() && busy_ < most_) || ending_; });
    --idle_;
    if (jobs_.empty()) return;  // the pool ends and its work is done
    std::function<void()> job = std::move(jobs_.front().run);
    jobs_.pop_front();
    ++busy_;
    lock.unlock();
    try {
      job();
    } catch (...) {
      // A job has its own catch-all; nothing may end this thread early.
    }
    job = nullptr;
    lock.lock();
    --busy_;
  }
}

}  // namespace korvane
