#pragma once
// The one lock of the suite that waits with a time limit.
//
// std::timed_mutex waits for a steady-clock deadline with
// pthread_mutex_clocklock, which GCC 12's ThreadSanitizer does not
// intercept: the sanitizer then takes every unlock for the unlock of a mutex
// never locked, and misses both what the lock orders between threads and the
// order in which it is taken with other locks. This one is a word of its
// own that threads wait on with futex(2) (the kernel's wait, which takes a
// deadline on the monotonic clock), as glibc's mutexes are: a lock that is
// free costs one atomic compare-and-swap, and a lock let go wakes one
// waiter, so a storm of log lines from many threads costs what it cost on
// std::timed_mutex. In a ThreadSanitizer build it tells the sanitizer that
// it is a mutex, so what it orders between threads, and lock order through
// it, are checked as for any other lock.
//
// Deadlines are steady-clock time points only: a jump of the wall clock
// never lengthens or shortens a wait. Waiters are not served in order.
//
// The member functions are named as the standard's lockables are, so
// std::lock_guard and std::unique_lock (with a deadline or a duration) take
// it as they take std::timed_mutex.

#include <atomic>
#include <chrono>

namespace korvane {

class TimedMutex {
 public:
  TimedMutex();
  ~TimedMutex();
  TimedMutex(const TimedMutex&) = delete;
  TimedMutex& operator=(const TimedMutex&) = delete;

  // Waits for the lock as long as it takes.
  void lock();
  // Takes the lock when it is free; False at once when it is held.
  bool try_lock();
  // Waits for the lock until `deadline` at the latest. False when it was not
  // had by then; a deadline already past still takes a free lock.
  bool try_lock_until(std::chrono::steady_clock::time_point deadline);
  // The same for `timeout` from now (a zero or negative one: try_lock).
  bool try_lock_for(std::chrono::steady_clock::duration timeout);
  // Lets the lock go. The caller holds it.
  void unlock();

 private:
  // Takes the lock when `deadline` is none, or within it; True when taken.
  bool Acquire(const std::chrono::steady_clock::time_point* deadline);

  // 0: free; 1: held, nobody waits; 2: held, and threads may wait.
  std::atomic<int> state_{0};
};

}  // namespace korvane
