// The web page test and the free-space probe behind their seams.

#include "korvane/engine/check_probes.h"

#include <mutex>

#include "korvane/common/http_site.h"
#include "korvane/common/system_utils.h"

namespace korvane {

namespace {

std::mutex probeMutex;

WebPageTestFunction& CurrentWebPageTest() {
  static WebPageTestFunction test = FetchWebPage;
  return test;
}

FreeSpaceFunction& CurrentFreeSpaceProbe() {
  static FreeSpaceFunction probe = GetDiskFreeBytes;
  return probe;
}

}  // namespace

bool FetchWebPage(const WebPageRequest& request) {
  TCheckHTTPSite site;
  return site.CheckUrl(request.url, request.proxyHost, request.proxyPort, request.proxyUsername, request.proxyPassword,
                       request.timeoutSeconds);
}

WebPageTestFunction WebPageTest() {
  std::lock_guard lock(probeMutex);
  return CurrentWebPageTest();
}

WebPageTestFunction SetWebPageTest(WebPageTestFunction test) {
  std::lock_guard lock(probeMutex);
  WebPageTestFunction previous = std::move(CurrentWebPageTest());
  CurrentWebPageTest() = test ? std::move(test) : WebPageTestFunction(FetchWebPage);
  return previous;
}

FreeSpaceFunction FreeSpaceProbe() {
  std::lock_guard lock(probeMutex);
  return CurrentFreeSpaceProbe();
}

FreeSpaceFunction SetFreeSpaceProbe(FreeSpaceFunction probe) {
  std::lock_guard lock(probeMutex);
  FreeSpaceFunction previous = std::move(CurrentFreeSpaceProbe());
  CurrentFreeSpaceProbe() = probe ? std::move(probe) : FreeSpaceFunction(GetDiskFreeBytes);
  return previous;
}

}  // namespace korvane
