// The engine's thread pools.

#include "korvane/engine/worker_pool.h"

#include <system_error>

#include "korvane/platform/process.h"

namespace korvane {

namespace {

using Steady = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kLeastPoolTiming{4};

}  // namespace

WorkerPool::WorkerPool(std::size_t most, std::size_t leastQueueRoom, ProgramGroup* programs, PoolGrowth growth)
    : jobs_(leastQueueRoom),
      most_(std::max<std::size_t>(1, most)),
      ceiling_(std::max(most_, growth.ceiling)),
      growAfter_(std::max(growth.growAfter, kLeastPoolTiming)),
      extraIdle_(std::max(growth.extraIdle, kLeastPoolTiming)),
      programs_(programs),
      canGrow_(ceiling_ > most_) {}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  wake_.notify_all();
  watch_.notify_all();
  // Once ending_ is set no thread is made, the watcher ends and no thread
  // leaves the list by itself (Loop), so with the watcher joined the lists
  // stand still while they are joined.
  if (watcher_.joinable()) watcher_.join();
  for (auto& thread : threads_) thread.join();
  for (auto& thread : ended_) thread.join();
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
  if (!threads_.empty() && (busy_ + jobs_.size() <= threads_.size() || threads_.size() >= most_ || ending_)) {
    WatchIfBlocked();
    return;
  }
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

std::size_t WorkerPool::MostThreads() const {
  std::lock_guard lock(mutex_);
  return mostThreads_;
}

// Wakes idle threads for `waiting` jobs and makes threads, up to the most,
// for the jobs no thread is left for. False when no thread could be made and
// the pool has none (the threads there are otherwise take the jobs in turn).
// The caller holds mutex_.
bool WorkerPool::WakeFor(std::size_t waiting) {
  for (std::size_t woken = std::min(idle_, waiting); woken > 0; --woken) wake_.notify_one();
  // As Post: a thread for every job running or queued, up to the most.
  while (busy_ + jobs_.size() > threads_.size() && threads_.size() < most_ && !ending_)
    if (!MakeThread()) return !threads_.empty();
  WatchIfBlocked();
  return true;
}

// One more thread; false when none can be made. The caller holds mutex_, so
// the thread finds its place filled when it first takes the lock.
bool WorkerPool::MakeThread() {
  try {
    const auto place = threads_.emplace(threads_.end());
    try {
      *place = std::thread([this, place] { Loop(place); });
    } catch (...) {
      threads_.erase(place);
      return false;
    }
  } catch (...) {
    return false;
  }
  mostThreads_ = std::max(mostThreads_, threads_.size());
  return true;
}

void WorkerPool::Loop(Threads::iterator self) {
  const ThreadProgramGroupScope group(programs_);
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return !jobs_.empty() || retire_ > 0 || ending_; });
    --idle_;
    leastIdle_ = std::min(leastIdle_, idle_);
    if (jobs_.empty()) {
      if (ending_) return;  // the pool ends and its work is done
      --retire_;
      // Asked to end as a spare thread. Once ending_ is set, the destructor
      // joins the list as it stands; before it, the watcher joins this
      // thread. Should the place for that not be had, the thread stays.
      if (threads_.size() <= most_) continue;
      try {
        ended_.push_back(std::move(*self));
      } catch (...) {
        continue;
      }
      threads_.erase(self);
      watch_.notify_one();
      return;
    }
    std::function<void()> job = std::move(jobs_.front().run);
    jobs_.pop_front();
    ++busy_;
    // The last idle thread took a job and others still wait: the watcher,
    // should the pool grow, starts looking now (at most once per look).
    WatchIfBlocked();
    lock.unlock();
    try {
      job();
    } catch (...) {
      // A job has its own catch-all; nothing may end this thread early.
    }
    job = nullptr;
    lock.lock();
    --busy_;
    ++jobsEnded_;
  }
}

// A thread for every job waiting, up to the ceiling: the jobs that wait
// behind blocked threads all start at once, not one per growAfter. False
// when none could be made. The caller holds mutex_.
bool WorkerPool::GrowForWaiting() {
  std::size_t made = 0;
  while (made < jobs_.size() && threads_.size() < ceiling_ && MakeThread()) ++made;
  return made > 0;
}

// Jobs wait, every thread runs one, and the pool may still grow. The caller
// holds mutex_.
bool WorkerPool::IsBlocked() const {
  return !jobs_.empty() && busy_ >= threads_.size() && threads_.size() >= most_ && threads_.size() < ceiling_ &&
         !ending_;
}

// Sets the watcher looking when the pool has just become blocked, making it
// the first time. Costs a test of two flags where the pool cannot grow or
// the watcher looks already, so Post and the threads' loop pay nothing per
// job; the watcher looks for at least a quarter growAfter once set looking,
// so it is woken no more often than that. The caller holds mutex_.
void WorkerPool::WatchIfBlocked() {
  if (!canGrow_ || watching_ || !IsBlocked()) return;
  if (!watcher_.joinable()) {
    try {
      watcher_ = std::thread([this] { Watch(); });
    } catch (...) {
      canGrow_ = false;  // without its watcher the pool stays at its most
      return;
    }
  }
  watching_ = true;
  watch_.notify_one();
}

void WorkerPool::Watch() {
  std::unique_lock lock(mutex_);
  try {
    const auto poll = growAfter_ / 4;
    bool looking = false;  // a look began: the fields below hold
    Steady::time_point blockedSince;
    std::uint64_t endedSeen = 0;
    std::size_t threadsSeen = 0;
    Steady::time_point spareSince = Steady::now();
    leastIdle_ = idle_;
    while (!ending_) {
      ReapEnded(lock);
      if (ending_) break;
      const auto now = Steady::now();
      if (watching_) {
        if (!looking || jobsEnded_ != endedSeen || threads_.size() != threadsSeen) {
          // The look begins, or the pool moved: a job ended, or a thread
          // came or went. Its time counts from here.
          looking = true;
          blockedSince = now;
        } else if (!IsBlocked()) {
          watching_ = looking = false;
        } else if (now - blockedSince >= growAfter_ && GrowForWaiting()) {
          blockedSince = now;
          // The extra threads' time to prove spare begins with the last.
          spareSince = now;
          leastIdle_ = idle_;
        }
        endedSeen = jobsEnded_;
        threadsSeen = threads_.size();
      }
      if (threads_.size() <= most_) {
        spareSince = now;
        leastIdle_ = idle_;
      } else if (now - spareSince >= extraIdle_) {
        RetireSpare();
        spareSince = now;
      }
      // Woken at once to begin a look, to join a thread that ended, or to
      // end; else at the next look, or the end of the extra threads' time.
      const auto wakeNow = [&] { return ending_ || !ended_.empty() || (watching_ && !looking); };
      if (watching_ && looking)
        watch_.wait_until(lock, now + poll, wakeNow);
      else if (threads_.size() > most_)
        watch_.wait_until(lock, spareSince + extraIdle_, wakeNow);
      else
        watch_.wait(lock, wakeNow);
    }
  } catch (...) {
    // Nothing here raises but the runtime's own failures; the pool then
    // keeps the threads it has and grows no more.
    if (!lock.owns_lock()) lock.lock();
    canGrow_ = false;
    watching_ = false;
  }
}

// Joins the extra threads that ended, outside the lock: each has left the
// lock, and nothing of the pool, behind. The caller holds `lock`.
void WorkerPool::ReapEnded(std::unique_lock<std::mutex>& lock) {
  if (ended_.empty()) return;
  std::vector<std::thread> ended;
  ended.swap(ended_);
  lock.unlock();
  for (auto& thread : ended) thread.join();
  lock.lock();
}

// Asks as many extra threads to end as there were idle threads all along
// the time just past: the pool never needed them. The caller holds mutex_.
void WorkerPool::RetireSpare() {
  retire_ = std::min(leastIdle_, threads_.size() - most_);
  if (retire_ > 0) wake_.notify_all();
  leastIdle_ = idle_;
}

}  // namespace korvane
