// The gate that bounds the host tests under way at once.

#include "korvane/engine/host_test_gate.h"

#include <utility>

namespace korvane {

void HostTestGate::Start(EventLoop& loop, HostTestJob job, std::function<void(HostTestResult)> done) {
  Enter([this, &loop, job = std::move(job), done = std::move(done)](bool admitted) mutable {
    if (!admitted) {
      done(HostTestResult{false, {}, true});
      return;
    }
    StartHostTest(loop, std::move(job), [this, done = std::move(done)](HostTestResult result) {
      Leave();
      done(std::move(result));
    });
  });
}

}  // namespace korvane
