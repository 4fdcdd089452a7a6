#pragma once
// The gate that bounds the host tests under way at once.

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "korvane/engine/host_probes.h"

namespace korvane {

class EventLoop;

// The host tests under way, and those waiting their turn: every test holds
// up to kHostTestDescriptors descriptors (engine.h) until it ends, so
// without a bound a storm of silent servers would take every descriptor the
// engine has. An engine owns one (EngineState::hostTests), sized from its
// budget, and stops it when it stops.
class HostTestGate {
 public:
  // Room for one test at a time until SetMost says more.
  HostTestGate() = default;
  HostTestGate(const HostTestGate&) = delete;
  HostTestGate& operator=(const HostTestGate&) = delete;

  // At most `tests` host tests at once (at least 1); the rest wait.
  void SetMost(std::size_t tests);
  // Starts a host test on `loop` (StartHostTest) when fewer than the most
  // are under way, else when one of them ends, in the order they came.
  // `done` gets the result once, on the loop's thread, or on the caller's
  // for a test that cannot be made; after Stop, at once with `stopped`. The
  // loop must outlive the test; so must the gate.
  void Start(EventLoop& loop, HostTestJob job, std::function<void(HostTestResult)> done);
  // Nothing waiting starts any more: each waiting test ends now with
  // `stopped` (its `done` runs on this thread), and so does each one started
  // later. Tests under way go on (their waits end with the loop's,
  // EventLoop::EndWaits). Thread-safe; a second call changes nothing.
  void Stop();

 private:
  struct Pending {
    EventLoop* loop;
    HostTestJob job;
    std::function<void(HostTestResult)> done;
  };
  void Drain(std::unique_lock<std::mutex>& lock);
  void Launch(Pending pending);
  void Ended();

  std::mutex mutex_;
  std::size_t most_ = 1;
  std::size_t running_ = 0;
  bool draining_ = false;
  bool stopped_ = false;
  std::deque<Pending> waiting_;
};

}  // namespace korvane
