#pragma once
// The web-site probe: one page fetched over HTTP or HTTPS (libcurl).

#include <string>

namespace korvane {

// Fetches one web page and tells whether the server answered with status
// 200 in time, waiting for the answer. One object serves one thread; each
// CheckUrl uses a libcurl handle of its own that ends with the call. The
// rules of the fetch are those of WebFetcher (web_fetcher.h), which checks
// many sites at once without a thread each.
class TCheckHTTPSite {
 public:
  TCheckHTTPSite() = default;

  // True only when a GET of `url` (http or https; "http://" is assumed when
  // the scheme is missing) answers 200 within `timeOut` seconds; the status
  // decides, also when the body then breaks off, but a fetch that reaches
  // the time-out fails. Redirects are not followed (301 and 302 fail);
  // HTTPS certificates are checked. With a `proxyHost` the request goes
  // through that proxy at `proxyPort` (80 when empty): an HTTP proxy, or the
  // kind a scheme in its text names ("socks5://", "socks4://", ... as
  // SetUpWebFetch takes them), with `proxyUserName` and `proxyPassword` when
  // the user name is set; without one it goes direct, whatever the
  // environment's proxy variables say. libcurl looks every name up itself,
  // on a thread of its own that this call waits for. False at once for a
  // `timeOut` of 0 or less, a proxy port that is no number, or CR, LF or NUL
  // in any argument. Never raises.
  bool CheckUrl(const std::string& url, const std::string& proxyHost, const std::string& proxyPort,
                const std::string& proxyUserName, const std::string& proxyPassword, int timeOut);

  // The libcurl result code of the last request (0: a status arrived);
  // kept for diagnosis, not for the verdict.
  int ErrorCode() const { return errorCode_; }

 private:
  int errorCode_ = 0;
};

}  // namespace korvane
