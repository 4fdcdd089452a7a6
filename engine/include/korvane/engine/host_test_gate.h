#pragma once
// The gate that bounds the host tests under way at once.

#include <functional>

#include "korvane/engine/host_probes.h"
#include "korvane/engine/turn_gate.h"

namespace korvane {

class EventLoop;

// The host tests under way, and those waiting their turn: every test holds
// up to kHostTestDescriptors descriptors (engine.h) until it ends, so
// without a bound a storm of silent servers would take every descriptor the
// engine has. An engine owns one (EngineState::hostTests), sized from its
// budget (SetMost), and stops it when it stops (Stop).
class HostTestGate : public TurnGate {
 public:
  // Starts a host test on `loop` (StartHostTest) when fewer than the most
  // are under way, else when one of them ends, in the order they came.
  // `done` gets the result once, on the loop's thread, or on the caller's
  // for a test that cannot be made; after Stop, at once with `stopped` (on
  // Stop's thread for a test that waited its turn). Tests under way go on
  // after Stop (their waits end with the loop's, EventLoop::EndWaits). The
  // loop must outlive the test; so must the gate.
  void Start(EventLoop& loop, HostTestJob job, std::function<void(HostTestResult)> done);
};

}  // namespace korvane
