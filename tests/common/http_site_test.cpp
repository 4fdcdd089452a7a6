/*
 * Checks TCheckHTTPSite::CheckUrl against local servers that record each request and connection:
 * only status 200 passes, a redirect is not followed, and the last argument is a time-out in
 * seconds, where zero or less fails before any connection. Proxy host, port, user and password
 * come only from the arguments, never from the environment; a scheme in the host text selects a
 * SOCKS proxy. Malformed input fails without hanging. Each check uses a fresh TCheckHTTPSite.
 */
#include "korvane/common/http_site.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "servers/http_server.h"
#include "servers/socks_relay.h"

namespace korvane {
namespace {

using std::chrono::steady_clock;
using test::HttpProxyServer;
using test::HttpReply;
using test::HttpServer;
using test::SocksRelay;

// Sets the environment variables of curl's proxies for the scope.
class ScopedProxyEnvironment {
 public:
  // Every variable points at the proxy and no_proxy is cleared, so no exclusion could let a
  // request bypass it.
  explicit ScopedProxyEnvironment(const std::string& proxy) {
    for (const char* name : kNames) ::setenv(name, proxy.c_str(), 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
  }
  // The variables are removed, not restored to earlier values.
  ~ScopedProxyEnvironment() {
    for (const char* name : kNames) ::unsetenv(name);
  }

 private:
  static constexpr const char* kNames[] = {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"};
};

TEST(CheckUrl, OnlyStatus200Passes) {
  struct Case {
    HttpReply reply;
    bool expected;
  };
  // The last field is missingBytes: a 200 whose body stops 1000 bytes short still passes, so the
  // status alone decides.
  const Case cases[] = {
      {HttpReply::Ok(), true},
      {HttpReply::MovedTo("http://127.0.0.1:1/elsewhere"), false},
      {HttpReply::NotFound(), false},
      {{503, "Service Unavailable", {}, "busy", false}, false},
      {{200, "OK", {}, "partial", false, 1000}, true},
      {{404, "Not Found", {}, "partial", false, 1000}, false},
  };
  for (const auto& c : cases) {
    HttpServer server(c.reply);
    TCheckHTTPSite site;
    // A long time-out: the answer must end the fetch, not the time-out.
    const auto start = steady_clock::now();
    EXPECT_EQ(site.CheckUrl(server.Url("/index.html"), "", "", "", "", 120), c.expected)
        << c.reply.status << " missing " << c.reply.missingBytes;
    // Well under the 120-second time-out, so the reply ended the fetch.
    EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(60)) << c.reply.status;
    // One request per case: the redirect target is never fetched.
    ASSERT_EQ(server.Requests().size(), 1u) << "a redirect is not followed";
    EXPECT_EQ(server.Requests()[0].method, "GET");
    EXPECT_EQ(server.Requests()[0].target, "/index.html");
  }
}

TEST(CheckUrl, SilentServerFailsAtTheTimeOut) {
  HttpServer server(HttpReply::Silent());
  TCheckHTTPSite site;
  const auto start = steady_clock::now();
  EXPECT_FALSE(site.CheckUrl(server.Url(), "", "", "", "", 1));
  // Waiting at least 0.9 s shows the 1-second time-out, not an early error, ended the check.
  EXPECT_GE(steady_clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_EQ(server.Requests().size(), 1u);
  EXPECT_NE(site.ErrorCode(), 0);
}

TEST(CheckUrl, TimeOutOfZeroOrLessFailsAtOnce) {
  HttpServer server;
  TCheckHTTPSite site;
  EXPECT_FALSE(site.CheckUrl(server.Url(), "", "", "", "", 0));
  EXPECT_FALSE(site.CheckUrl(server.Url(), "", "", "", "", -5));
  // No connection at all: a non-positive time-out fails before connecting.
  EXPECT_EQ(server.Connections(), 0);
}

TEST(CheckUrl, WithoutAProxyGoesDirectWhateverTheEnvironmentSays) {
  HttpServer target;
  HttpProxyServer proxy("", "");
  ScopedProxyEnvironment environment("http://" + proxy.Address());
  TCheckHTTPSite site;
  // An empty proxy host means a direct request, whatever the environment holds.
  EXPECT_TRUE(site.CheckUrl(target.Url(), "", "", "", "", 30));
  EXPECT_EQ(target.Requests().size(), 1u);
  EXPECT_EQ(proxy.Connections(), 0);
}

TEST(CheckUrl, ThroughTheProxyWithItsCredentials) {
  HttpProxyServer proxy("watch", "pa:ss");
  // A ".invalid" host cannot be resolved, so success shows the request went through the proxy.
  const std::string url = "http://www.example.invalid/status";
  TCheckHTTPSite site;
  EXPECT_TRUE(site.CheckUrl(url, "127.0.0.1", std::to_string(proxy.Port()), "watch", "pa:ss", 30));
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests()[0].target, url);
  // The colon in the password is kept in what the proxy received.
  EXPECT_EQ(proxy.Credentials(), std::vector<std::string>{"watch:pa:ss"});

  EXPECT_FALSE(site.CheckUrl(url, "127.0.0.1", std::to_string(proxy.Port()), "watch", "wrong", 30))
      << "the proxy's 407 is a failure";
}

// A scheme in the proxy's text makes it a SOCKS proxy, as for the
// fetcher: libcurl resolves "localhost" itself for "socks5://" and
// "socks4://" and hands the relay an address; "socks5h://" and "socks4a://"
// hand it the name.
TEST(CheckUrl, ThroughASocksProxyOfEachKind) {
  HttpServer server;
  SocksRelay relay;
  const std::string port = std::to_string(server.Port());
  const std::string url = "http://localhost:" + port + "/";
  struct Case {
    std::string scheme;
    // "::1" covers a "localhost" that resolves to IPv6.
    std::vector<std::string> connects;  // any of these
  };
  const Case cases[] = {
      {"socks5", {"127.0.0.1:" + port, "::1:" + port}},
      {"socks4", {"127.0.0.1:" + port}},
      {"socks5h", {"localhost:" + port}},
      {"socks4a", {"localhost:" + port}},
  };
  for (const Case& c : cases) {
    TCheckHTTPSite site;
    EXPECT_TRUE(site.CheckUrl(url, c.scheme + "://127.0.0.1:" + std::to_string(relay.Port()), "", "", "", 30))
        << c.scheme;
    const std::vector<std::string> connects = relay.Connects();
    ASSERT_FALSE(connects.empty()) << c.scheme;
    // The relay's latest connect must be one the scheme allows.
    EXPECT_NE(std::find(c.connects.begin(), c.connects.end(), connects.back()), c.connects.end())
        << c.scheme << ": " << connects.back();
  }
  // Exactly one connect per case: no case retried.
  EXPECT_EQ(relay.Connects().size(), std::size(cases));
}

TEST(CheckUrl, TheMonitorsProxyHoldsForLocalAddressesToo) {
  HttpProxyServer proxy("", "");
  ::setenv("no_proxy", "127.0.0.1,localhost", 1);
  TCheckHTTPSite site;
  const bool passed = site.CheckUrl("http://127.0.0.1:1/", "127.0.0.1", std::to_string(proxy.Port()), "", "", 30);
  ::unsetenv("no_proxy");
  EXPECT_TRUE(passed);
  EXPECT_EQ(proxy.Requests().size(), 1u);
}

TEST(CheckUrl, BadInputFailsWithoutHanging) {
  HttpServer server;
  const std::string port = std::to_string(server.Port());
  struct Case {
    std::string url;
    std::string proxyHost;
    std::string proxyPort;
    const char* why;
  };
  const Case cases[] = {
      {"", "", "", "empty URL"},
      {"http://127.0.0.1:" + port + "/a b", "", "", "blank in the URL"},
      {"file:///etc/passwd", "", "", "not a web page"},
      {"ftp://127.0.0.1:" + port + "/", "", "", "another protocol"},
      {"http://127.0.0.1:" + port + "/\r\nX-Injected: 1", "", "", "line break"},
      {"http://www.example.invalid/", "127.0.0.1", "abc", "proxy port is no number"},
      {"http://www.example.invalid/", "127.0.0.1", "99999", "proxy port out of range"},
      {"https://127.0.0.1:" + port + "/", "", "", "TLS to a plain server"},
  };
  for (const auto& c : cases) {
    TCheckHTTPSite site;
    // The plain server never answers a TLS hello, so that case ends at the
    // time-out: keep it short.
    EXPECT_FALSE(site.CheckUrl(c.url, c.proxyHost, c.proxyPort, "", "", 2)) << c.why;
  }
  // The case with a line break must not have sent a header of its own to the server.
  for (const auto& request : server.Requests()) EXPECT_EQ(request.Header("X-Injected"), "");
}

TEST(CheckUrl, AUrlWithoutSchemeIsHttp) {
  HttpServer server;
  TCheckHTTPSite site;
  // Address() gives host and port without a scheme, and the check must still reach the server.
  EXPECT_TRUE(site.CheckUrl(server.Address() + "/", "", "", "", "", 30));
}

}  // namespace
}  // namespace korvane
