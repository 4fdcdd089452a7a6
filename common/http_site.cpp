#include "korvane/common/http_site.h"

#include <curl/curl.h>

#include "korvane/common/net_client.h"

namespace korvane {
namespace {

// The page itself is not needed: only its status counts.
std::size_t DiscardBody(char*, std::size_t size, std::size_t count, void*) { return size * count; }

}  // namespace

bool TCheckHTTPSite::CheckUrl(const std::string& url, const std::string& proxyHost, const std::string& proxyPort,
                              const std::string& proxyUserName, const std::string& proxyPassword, int timeOut) {
  errorCode_ = 0;
  try {
    if (timeOut <= 0 || url.empty()) return false;
    for (const auto* text : {&url, &proxyHost, &proxyPort, &proxyUserName, &proxyPassword})
      if (HoldsLineBreakOrNul(*text)) return false;

    const CurlHandle handle = MakeCurlHandle();
    if (!handle) return false;
    CURL* curl = handle.get();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_DEFAULT_PROTOCOL, "http");
    // Only web pages: a monitor's URL never reads a local file or speaks
    // another protocol.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &DiscardBody);
    // The whole fetch, connect included, ends at the time-out: curl blocks
    // in poll until then.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeOut) * 1000L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);

    if (proxyHost.empty()) {
      // An empty proxy is "none": curl would otherwise take http_proxy from
      // the environment.
      curl_easy_setopt(curl, CURLOPT_PROXY, "");
    } else {
      long port = 80;
      if (!proxyPort.empty()) {
        const auto parsed = ParsePortText(proxyPort);
        if (!parsed) return false;
        port = *parsed;
      }
      curl_easy_setopt(curl, CURLOPT_PROXY, proxyHost.c_str());
      curl_easy_setopt(curl, CURLOPT_PROXYPORT, port);
      curl_easy_setopt(curl, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
      // The monitor's proxy holds for every host, whatever no_proxy says.
      curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
      if (!proxyUserName.empty()) {
        curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, proxyUserName.c_str());
        curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, proxyPassword.c_str());
        curl_easy_setopt(curl, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
      }
    }

    const CURLcode result = curl_easy_perform(curl);
    errorCode_ = static_cast<int>(result);
    // The status alone decides once the answer has come in: a page whose
    // body breaks off after "200" still answered. A fetch that ran into the
    // time-out was aborted and fails, whatever had arrived by then.
    const bool answered = result == CURLE_OK || result == CURLE_PARTIAL_FILE || result == CURLE_RECV_ERROR;
    if (!answered) return false;
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return status == 200;
  } catch (...) {
    // The web-site check reads every failure as a failed fetch.
    return false;
  }
}

}  // namespace korvane
