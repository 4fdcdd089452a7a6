#pragma once
// The gate that bounds the host tests under way at once.

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "korvane/engine/host_probes.h"

namespace korvane {

class EventLoop;

// The tests a turn of a loop starts at most before the loop goes on with its
// other work (sockets that became ready, timers, posted jobs); the rest of
// the room is filled in its next turns.
inline constexpr std::size_t kHostTestsStartedPerTurn = 1024;

// The host tests under way, and those waiting their turn: every test holds
// up to kHostTestDescriptors descriptors (engine.h) until it ends, so
// without a bound a storm of silent servers would take every descriptor the
// engine has. An engine owns one (EngineState::hostTests), sized from its
// budget, and stops it when it stops.
//
// A test is started on its loop's thread when the loop takes it up, never
// ahead of it: a pass that hands the gate thousands of tests at once holds
// for each one waiting its turn (or the loop's) only what it was given, not
// a running test. With a job maker (the host check's), a waiting test holds
// not even its job: the job is made when the test starts.
class HostTestGate {
 public:
  // Makes the job of a test when its turn comes; called once, on its loop's
  // thread, and must not block (a raise ends the test with the reason as
  // its problem).
  using JobMaker = std::function<HostTestJob()>;

  // Room for one test at a time until SetMost says more.
  HostTestGate() = default;
  HostTestGate(const HostTestGate&) = delete;
  HostTestGate& operator=(const HostTestGate&) = delete;

  // At most `tests` host tests at once (at least 1); the rest wait.
  void SetMost(std::size_t tests);
  // Starts the host test `makeJob` makes on `loop` (StartHostTest) when
  // fewer than the most are under way, else when one of them ends, in the
  // order they came; either way on the loop's thread, at most
  // kHostTestsStartedPerTurn in one turn of it. `done` gets the result
  // once, on the loop's thread (on the caller's only for a test that cannot
  // be made); after Stop, at once with `stopped`. The loop must outlive the
  // test, and the gate its loop's queued work (destroy the loop first).
  void Start(EventLoop& loop, JobMaker makeJob, std::function<void(HostTestResult)> done);
  // The same for a job made already.
  void Start(EventLoop& loop, HostTestJob job, std::function<void(HostTestResult)> done);
  // Nothing waiting starts any more: each waiting test ends now with
  // `stopped` (its `done` runs on this thread), and so does each one started
  // later. Tests under way go on (their waits end with the loop's,
  // EventLoop::EndWaits). Thread-safe; a second call changes nothing.
  void Stop();

 private:
  struct Pending {
    EventLoop* loop;
    JobMaker makeJob;
    std::function<void(HostTestResult)> done;
  };
  void Drain(std::unique_lock<std::mutex>& lock);
  bool PostDrain(EventLoop& loop);
  void Launch(Pending pending);
  void Ended();

  std::mutex mutex_;
  std::size_t most_ = 1;
  std::size_t running_ = 0;
  bool draining_ = false;
  // A drain is queued on a loop and has not run yet.
  bool drainPosted_ = false;
  bool stopped_ = false;
  std::deque<Pending> waiting_;
};

}  // namespace korvane
