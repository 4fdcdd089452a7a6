#pragma once
// One thread that waits for many things at once: sockets becoming readable
// or writable, and timers. A silent server then costs a descriptor and a
// timer, not a sleeping thread.
//
// The loop runs its own thread (epoll); every callback runs on it, one at a
// time, and must not block: a callback that has slow work to do hands it to
// a pool. Callbacks run with no lock of the loop held, so they may call the
// loop again (watch another socket, start a timer, post).
//
// Thread rules: After, AtDeadline, Cancel, Post, EndWaits and WaitsEnded may
// be called from any thread. Watch, Modify and Unwatch belong to the loop's
// thread (start a socket's work with Post): a socket's callbacks then never
// race with its closing. Builds without NDEBUG and the sanitizer build
// (KORVANE_CHECK_THREADS) end the program when another thread calls them.
//
// Waits and plain timers. A timer started with AtDeadline is the end of a
// wait (a socket's reply, a lookup, a pause of a test); its owner can end
// every such wait at once with EndWaits, for instance when it stops. A
// plain timer (After) is work that is due later and runs when it is due,
// whatever EndWaits says.
//
// Destruction stops the thread; timers and posted callbacks that have not
// run are dropped without being called (their captures are destroyed on the
// destroying thread). A callback that raises is caught and dropped: it never
// ends the loop.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace korvane {

class EventLoop {
 public:
  using Callback = std::function<void()>;
  // The events that fired (EPOLLIN, EPOLLOUT, EPOLLERR, EPOLLHUP ...).
  using ReadyCallback = std::function<void(std::uint32_t events)>;
  using TimerId = std::uint64_t;

  // Starts the loop's thread. Raises std::system_error when the thread or
  // the epoll descriptor cannot be made.
  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Runs `callback` on the loop's thread `delay` from now (steady time; at
  // once for zero or less). Timers due at the same moment run in the order
  // they were started. Returns an id for Cancel (never 0).
  TimerId After(std::chrono::steady_clock::duration delay, Callback callback);
  // The timer that ends a wait: runs `callback` on the loop's thread at
  // `deadline` (steady time), or at once when the waits are ended
  // (EndWaits), before or after this call. Timers whose waits are ended
  // together run in the order they were started. Returns an id for Cancel
  // (never 0).
  TimerId AtDeadline(std::chrono::steady_clock::time_point deadline, Callback callback);
  // Keeps the timer from running; true when it had not run yet. Called on
  // the loop's thread it is certain the callback will not run after this.
  bool Cancel(TimerId id);
  // Ends every wait: each AtDeadline timer pending runs now, and every later
  // one runs at once. Plain timers (After) are not touched. Thread-safe; a
  // second call changes nothing.
  void EndWaits();
  // True once EndWaits was called: a wait about to begin need not begin.
  bool WaitsEnded() const;
  // Runs `callback` on the loop's thread soon, after what is already queued.
  void Post(Callback callback);

  // Watches `fd` for `events` (EPOLLIN, EPOLLOUT, ...; level-triggered).
  // One watch per descriptor; raises std::system_error when epoll refuses
  // it. Loop thread only.
  void Watch(int fd, std::uint32_t events, ReadyCallback onReady);
  // Changes the events a watched descriptor waits for. Loop thread only.
  void Modify(int fd, std::uint32_t events);
  // Stops watching `fd` (before it is closed); its callback is not called
  // again, also not for events already collected. Nothing when not watched.
  // Loop thread only.
  void Unwatch(int fd);

  // From now on Watch refuses every descriptor as epoll does when it
  // refuses one (`error`, say ENOSPC when fs.epoll.max_user_watches is used
  // up); 0 lets it watch again. For tests of what a caller does then.
  void RefuseWatches(int error);

  // True on the loop's own thread.
  bool InLoopThread() const;
  // Descriptors watched and timers pending now (measurements, tests).
  std::size_t WatchCount() const;
  std::size_t TimerCount() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane
