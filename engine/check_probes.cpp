// The web page test and the free-space probe behind their seams.

#include "korvane/engine/check_probes.h"

#include <mutex>

#include "korvane/common/system_utils.h"
#include "korvane/engine/check_frame.h"

namespace korvane {

namespace {

std::mutex probeMutex;

WebPageTestFunction& CurrentWebPageTest() {
  static WebPageTestFunction test = FetchWebPageUnavailable;
  return test;
}

FreeSpaceFunction& CurrentFreeSpaceProbe() {
  static FreeSpaceFunction probe = GetDiskFreeBytes;
  return probe;
}

}  // namespace

bool FetchWebPageUnavailable(const WebPageRequest& request) {
  LogLineNoThrow("The web page fetch is not part of this build; the page counts as not reachable.", request.url);
  return false;
}

WebPageTestFunction WebPageTest() {
  std::lock_guard lock(probeMutex);
  return CurrentWebPageTest();
}

WebPageTestFunction SetWebPageTest(WebPageTestFunction test) {
  std::lock_guard lock(probeMutex);
  WebPageTestFunction previous = std::move(CurrentWebPageTest());
  CurrentWebPageTest() = test ? std::move(test) : WebPageTestFunction(FetchWebPageUnavailable);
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
