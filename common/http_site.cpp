#include "korvane/common/http_site.h"

#include <curl/curl.h>

#include "korvane/common/net_client.h"
#include "korvane/common/web_fetcher.h"

namespace korvane {

bool TCheckHTTPSite::CheckUrl(const std::string& url, const std::string& proxyHost, const std::string& proxyPort,
                              const std::string& proxyUserName, const std::string& proxyPassword, int timeOut) {
  errorCode_ = 0;
  try {
    // Its own thread waits anyway: libcurl looks the name up itself.
    const WebFetch request{url, proxyHost, proxyPort, proxyUserName, proxyPassword, timeOut, nullptr};
    const CurlHandle handle = MakeCurlHandle();
    if (!handle || !SetUpWebFetch(handle.get(), request)) return false;
    // A caller of its own thread waits here; curl blocks in poll until the
    // answer or the time-out.
    const CURLcode result = curl_easy_perform(handle.get());
    errorCode_ = static_cast<int>(result);
    return WebFetchPassed(handle.get(), errorCode_);
  } catch (...) {
    // The web-site check reads every failure as a failed fetch.
    return false;
  }
}

}  // namespace korvane
