#pragma once
// What the web-site and drive checks ask of the world, behind one function
// each so that tests can answer for it (as odbc_probe.h does for ODBC), and
// the gate that bounds the host tests under way at once.
//
// The web page test: true only when `url` answered with status 200 within
// `timeoutSeconds`, through the proxy when `proxyHost` is set. It must never
// raise (the web-site check treats a raise as "not passed" all the same) and
// never log the proxy password. The built-in test is FetchWebPage.
//
// The free-space probe: free bytes of a drive path as GetDiskFreeBytes
// takes it; empty when it cannot be read.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "korvane/common/web_fetcher.h"
#include "korvane/engine/host_probes.h"

namespace korvane {

class EventLoop;

struct WebPageRequest {
  std::string url;
  std::string proxyHost;
  std::string proxyPort;
  std::string proxyUsername;
  std::string proxyPassword;
  int timeoutSeconds = 10;
};

using WebPageTestFunction = std::function<bool(const WebPageRequest& request)>;
using FreeSpaceFunction = std::function<std::optional<std::int64_t>(std::string_view drivePath)>;

// The real web page test: a GET that passes only on status 200 in time
// (TCheckHTTPSite::CheckUrl). Never raises.
bool FetchWebPage(const WebPageRequest& request);

// Starts the web page test without waiting for it: `done` gets the verdict
// once, on any thread. The built-in test is a fetch of `fetcher` (the
// engine's, EngineState::webFetcher, whose one thread serves every fetch of
// the engine): Stopped when the fetcher's stop ended it. A test set with
// SetWebPageTest answers Passed or Failed at once on the caller's thread.
// Never raises.
void StartWebPageTest(WebFetcher& fetcher, const WebPageRequest& request,
                      std::function<void(WebFetchVerdict verdict)> done);

// The host tests under way, and those waiting their turn: every test holds
// up to kHostTestDescriptors descriptors (host_probes.h) until it ends, so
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
  // Starts a host test on `loop` (StartHostTest, its LDAP bind on `binds`)
  // when fewer than the most are under way, else when one of them ends, in
  // the order they came. `done` gets the result once, on the loop's thread,
  // or on the caller's for a test that cannot be made; after Stop, at once
  // with `stopped`. The loop and `binds` must outlive the test; so must the
  // gate.
  void Start(EventLoop& loop, LdapBindPool& binds, HostTestJob job, std::function<void(HostTestResult)> done);
  // Nothing waiting starts any more: each waiting test ends now with
  // `stopped` (its `done` runs on this thread), and so does each one started
  // later. Tests under way go on (their waits end with the loop's,
  // EventLoop::EndWaits). Thread-safe; a second call changes nothing.
  void Stop();

 private:
  struct Pending {
    EventLoop* loop;
    LdapBindPool* binds;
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

// The test the web-site check uses.
WebPageTestFunction WebPageTest();
// Sets the test (empty function: back to the built-in one); returns the previous.
WebPageTestFunction SetWebPageTest(WebPageTestFunction test);

// The probe the drive check uses: GetDiskFreeBytes unless a test set another.
FreeSpaceFunction FreeSpaceProbe();
// Sets the probe (empty function: back to GetDiskFreeBytes); returns the previous.
FreeSpaceFunction SetFreeSpaceProbe(FreeSpaceFunction probe);

}  // namespace korvane
