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

// Starts the web page test without waiting for it: Done gets the result
// once, on any thread. The built-in test shares one fetching thread among
// all fetches of the process; a test set with SetWebPageTest answers at once
// on the caller's thread. Never raises.
void StartWebPageTest(const WebPageRequest& request, std::function<void(bool passed)> done);

// At most this many built-in web page fetches at once; the rest wait.
void SetWebFetchConcurrency(std::size_t fetches);

// Starts a host test on `loop` (StartHostTest) when fewer than the most host
// tests of the process are under way, else when one of them ends, in the
// order they came: every test holds a socket (two through a proxy or for a
// name lookup) until it ends, so without a bound a storm of silent servers
// would take every descriptor the engine has. Done gets the result once, on
// the loop's thread (or on the caller's, for a test that cannot be made).
void StartHostTestInTurn(EventLoop& loop, HostTestJob job, std::function<void(HostTestResult)> done);
// At most this many host tests at once (at least 1); the rest wait.
void SetHostTestConcurrency(std::size_t tests);

// The test the web-site check uses.
WebPageTestFunction WebPageTest();
// Sets the test (empty function: back to the built-in one); returns the previous.
WebPageTestFunction SetWebPageTest(WebPageTestFunction test);

// The probe the drive check uses: GetDiskFreeBytes unless a test set another.
FreeSpaceFunction FreeSpaceProbe();
// Sets the probe (empty function: back to GetDiskFreeBytes); returns the previous.
FreeSpaceFunction SetFreeSpaceProbe(FreeSpaceFunction probe);

}  // namespace korvane
