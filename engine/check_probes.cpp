// The web page test and the free-space probe behind their seams.

#include "korvane/engine/check_probes.h"

#include <sys/socket.h>

#include <algorithm>
#include <memory>

#include "host_probes/net_on_loop.h"
#include "korvane/common/http_site.h"
#include "korvane/common/system_utils.h"
#include "korvane/common/web_fetcher.h"
#include "korvane/engine/check_seam.h"
#include "korvane/engine/engine.h"
#include "korvane/platform/event_loop.h"
#include "korvane/platform/loop_task.h"

namespace korvane {

namespace {

CheckSeam<WebPageTestFunction>& WebPageSeam() {
  static CheckSeam<WebPageTestFunction> seam(FetchWebPage);
  return seam;
}

CheckSeam<FreeSpaceFunction>& FreeSpaceSeam() {
  static CheckSeam<FreeSpaceFunction> seam(GetDiskFreeBytes);
  return seam;
}

// The addresses of `name` as the loop's lookups find them, each once; a
// lookup the loop's waits ended (the engine stops) is no verdict on the
// page. It holds no more sockets than the fetch is counted for.
Task<WebNameLookupResult> LookUpWebName(EventLoop& loop, std::string name, host_probes::Deadline deadline) {
  const std::vector<host_probes::Address> addresses = co_await host_probes::Resolve(
      loop, std::move(name), 0, AF_UNSPEC, SOCK_STREAM, deadline, kWebFetchDescriptors);
  WebNameLookupResult result;
  result.stopped = loop.WaitsEnded();
  for (const host_probes::Address& address : addresses) {
    std::string text = host_probes::NumericHost(address);
    if (std::find(result.addresses.begin(), result.addresses.end(), text) == result.addresses.end())
      result.addresses.push_back(std::move(text));
  }
  co_return result;
}

}  // namespace

WebNameLookup WebNameLookupOn(EventLoop& loop) {
  return [&loop](const std::string& name, std::chrono::steady_clock::time_point deadline,
                 std::function<void(WebNameLookupResult found)> found) {
    auto report = std::make_shared<std::function<void(WebNameLookupResult)>>(std::move(found));
    StartTaskOn<WebNameLookupResult>(
        loop, LookUpWebName(loop, name, deadline), [report](WebNameLookupResult result) { (*report)(std::move(result)); },
        [report](std::exception_ptr) { (*report)(WebNameLookupResult{}); });
  };
}

bool FetchWebPage(const WebPageRequest& request) {
  TCheckHTTPSite site;
  return site.CheckUrl(request.url, request.proxyHost, request.proxyPort, request.proxyUsername, request.proxyPassword,
                       request.timeoutSeconds);
}

void StartWebPageTest(WebFetcher& fetcher, EventLoop* loop, const WebPageRequest& request,
                      std::function<void(WebFetchVerdict verdict)> done) {
  if (const auto set = WebPageSeam().Override()) {
    // A test's own answer, given at once.
    done((*set)(request) ? WebFetchVerdict::Passed : WebFetchVerdict::Failed);
    return;
  }
  WebNameLookup lookUp;
  try {
    if (loop != nullptr) lookUp = WebNameLookupOn(*loop);
  } catch (...) {
    // No memory for it: the fetch below fails all the same.
  }
  fetcher.Fetch(WebFetch{request.url, request.proxyHost, request.proxyPort, request.proxyUsername,
                         request.proxyPassword, request.timeoutSeconds, std::move(lookUp)},
                std::move(done));
}

WebPageTestFunction WebPageTest() { return WebPageSeam().Get(); }
WebPageTestFunction SetWebPageTest(WebPageTestFunction test) { return WebPageSeam().Set(std::move(test)); }

FreeSpaceFunction FreeSpaceProbe() { return FreeSpaceSeam().Get(); }
FreeSpaceFunction SetFreeSpaceProbe(FreeSpaceFunction probe) { return FreeSpaceSeam().Set(std::move(probe)); }

}  // namespace korvane
