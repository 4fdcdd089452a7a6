#pragma once
// The engine's thread pools: a most of threads that take queued jobs in
// order, so that no number of checks or notices ever makes more threads,
// growing past it only while every thread is blocked, up to a stated
// ceiling; and the ring their queue is kept in.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace korvane {

class ProgramGroup;

// Items in order, oldest first, in a ring that keeps its room: once it has
// grown to a pass's checks, handing them out allocates nothing (a deque
// allocates and frees a block for every few items). The room starts at
// `leastRoom` items when the first one comes and doubles when full; the
// order of the items is kept across growing and wrapping around. Not
// thread-safe: the owner locks.
template <typename T>
class Ring {
 public:
  explicit Ring(std::size_t leastRoom) : leastRoom_(std::max<std::size_t>(1, leastRoom)) {}

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  // The room held now (grows, never shrinks).
  std::size_t capacity() const { return slots_.size(); }
  // Item `i` counted from the oldest; `i` below size().
  T& operator[](std::size_t i) { return slots_[(head_ + i) % slots_.size()]; }
  // The oldest item; the ring is not empty.
  T& front() { return slots_[head_]; }
  void push_back(T item) {
    if (size_ == slots_.size()) Grow();
    (*this)[size_] = std::move(item);
    ++size_;
  }
  // Removes the oldest item; the ring is not empty. The slot left is
  // emptied, so what it held is released now.
  void pop_front() {
    slots_[head_] = T{};
    head_ = (head_ + 1) % slots_.size();
    --size_;
  }
  // Removes the newest item; the ring is not empty.
  void pop_back() {
    (*this)[size_ - 1] = T{};
    --size_;
  }
  // Removes the items `remove` picks (it may take from them), keeping the
  // order of the rest.
  template <typename Pick>
  void RemoveIf(Pick remove) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < size_; ++i) {
      if (remove((*this)[i])) continue;
      if (kept != i) (*this)[kept] = std::move((*this)[i]);
      ++kept;
    }
    while (size_ > kept) pop_back();
  }

 private:
  void Grow() {
    std::vector<T> grown(std::max(leastRoom_, slots_.size() * 2));
    for (std::size_t i = 0; i < size_; ++i) grown[i] = std::move((*this)[i]);
    slots_.swap(grown);
    head_ = 0;
  }
  std::size_t leastRoom_;
  std::vector<T> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

// How long a pool's every thread must have been busy, with jobs waiting and
// no job ending, before the pool makes a thread beyond its most; and again
// after each further such while that holds. Long enough that a pool merely
// busy with quick jobs never grows; short beside a pass period.
inline constexpr std::chrono::milliseconds kPoolGrowAfter{250};
// Threads beyond a pool's most end once the pool has had at least that many
// idle threads throughout this long.
inline constexpr std::chrono::milliseconds kExtraThreadIdle{10'000};

// How a pool grows past its most while it is blocked.
struct PoolGrowth {
  // Threads at most, those beyond the most included; a ceiling not above the
  // most (the default) never lets the pool grow.
  std::size_t ceiling = 0;
  // kPoolGrowAfter, kExtraThreadIdle (tests shorten them; at least 4 ms).
  std::chrono::milliseconds growAfter = kPoolGrowAfter;
  std::chrono::milliseconds extraIdle = kExtraThreadIdle;
};

// A set of threads: up to `most` of them, made as jobs need them and kept
// until the pool is destroyed. Jobs beyond them wait in order (oldest first)
// for a free thread. A job that only blocks (a library's call that waits on a
// peer) holds its thread all the while, so when jobs wait and every thread
// has been busy, with no job ending, for PoolGrowth::growAfter, the pool
// makes a thread for every job waiting, and again after each further
// growAfter while that holds, up to PoolGrowth::ceiling; such extra threads
// end once the
// pool has had them idle throughout PoolGrowth::extraIdle, so it comes back
// to its most. At most as many jobs run at once as the pool has threads.
//
// A pool that can grow notices the blocked state with a watcher thread of
// its own, made the first time its jobs wait behind busy threads and ended
// with the pool: it looks every quarter growAfter while jobs wait behind
// busy threads, and otherwise sleeps, so Post stays as cheap as ever. In
// all a pool has at most max(`most`, ceiling) threads for its jobs, and the
// watcher besides when ceiling is above `most`. Time is steady time, not
// the engine's clock: the pool measures how long its threads are held. All
// members are thread-safe.
class WorkerPool {
 public:
  // A pool of at most `most` threads (at least one), growing as `growth`
  // says when blocked; its queue starts with room for `leastQueueRoom`
  // waiting jobs. Makes no thread yet. Its threads run under `programs`
  // (ThreadProgramGroup; nullptr: none), which must outlive them.
  WorkerPool(std::size_t most, std::size_t leastQueueRoom, ProgramGroup* programs = nullptr, PoolGrowth growth = {});
  // Lets every job queued or running finish (jobs they post to this pool
  // too), then ends and joins the threads, the watcher included. The pool
  // makes no thread once its destruction began: what is queued then runs on
  // the threads there are. Nothing from outside the pool may post to it
  // once its destruction began; never called on one of its own threads.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `job` on a thread of the pool, at once or when one is free. Raises
  // std::system_error only when the pool has no thread and none can be made
  // (`job` is then not run). A job posted with an `owner` may be dropped
  // while it waits (DropQueued): `dropped` then runs in its place; a job
  // without one (a result already decided, waiting to be written) always
  // runs. A job that raises is caught and dropped: it never ends its thread.
  void Post(std::function<void()> job, const void* owner = nullptr, std::function<void()> dropped = {});

  // Posts every job of `batch` (none of them with an owner) under one lock,
  // waking no more threads than there are jobs; as Post when the pool has no
  // thread at all and none can be made, except that the jobs are handed back
  // in `batch` rather than raised. `batch` is empty on return otherwise.
  void PostAll(std::vector<std::function<void()>>& batch);

  // While held (Hold, Release; nested: by count), Post only queues its job:
  // the threads are woken, and made up to the most, once at the last
  // Release, with no switch of threads for every job posted meanwhile. Jobs
  // already queued and the threads busy with them go on as ever; a pool
  // without a thread still makes its first one at once.
  void Hold();
  void Release();

  // The stop path: the jobs of `owner` still waiting for a thread never run;
  // their `dropped` functions run instead, on the calling thread, once they
  // are off the queue. Jobs that run already are not touched.
  void DropQueued(const void* owner);

  // Threads the pool has now for its jobs, the watcher not counted (never
  // more than the ceiling, nor than the most unless it grew; tests,
  // measurements).
  std::size_t ThreadCount() const;
  // The most threads the pool has had at once for its jobs, the watcher not
  // counted (measurements).
  std::size_t MostThreads() const;

 private:
  struct Job {
    std::function<void()> run;
    const void* owner = nullptr;    // whose stop may drop it (nullptr: nobody's)
    std::function<void()> dropped;  // runs in place of a dropped job
  };
  using Threads = std::list<std::thread>;

  bool WakeFor(std::size_t waiting);
  bool MakeThread();
  bool GrowForWaiting();
  void Loop(Threads::iterator self);
  bool IsBlocked() const;
  void WatchIfBlocked();
  void Watch();
  void ReapEnded(std::unique_lock<std::mutex>& lock);
  void RetireSpare();

  mutable std::mutex mutex_;       // guards everything below but the constants (set once)
  std::condition_variable wake_;   // wakes the threads waiting for a job
  std::condition_variable watch_;  // wakes the watcher
  Ring<Job> jobs_;
  const std::size_t most_;
  const std::size_t ceiling_;  // at least most_
  const std::chrono::milliseconds growAfter_;
  const std::chrono::milliseconds extraIdle_;
  ProgramGroup* const programs_;
  Threads threads_;                 // the threads for jobs, each with its place (never moved)
  std::vector<std::thread> ended_;  // extra threads that ended, for the watcher to join
  std::thread watcher_;             // made the first time the pool is blocked (ceiling_ above most_)
  std::size_t idle_ = 0;            // threads waiting for a job
  std::size_t busy_ = 0;            // jobs running (never more than the threads)
  std::size_t mostThreads_ = 0;     // the most threads at once
  std::uint64_t jobsEnded_ = 0;     // jobs ended so far: the watcher's sign that the pool moves
  std::size_t leastIdle_ = 0;       // the fewest idle threads since the watcher last looked for spare ones
  std::size_t retire_ = 0;          // extra threads asked to end, taken by the next idle ones
  int held_ = 0;                    // Hold calls not yet released
  bool canGrow_;                    // ceiling_ above most_, and the watcher could be made
  bool watching_ = false;           // the watcher looks for a blocked state every quarter growAfter
  bool ending_ = false;             // the destructor runs: threads end once the queue is empty
};

}  // namespace korvane
