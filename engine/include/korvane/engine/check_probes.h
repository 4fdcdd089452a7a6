#pragma once
// What the web-site and drive checks ask of the world, behind one function
// each so that tests can answer for it (as odbc_probe.h does for ODBC).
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
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "korvane/common/web_fetcher.h"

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
// the engine): Stopped when the fetcher's stop ended it. Its names (the
// site's, the proxy's, or both behind a SOCKS proxy that takes only
// addresses: WebFetchNamesToLookUp) are looked up on `loop`, one after the
// other, as a host test's is (c-ares, within the fetch's time-out;
// WebNameLookupOn), so the fetcher never waits for a lookup, and a lookup
// the loop's waits ended (EventLoop::EndWaits) ends the fetch with
// Stopped; without a loop libcurl looks them up itself. A test set with
// SetWebPageTest answers Passed or Failed at once on the caller's thread.
// Never raises.
void StartWebPageTest(WebFetcher& fetcher, EventLoop* loop, const WebPageRequest& request,
                      std::function<void(WebFetchVerdict verdict)> done);

// The lookup of a server's name on `loop` (host_probes::Resolve: the hosts
// file, then the loop's name servers), for WebFetch::lookUp and an alert
// mail's MailWatch::lookUp. `loop` must outlive the lookups; one that ends
// before a lookup reports leaves its fetch or mail to end at its time-out or
// with its owner's stop.
WebNameLookup WebNameLookupOn(EventLoop& loop);

// The test the web-site check uses.
WebPageTestFunction WebPageTest();
// Sets the test (empty function: back to the built-in one); returns the previous.
WebPageTestFunction SetWebPageTest(WebPageTestFunction test);

// The probe the drive check uses: GetDiskFreeBytes unless a test set another.
FreeSpaceFunction FreeSpaceProbe();
// Sets the probe (empty function: back to GetDiskFreeBytes); returns the previous.
FreeSpaceFunction SetFreeSpaceProbe(FreeSpaceFunction probe);

}  // namespace korvane
