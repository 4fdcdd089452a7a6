#include "korvane/platform/timed_mutex.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace korvane {

namespace {

// What the sanitizer is told of the lock (nothing outside its build). It
// knows the lock by the address of held_: the object's own address is the
// internal mutex's. Between a pre_ and a post_ call it ignores what the
// internal mutex and condition variable order between threads: what orders
// them is this lock, taken and let go. A wait
// with a deadline is shown as a lock that waits, not as a try: it orders
// the threads, and its place among other locks is checked, as a lock's that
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

}  // namespace

TimedMutex::TimedMutex() { SeenCreated(&held_); }

TimedMutex::~TimedMutex() { SeenDestroyed(&held_); }

void TimedMutex::lock() { Acquire(nullptr); }

bool TimedMutex::try_lock() {
  SeenBeforeLock(&held_, false);
  bool taken = false;
  {
    std::lock_guard lock(mutex_);
    if (!held_) held_ = taken = true;
  }
  SeenAfterLock(&held_, false, taken);
  return taken;
}

bool TimedMutex::try_lock_until(std::chrono::steady_clock::time_point deadline) { return Acquire(&deadline); }

bool TimedMutex::try_lock_for(std::chrono::steady_clock::duration timeout) {
  return timeout <= timeout.zero() ? try_lock() : try_lock_until(std::chrono::steady_clock::now() + timeout);
}

bool TimedMutex::Acquire(const std::chrono::steady_clock::time_point* deadline) {
  SeenBeforeLock(&held_, true);
  bool taken = true;
  {
    std::unique_lock lock(mutex_);
    const auto free = [this] { return !held_; };
    // On the steady clock, libstdc++ waits with pthread_cond_clockwait.
    if (deadline == nullptr)
      freed_.wait(lock, free);
    else
      taken = freed_.wait_until(lock, *deadline, free);
    if (taken) held_ = true;
  }
  SeenAfterLock(&held_, true, taken);
  return taken;
}

void TimedMutex::unlock() {
  SeenBeforeUnlock(&held_);
  {
    std::lock_guard lock(mutex_);
    held_ = false;
    // Told under mutex_: once it is let go, the lock may be taken and this
    // object destroyed by its next holder.
    freed_.notify_one();
  }
  SeenAfterUnlock(&held_);
}

}  // namespace korvane
