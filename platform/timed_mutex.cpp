#include "korvane/platform/timed_mutex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace korvane {

namespace {

// What the sanitizer is told of the lock (nothing outside its build).
// Between a pre_ and a post_ call it ignores what the lock's own word orders
// between threads: what orders them is this lock, taken and let go. A wait
// with a deadline is shown as a lock that waits, not as a try: it orders the
// threads, and its place among other locks is checked, as a lock's that
// waits for ever is.
#if defined(__SANITIZE_THREAD__)
void SeenCreated(void* lock) { __tsan_mutex_create(lock, 0); }
void SeenDestroyed(void* lock) { __tsan_mutex_destroy(lock, 0); }
void SeenBeforeLock(void* lock, bool waits) { __tsan_mutex_pre_lock(lock, waits ? 0 : __tsan_mutex_try_lock); }
void SeenAfterLock(void* lock, bool waits, bool taken) {
  __tsan_mutex_post_lock(lock, (waits ? 0 : __tsan_mutex_try_lock) | (taken ? 0 : __tsan_mutex_try_lock_failed), 0);
}
void SeenBeforeUnlock(void* lock) { __tsan_mutex_pre_unlock(lock, 0); }
void SeenAfterUnlock(void* lock) { __tsan_mutex_post_unlock(lock, 0); }
#else
void SeenCreated(void*) {}
void SeenDestroyed(void*) {}
void SeenBeforeLock(void*, bool) {}
void SeenAfterLock(void*, bool, bool) {}
void SeenBeforeUnlock(void*) {}
void SeenAfterUnlock(void*) {}
#endif

constexpr int kFree = 0;
constexpr int kHeld = 1;
constexpr int kHeldWithWaiters = 2;

// Sleeps while `word` holds `expected`, until `deadline` (an absolute time
// of the monotonic clock, which steady_clock is) when there is one. Returns
// early on any wake, signal or change of the word; the caller looks again.
void WaitWhile(std::atomic<int>& word, int expected, const std::chrono::steady_clock::time_point* deadline) {
  timespec until{};
  if (deadline != nullptr) {
    const auto since = deadline->time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    until.tv_sec = static_cast<time_t>(seconds.count());
    until.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
  }
  ::syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAIT_BITSET_PRIVATE, expected,
            deadline != nullptr ? &until : nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
}

void WakeOne(std::atomic<int>& word) {
  ::syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace

static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free,
              "futex(2) waits on the atomic's own int");

TimedMutex::TimedMutex() { SeenCreated(this); }

TimedMutex::~TimedMutex() { SeenDestroyed(this); }

void TimedMutex::lock() { Acquire(nullptr); }

bool TimedMutex::try_lock() {
  SeenBeforeLock(this, false);
  int expected = kFree;
  const bool taken = state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire);
  SeenAfterLock(this, false, taken);
  return taken;
}

bool TimedMutex::try_lock_until(std::chrono::steady_clock::time_point deadline) { return Acquire(&deadline); }

bool TimedMutex::try_lock_for(std::chrono::steady_clock::duration timeout) {
  return timeout <= timeout.zero() ? try_lock() : try_lock_until(std::chrono::steady_clock::now() + timeout);
}

bool TimedMutex::Acquire(const std::chrono::steady_clock::time_point* deadline) {
  SeenBeforeLock(this, true);
  int seen = kFree;
  bool taken = state_.compare_exchange_strong(seen, kHeld, std::memory_order_acquire);
  if (!taken) {
    // From here on the word says "waiters", so the holder's unlock wakes
    // one; a waiter that gives up leaves it so, which costs at most one
    // wake that finds nobody.
    if (seen != kHeldWithWaiters) seen = state_.exchange(kHeldWithWaiters, std::memory_order_acquire);
    while (seen != kFree) {
      if (deadline != nullptr && std::chrono::steady_clock::now() >= *deadline) break;
      WaitWhile(state_, kHeldWithWaiters, deadline);
      seen = state_.exchange(kHeldWithWaiters, std::memory_order_acquire);
    }
    taken = seen == kFree;
  }
  SeenAfterLock(this, true, taken);
  return taken;
}

void TimedMutex::unlock() {
  SeenBeforeUnlock(this);
  // Once the word is free the lock may be taken, and this object destroyed
  // by its next holder: the wake goes to the word's address alone, which
  // futex(2) allows after the memory is gone.
  if (state_.exchange(kFree, std::memory_order_release) == kHeldWithWaiters) WakeOne(state_);
  SeenAfterUnlock(this);
}

}  // namespace korvane
