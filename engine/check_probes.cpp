// The web page test and the free-space probe behind their seams.

#include "korvane/engine/check_probes.h"

#include <algorithm>

#include "korvane/common/http_site.h"
#include "korvane/common/system_utils.h"
#include "korvane/common/web_fetcher.h"
#include "korvane/engine/check_seam.h"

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

}  // namespace

bool FetchWebPage(const WebPageRequest& request) {
  TCheckHTTPSite site;
  return site.CheckUrl(request.url, request.proxyHost, request.proxyPort, request.proxyUsername, request.proxyPassword,
                       request.timeoutSeconds);
}

void StartWebPageTest(WebFetcher& fetcher, const WebPageRequest& request,
                      std::function<void(WebFetchVerdict verdict)> done) {
  if (const auto set = WebPageSeam().Override()) {
    // A test's own answer, given at once.
    done((*set)(request) ? WebFetchVerdict::Passed : WebFetchVerdict::Failed);
    return;
  }
  fetcher.Fetch(WebFetch{request.url, request.proxyHost, request.proxyPort, request.proxyUsername,
                         request.proxyPassword, request.timeoutSeconds},
                std::move(done));
}

WebPageTestFunction WebPageTest() { return WebPageSeam().Get(); }
WebPageTestFunction SetWebPageTest(WebPageTestFunction test) { return WebPageSeam().Set(std::move(test)); }

FreeSpaceFunction FreeSpaceProbe() { return FreeSpaceSeam().Get(); }
FreeSpaceFunction SetFreeSpaceProbe(FreeSpaceFunction probe) { return FreeSpaceSeam().Set(std::move(probe)); }

}  // namespace korvane
