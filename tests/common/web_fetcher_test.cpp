#include "korvane/common/web_fetcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "servers/http_server.h"
#include "servers/socks_relay.h"

namespace korvane {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using test::HttpProxyServer;
using test::HttpReply;
using test::HttpRequest;
using test::HttpServer;
using test::LocalServer;
using test::ServerConnection;
using test::SocksRelay;
using test::SocksScript;

// Answers by path ("/missing" 404, "/moved" 301, "/partial" a 200 cut short,
// "/silent" never, anything else 200), holding each answer for `hold`, and
// counts how many requests it served at the same time.
class ScriptedServer : public HttpServer {
 public:
  explicit ScriptedServer(milliseconds hold = milliseconds(0)) : hold_(hold) {}
  ~ScriptedServer() override { Stop(); }

  int MostAtOnce() const { return mostAtOnce_.load(); }

 protected:
  HttpReply ReplyTo(const HttpRequest& request) override {
    const std::string path = request.target.substr(0, request.target.find('?'));
    if (path == "/silent") return HttpReply::Silent();
    const int now = ++atOnce_;
    int most = mostAtOnce_.load();
    while (now > most && !mostAtOnce_.compare_exchange_weak(most, now)) {
    }
    std::this_thread::sleep_for(hold_);
    --atOnce_;
    if (path == "/missing") return HttpReply::NotFound();
    if (path == "/moved") return HttpReply::MovedTo(Url("/"));
    if (path == "/partial") return {200, "OK", {}, "partial", false, 1000};
    return HttpReply::Ok();
  }

 private:
  milliseconds hold_;
  std::atomic<int> atOnce_{0};
  std::atomic<int> mostAtOnce_{0};
};

// An HTTP/1.1 server that keeps its connections open between requests;
// "/silent" is never answered.
class KeepAliveServer : public LocalServer {
 public:
  KeepAliveServer() { Start(); }
  ~KeepAliveServer() override { Stop(); }

 protected:
  void Serve(ServerConnection& connection) override {
    while (const auto first = connection.ReadLine()) {
      while (const auto line = connection.ReadLine())
        if (line->empty()) break;
      if (first->find(" /silent ") != std::string::npos) {
        connection.WaitUntilClosed();
        return;
      }
      if (!connection.Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")) return;
    }
  }
};

// What each fetch's `done` reported. The record lives as long as any `done`
// that refers to it, so a test that fails early leaves nothing dangling.
class Outcomes {
 public:
  explicit Outcomes(int count) : state_(std::make_shared<State>(count)) {}

  std::function<void(WebFetchVerdict)> For(int index) {
    return [state = state_, index](WebFetchVerdict verdict) {
      std::lock_guard lock(state->mutex);
      ++state->calls[index];
      state->verdicts[index] = verdict;
      state->ended[index] = steady_clock::now();
      state->threads.insert(std::this_thread::get_id());
      ++state->total;
      state->changed.notify_all();
    };
  }

  // True when every fetch has reported within `limit`.
  bool WaitForAll(steady_clock::duration limit) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [&] { return state_->total >= state_->calls.size(); });
  }

  // Checks, after a moment for late second calls, that each `done` ran once.
  void ExpectEachCalledOnce() {
    std::this_thread::sleep_for(milliseconds(200));
    std::lock_guard lock(state_->mutex);
    for (std::size_t i = 0; i < state_->calls.size(); ++i) EXPECT_EQ(state_->calls[i], 1) << "fetch " << i;
  }

  bool Passed(int index) const { return Verdict(index) == WebFetchVerdict::Passed; }
  WebFetchVerdict Verdict(int index) const {
    std::lock_guard lock(state_->mutex);
    return state_->verdicts[index];
  }
  steady_clock::time_point Ended(int index) const {
    std::lock_guard lock(state_->mutex);
    return state_->ended[index];
  }
  std::set<std::thread::id> Threads() const {
    std::lock_guard lock(state_->mutex);
    return state_->threads;
  }

 private:
  struct State {
    explicit State(int count) : calls(count, 0), verdicts(count, WebFetchVerdict::Failed), ended(count) {}
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> calls;
    std::vector<WebFetchVerdict> verdicts;
    std::vector<steady_clock::time_point> ended;
    std::set<std::thread::id> threads;
    std::size_t total = 0;
  };
  std::shared_ptr<State> state_;
};

WebFetch Page(const std::string& url, int timeOutSeconds = 60) { return {url, "", "", "", "", timeOutSeconds, nullptr}; }

// A name lookup as a fetch's owner gives one: answers by name from a
// table, on a thread of its own (as the engine's loop does), at once on the
// fetcher's thread, or never (the callback is kept, to be called late).
class ScriptedLookup {
 public:
  struct Answer {
    std::vector<std::string> addresses;
    bool stopped = false;
    bool never = false;
    bool atOnce = false;
  };
  explicit ScriptedLookup(std::map<std::string, Answer> answers)
      : state_(std::make_shared<State>()) {
    state_->answers = std::move(answers);
  }
  ~ScriptedLookup() {
    for (auto& thread : state_->threads) thread.join();
  }

  WebNameLookup Function() {
    return [state = state_](const std::string& name, steady_clock::time_point deadline,
                            std::function<void(WebNameLookupResult)> found) {
      std::lock_guard lock(state->mutex);
      state->asked.push_back(name);
      state->deadlines.push_back(deadline);
      const auto answer = state->answers.find(name);
      if (answer == state->answers.end() || answer->second.never) {
        state->held.push_back(std::move(found));
        return;
      }
      WebNameLookupResult result{answer->second.addresses, answer->second.stopped};
      if (answer->second.atOnce)
        found(std::move(result));
      else
        state->threads.emplace_back([found = std::move(found), result] { found(result); });
    };
  }
  std::vector<std::string> Asked() const {
    std::lock_guard lock(state_->mutex);
    return state_->asked;
  }
  std::vector<steady_clock::time_point> Deadlines() const {
    std::lock_guard lock(state_->mutex);
    return state_->deadlines;
  }
  // Reports "not found" for every lookup that never answered.
  void ReportHeldLookups() {
    std::vector<std::function<void(WebNameLookupResult)>> held;
    {
      std::lock_guard lock(state_->mutex);
      held.swap(state_->held);
    }
    for (auto& found : held) found(WebNameLookupResult{{"127.0.0.1"}, false});
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::map<std::string, Answer> answers;
    std::vector<std::string> asked;
    std::vector<steady_clock::time_point> deadlines;
    std::vector<std::function<void(WebNameLookupResult)>> held;
    std::vector<std::thread> threads;
  };
  std::shared_ptr<State> state_;
};

WebFetch NamedPage(const std::string& url, ScriptedLookup& lookup, int timeOutSeconds = 60) {
  return {url, "", "", "", "", timeOutSeconds, lookup.Function()};
}

// The names the fetch's lookups are asked for, with their ports, as
// libcurl would resolve them: the URL's host, or the proxy's when there is
// one, and through a SOCKS proxy that leaves the site's name to the client
// the site's after it; none for an address, a URL that is no web page's or
// a proxy libcurl refuses before any lookup.
TEST(WebFetcher, TheNamesToLookUpAreThoseLibcurlResolves) {
  using Names = std::vector<std::pair<std::string, int>>;
  struct Case {
    WebFetch request;
    Names expected;
  };
  const auto direct = [](const std::string& url) { return WebFetch{url, "", "", "", "", 5, nullptr}; };
  const auto proxied = [](const std::string& host, const std::string& port,
                          const std::string& url = "https://site.test/") {
    return WebFetch{url, host, port, "", "", 5, nullptr};
  };
  const std::pair<std::string, int> site{"site.test", 443};
  const Case cases[] = {
      {direct("http://site.test/page"), {{"site.test", 80}}},
      {direct("https://site.test/"), {site}},
      {direct("site.test:8080/page"), {{"site.test", 8080}}},
      {direct("http://xn--bcher-kva.test/"), {{"xn--bcher-kva.test", 80}}},
      {direct("http://127.0.0.1:8080/"), {}},
      {direct("http://[::1]/"), {}},
      {direct("ftp://site.test/"), {}},
      {direct("http://"), {}},
      // HTTP proxies: the proxy alone resolves the site.
      {proxied("proxy.test", "3128"), {{"proxy.test", 3128}}},
      {proxied("proxy.test", ""), {{"proxy.test", 80}}},
      {proxied("http://proxy.test:9000", "3128"), {{"proxy.test", 9000}}},
      {proxied("HTTPS://proxy.test", "3129"), {{"proxy.test", 3129}}},
      {proxied("127.0.0.1", "3128"), {}},
      {proxied("proxy.test", "abc"), {}},
      // SOCKS proxies that take the site's name.
      {proxied("socks5h://proxy.test:1080", ""), {{"proxy.test", 1080}}},
      {proxied("socks4a://proxy.test", "1080"), {{"proxy.test", 1080}}},
      // SOCKS proxies that take only an address: libcurl resolves the site.
      {proxied("socks5://proxy.test:1080", ""), {{"proxy.test", 1080}, site}},
      {proxied("SOCKS5://proxy.test", "1080"), {{"proxy.test", 1080}, site}},
      {proxied("Socks4://proxy.test:1080", ""), {{"proxy.test", 1080}, site}},
      {proxied("socks://proxy.test:1080", ""), {{"proxy.test", 1080}, site}},
      {proxied("socks5://127.0.0.1:1080", ""), {site}},
      {proxied("socks5://[::1]:1080", ""), {site}},
      {proxied("socks5://proxy.test:1080", "", "http://127.0.0.1:8080/"), {{"proxy.test", 1080}}},
      {proxied("socks5://proxy.test:1080", "", "http://site.test:8080/"), {{"proxy.test", 1080}, {"site.test", 8080}}},
      // Refused before any lookup: a scheme libcurl takes for no proxy (also
      // the one it guesses from "ftp."), or a URL that is no web page's.
      {proxied("gopher://proxy.test:1080", ""), {}},
      {proxied("ftp.proxy.test", "3128"), {}},
      {proxied("socks5://proxy.test:1080", "", "ftp://site.test/"), {}},
  };
  for (const Case& c : cases) {
    Names names;
    for (const WebHostName& host : WebFetchNamesToLookUp(c.request)) names.emplace_back(host.name, host.port);
    EXPECT_EQ(names, c.expected) << c.request.url << " via " << c.request.proxyHost;
  }
}

// Fetches of names go by the addresses their lookup found, whichever thread
// it reports on: the page passes and its Host header still names the site;
// an IPv6 address that refuses gives way to the IPv4 one; a name that does
// not resolve fails, one whose lookup was stopped is no verdict; an address
// needs no lookup, and through a proxy only the proxy's name is looked up.
TEST(WebFetcher, NamesGoByTheAddressesTheirLookupFound) {
  ScriptedServer server;
  HttpProxyServer proxy("watch", "pa:ss");
  const std::string port = std::to_string(server.Port());
  ScriptedLookup lookup({
      {"site.test", {{"127.0.0.1"}}},
      {"at-once.test", {{"127.0.0.1"}, false, false, true}},
      {"both.test", {{"::1", "127.0.0.1", "127.0.0.1"}}},
      {"nowhere.test", {{}}},
      {"stopped.test", {{}, true}},
      {"proxy.test", {{"127.0.0.1"}}},
  });
  struct Case {
    WebFetch request;
    WebFetchVerdict expected;
  };
  const Case cases[] = {
      {NamedPage("http://site.test:" + port + "/site", lookup), WebFetchVerdict::Passed},
      {NamedPage("http://at-once.test:" + port + "/at-once", lookup), WebFetchVerdict::Passed},
      {NamedPage("http://both.test:" + port + "/both", lookup), WebFetchVerdict::Passed},
      {NamedPage("http://nowhere.test:" + port + "/", lookup), WebFetchVerdict::Failed},
      {NamedPage("http://stopped.test:" + port + "/", lookup), WebFetchVerdict::Stopped},
      {NamedPage(server.Url("/address"), lookup), WebFetchVerdict::Passed},
      {{"http://www.example.invalid/", "proxy.test", std::to_string(proxy.Port()), "watch", "pa:ss", 60,
        lookup.Function()},
       WebFetchVerdict::Passed},
  };
  constexpr int kCases = static_cast<int>(std::size(cases));
  Outcomes outcomes(kCases);
  WebFetcher fetcher;
  for (int c = 0; c < kCases; ++c) fetcher.Fetch(cases[c].request, outcomes.For(c));
  ASSERT_TRUE(outcomes.WaitForAll(seconds(30)));
  outcomes.ExpectEachCalledOnce();
  for (int c = 0; c < kCases; ++c) EXPECT_EQ(outcomes.Verdict(c), cases[c].expected) << cases[c].request.url;

  std::vector<std::string> asked = lookup.Asked();
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"at-once.test", "both.test", "nowhere.test", "proxy.test",
                                             "site.test", "stopped.test"}));
  std::map<std::string, std::string> hosts;
  for (const HttpRequest& request : server.Requests()) hosts[request.target] = request.Header("Host");
  EXPECT_EQ(hosts["/site"], "site.test:" + port);
  EXPECT_EQ(hosts["/at-once"], "at-once.test:" + port);
  EXPECT_EQ(hosts["/both"], "both.test:" + port);
  EXPECT_EQ(hosts["/address"], "127.0.0.1:" + port);
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests()[0].target, "http://www.example.invalid/");
}

// Each fetch, with no fetch before it, looks up every name libcurl needs
// for its kind of proxy, one after the other, and libcurl looks up none:
// through "socks5://" and "socks4://" the site's name as well, so the relay
// is asked for the address found, and the page still gets the site's name
// in its Host header; "socks5h://", "socks4a://" and an HTTP proxy get the
// site's name. A name that does not resolve fails the fetch before anything
// connects; a lookup that was stopped is no verdict.
TEST(WebFetcher, ThroughEachKindOfProxyTheFetchLooksUpEveryNameLibcurlNeeds) {
  ScriptedServer server;
  SocksRelay relay;
  HttpProxyServer httpProxy("", "");
  const std::string port = std::to_string(server.Port());
  const std::string socks = std::to_string(relay.Port());
  const std::string site = "http://site.test:" + port + "/";
  const std::vector<std::string> both{"proxy.test", "site.test"};
  const std::vector<std::string> proxyOnly{"proxy.test"};
  const std::vector<std::string> toAddress{"127.0.0.1:" + port};
  const std::vector<std::string> toName{"site.test:" + port};
  struct Case {
    std::string url, proxyHost, proxyPort;
    WebFetchVerdict expected;
    std::vector<std::string> asked;     // the names looked up, in order
    std::vector<std::string> connects;  // what the SOCKS relay was asked for
    std::string hostHeader;             // "": the page is not reached
    const char* why;
  };
  const Case cases[] = {
      {site, "socks5://127.0.0.1:" + socks, "", WebFetchVerdict::Passed, {"site.test"}, toAddress,
       "site.test:" + port, "socks5, the proxy by address"},
      {site, "socks5://proxy.test:" + socks, "", WebFetchVerdict::Passed, both, toAddress, "site.test:" + port,
       "socks5, the proxy by name"},
      {site, "SOCKS5://proxy.test", socks, WebFetchVerdict::Passed, both, toAddress, "site.test:" + port,
       "the scheme in capitals, the port in its own field"},
      {site, "socks4://proxy.test:" + socks, "", WebFetchVerdict::Passed, both, toAddress, "site.test:" + port,
       "socks4"},
      {site, "socks5h://proxy.test:" + socks, "", WebFetchVerdict::Passed, proxyOnly, toName, "site.test:" + port,
       "socks5h: the proxy resolves the site"},
      {site, "socks4a://proxy.test:" + socks, "", WebFetchVerdict::Passed, proxyOnly, toName, "site.test:" + port,
       "socks4a: the proxy resolves the site"},
      {site, "proxy.test", std::to_string(httpProxy.Port()), WebFetchVerdict::Passed, proxyOnly, {}, "",
       "an HTTP proxy"},
      {"http://[::1]:" + port + "/", "socks5://proxy.test:" + socks, "", WebFetchVerdict::Passed, proxyOnly,
       {"::1:" + port}, "[::1]:" + port, "an IPv6 site, which libcurl reads itself"},
      {"http://nowhere.test:" + port + "/", "socks5://proxy.test:" + socks, "", WebFetchVerdict::Failed,
       {"proxy.test", "nowhere.test"}, {}, "", "the site's name does not resolve"},
      {site, "socks5://nowhere.test:" + socks, "", WebFetchVerdict::Failed, {"nowhere.test"}, {}, "",
       "the proxy's name does not resolve"},
      {"http://stopped.test:" + port + "/", "socks5://proxy.test:" + socks, "", WebFetchVerdict::Stopped,
       {"proxy.test", "stopped.test"}, {}, "", "the site's lookup was stopped"},
  };
  for (const Case& c : cases) {
    ScriptedLookup lookup({
        {"site.test", {{"127.0.0.1"}}},
        {"proxy.test", {{"127.0.0.1"}}},
        {"nowhere.test", {{}}},
        {"stopped.test", {{}, true}},
    });
    const std::size_t connectsBefore = relay.Connects().size();
    const int connectionsBefore = relay.Connections() + httpProxy.Connections();
    const std::size_t pagesBefore = server.Requests().size();
    Outcomes outcomes(1);
    WebFetcher fetcher;
    fetcher.Fetch({c.url, c.proxyHost, c.proxyPort, "", "", 30, lookup.Function()}, outcomes.For(0));
    ASSERT_TRUE(outcomes.WaitForAll(seconds(60))) << c.why;
    EXPECT_EQ(outcomes.Verdict(0), c.expected) << c.why;
    EXPECT_EQ(lookup.Asked(), c.asked) << c.why;
    const std::vector<std::string> connects = relay.Connects();
    EXPECT_EQ(std::vector<std::string>(connects.begin() + static_cast<std::ptrdiff_t>(connectsBefore), connects.end()),
              c.connects)
        << c.why;
    if (c.expected != WebFetchVerdict::Passed) {
      EXPECT_EQ(relay.Connections() + httpProxy.Connections(), connectionsBefore) << c.why;
    }
    const std::vector<HttpRequest> pages = server.Requests();
    if (c.hostHeader.empty()) {
      EXPECT_EQ(pages.size(), pagesBefore) << c.why;
    } else {
      EXPECT_EQ(pages.size(), pagesBefore + 1) << c.why;
      if (pages.size() > pagesBefore) {
        EXPECT_EQ(pages.back().Header("Host"), c.hostHeader) << c.why;
      }
    }
  }
}

// A fetch through a SOCKS 5 proxy goes by its own lookup of the site's name
// alone. Another fetch of the same name and port, whose lookup found
// another address where nothing listens, starts and fails while the proxy
// holds its first answer; the relay is then still asked for the address
// this fetch's lookup found.
TEST(WebFetcher, AFetchThroughASocksProxyGoesByItsOwnLookupAlone) {
  ScriptedServer server;
  SocksRelay relay(SocksScript{SocksScript::Mode::Relay, milliseconds(1000)});
  const std::string url = "http://twin.test:" + std::to_string(server.Port()) + "/";
  ScriptedLookup own({{"twin.test", {{"127.0.0.1"}}}});
  ScriptedLookup other({{"twin.test", {{"127.0.0.3"}}}});
  Outcomes outcomes(2);
  WebFetcher fetcher;
  fetcher.Fetch({url, "socks5://127.0.0.1:" + std::to_string(relay.Port()), "", "", "", 30, own.Function()},
                outcomes.For(0));
  const auto deadline = steady_clock::now() + seconds(30);
  while (relay.Connections() < 1 && steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(10));
  ASSERT_EQ(relay.Connections(), 1);
  fetcher.Fetch(NamedPage(url, other, 30), outcomes.For(1));

  ASSERT_TRUE(outcomes.WaitForAll(seconds(60)));
  EXPECT_EQ(outcomes.Verdict(1), WebFetchVerdict::Failed);
  EXPECT_LT(outcomes.Ended(1), outcomes.Ended(0)) << "the other fetch ended while the proxy held its answer";
  EXPECT_EQ(outcomes.Verdict(0), WebFetchVerdict::Passed);
  EXPECT_EQ(relay.Connects(), std::vector<std::string>{"127.0.0.1:" + std::to_string(server.Port())});
}

// A lookup that never reports holds its own fetch's place and nothing else:
// with room for two fetches at once, five pages on an address pass meanwhile
// on the other, and the lost lookup fails its fetch at the fetch's time-out,
// which is also the deadline its lookup was given. A report that comes after
// the fetcher is gone finds nothing to touch.
TEST(WebFetcher, ALookupThatNeverReportsHoldsOnlyItsOwnFetchUntilItsTimeOut) {
  ScriptedServer server;
  auto lookup = std::make_unique<ScriptedLookup>(std::map<std::string, ScriptedLookup::Answer>{});
  constexpr int kTimeOut = 2;
  constexpr int kPages = 5;
  Outcomes outcomes(1 + kPages);
  {
    WebFetcher fetcher;
    fetcher.SetMostInFlight(2);
    const auto start = steady_clock::now();
    fetcher.Fetch(NamedPage("http://lost.test/", *lookup, kTimeOut), outcomes.For(0));
    for (int i = 1; i <= kPages; ++i) fetcher.Fetch(Page(server.Url("/?" + std::to_string(i))), outcomes.For(i));
    ASSERT_TRUE(outcomes.WaitForAll(seconds(60)));
    EXPECT_EQ(outcomes.Verdict(0), WebFetchVerdict::Failed);
    EXPECT_GE(outcomes.Ended(0) - start, milliseconds(kTimeOut * 1000 - 100));
    for (int i = 1; i <= kPages; ++i) {
      EXPECT_EQ(outcomes.Verdict(i), WebFetchVerdict::Passed) << "page " << i;
      EXPECT_LT(outcomes.Ended(i), outcomes.Ended(0)) << "page " << i << " waited for the lookup";
    }
    ASSERT_EQ(lookup->Deadlines().size(), 1u);
    EXPECT_LE(lookup->Deadlines()[0] - start, seconds(kTimeOut) + milliseconds(500));
    EXPECT_GE(lookup->Deadlines()[0] - start, seconds(kTimeOut));
  }
  lookup->ReportHeldLookups();
  outcomes.ExpectEachCalledOnce();
}

// The stop ends a fetch whose lookup has not reported as stopped, at once,
// also one through a SOCKS 5 proxy whose site's lookup follows the proxy's,
// and a report that comes after the stop changes nothing.
TEST(WebFetcher, TheStopEndsFetchesWhoseLookupHasNotReported) {
  ScriptedLookup lookup({{"proxy.test", {{"127.0.0.1"}}}});
  constexpr int kCount = 4;
  Outcomes outcomes(kCount);
  WebFetcher fetcher;
  for (int i = 0; i < kCount - 1; ++i)
    fetcher.Fetch(NamedPage("http://lost" + std::to_string(i) + ".test/", lookup, 600), outcomes.For(i));
  fetcher.Fetch({"http://lost-site.test/", "socks5://proxy.test:1080", "", "", "", 600, lookup.Function()},
                outcomes.For(kCount - 1));
  // Each fetch's lookup, and the SOCKS fetch's second one.
  const std::size_t asked = kCount + 1;
  const auto deadline = steady_clock::now() + seconds(30);
  while (lookup.Asked().size() < asked && steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(10));
  ASSERT_EQ(lookup.Asked().size(), asked);
  EXPECT_EQ(lookup.Asked().back(), "lost-site.test");
  fetcher.Stop();
  ASSERT_TRUE(outcomes.WaitForAll(seconds(0))) << "every fetch has ended when Stop returns";
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(outcomes.Verdict(i), WebFetchVerdict::Stopped) << "fetch " << i;
  lookup.ReportHeldLookups();
  outcomes.ExpectEachCalledOnce();
  EXPECT_EQ(fetcher.Pending(), 0);
}

TEST(WebFetcher, TwoHundredFetchesAtOnceAllPass) {
  HttpServer server;
  constexpr int kCount = 200;
  Outcomes outcomes(kCount);
  WebFetcher fetcher;
  for (int i = 0; i < kCount; ++i)
    fetcher.Fetch(Page(server.Url("/page?" + std::to_string(i))), outcomes.For(i));

  ASSERT_TRUE(outcomes.WaitForAll(seconds(60)));
  outcomes.ExpectEachCalledOnce();
  for (int i = 0; i < kCount; ++i) EXPECT_TRUE(outcomes.Passed(i)) << "fetch " << i;
  EXPECT_EQ(server.Requests().size(), static_cast<std::size_t>(kCount));
  EXPECT_EQ(fetcher.Pending(), 0);
  const auto threads = outcomes.Threads();
  EXPECT_EQ(threads.size(), 1u) << "every result comes from the fetcher's one thread";
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(WebFetcher, EachFetchOfAMixGetsItsOwnVerdictAndTheSilentOnesEndAtTheirTimeOut) {
  ScriptedServer server;
  HttpProxyServer proxy("watch", "pa:ss");
  const std::string proxyPort = std::to_string(proxy.Port());
  const std::string refused = "http://" + HttpServer().Address() + "/";
  constexpr int kSilentTimeOut = 3;
  struct Case {
    WebFetch request;
    bool expected;
    const char* why;
  };
  const Case cases[] = {
      {Page(server.Url("/")), true, "answers 200"},
      {Page(server.Url("/missing")), false, "404"},
      {Page(server.Url("/moved")), false, "a redirect is not followed"},
      {Page(server.Url("/partial")), true, "the body breaks off after the status"},
      {Page(server.Url("/silent"), kSilentTimeOut), false, "never answers"},
      {Page(refused), false, "refused"},
      {{"http://www.example.invalid/", "127.0.0.1", proxyPort, "watch", "pa:ss", 60, nullptr}, true, "proxy with credentials"},
      {{"http://www.example.invalid/", "127.0.0.1", proxyPort, "watch", "wrong", 60, nullptr}, false, "proxy answers 407"},
      {{"http://www.example.invalid/", "127.0.0.1", "abc", "", "", 60, nullptr}, false, "proxy port is no number"},
      {Page(""), false, "empty URL"},
      {Page(server.Url("/"), 0), false, "time-out of 0"},
      {Page(server.Url("/\r\nX-Injected: 1")), false, "line break"},
      {Page("ftp://" + server.Address() + "/"), false, "another protocol"},
  };
  constexpr int kRounds = 8;
  constexpr int kCases = static_cast<int>(std::size(cases));
  Outcomes outcomes(kRounds * kCases);
  WebFetcher fetcher;
  const auto start = steady_clock::now();
  for (int round = 0; round < kRounds; ++round)
    for (int c = 0; c < kCases; ++c) fetcher.Fetch(cases[c].request, outcomes.For(round * kCases + c));

  // One after the other, the silent fetches alone would take 24 s.
  ASSERT_TRUE(outcomes.WaitForAll(seconds(20)));
  outcomes.ExpectEachCalledOnce();
  auto firstSilentEnd = steady_clock::time_point::max();
  auto lastAnswerEnd = start;
  for (int round = 0; round < kRounds; ++round) {
    for (int c = 0; c < kCases; ++c) {
      const int index = round * kCases + c;
      EXPECT_EQ(outcomes.Passed(index), cases[c].expected) << cases[c].why << ", round " << round;
      if (cases[c].request.timeOutSeconds == kSilentTimeOut) {
        EXPECT_GE(outcomes.Ended(index) - start, milliseconds(kSilentTimeOut * 1000 - 100)) << "round " << round;
        firstSilentEnd = std::min(firstSilentEnd, outcomes.Ended(index));
      } else if (cases[c].expected) {
        lastAnswerEnd = std::max(lastAnswerEnd, outcomes.Ended(index));
      }
    }
  }
  EXPECT_LT(lastAnswerEnd, firstSilentEnd) << "an answer never waits for a silent server";
  EXPECT_EQ(fetcher.Pending(), 0);
  for (const auto& request : server.Requests()) EXPECT_EQ(request.Header("X-Injected"), "");
}

TEST(WebFetcher, FetchesBeyondTheLimitWaitAndAllComplete) {
  ScriptedServer server(milliseconds(50));
  constexpr int kCount = 40;
  Outcomes outcomes(kCount);
  WebFetcher fetcher;
  fetcher.SetMostInFlight(3);
  for (int i = 0; i < kCount; ++i) fetcher.Fetch(Page(server.Url("/")), outcomes.For(i));
  EXPECT_GT(fetcher.Pending(), 3);

  ASSERT_TRUE(outcomes.WaitForAll(seconds(60)));
  outcomes.ExpectEachCalledOnce();
  for (int i = 0; i < kCount; ++i) EXPECT_TRUE(outcomes.Passed(i)) << "fetch " << i;
  EXPECT_LE(server.MostAtOnce(), 3);
  EXPECT_EQ(fetcher.Pending(), 0);
}

TEST(WebFetcher, WaitingFetchesStartInOrderAndTheirTimeOutStartsThen) {
  ScriptedServer server;
  constexpr int kCount = 6;
  Outcomes outcomes(kCount);
  WebFetcher fetcher;
  fetcher.SetMostInFlight(1);
  // The first holds the only place for two seconds; the others, with one
  // second each, would all run out in the queue if it counted.
  fetcher.Fetch(Page(server.Url("/silent?0"), 2), outcomes.For(0));
  for (int i = 1; i < kCount; ++i) fetcher.Fetch(Page(server.Url("/?" + std::to_string(i)), 1), outcomes.For(i));

  ASSERT_TRUE(outcomes.WaitForAll(seconds(60)));
  outcomes.ExpectEachCalledOnce();
  EXPECT_FALSE(outcomes.Passed(0));
  for (int i = 1; i < kCount; ++i) EXPECT_TRUE(outcomes.Passed(i)) << "fetch " << i;
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), static_cast<std::size_t>(kCount));
  EXPECT_EQ(requests[0].target, "/silent?0");
  for (int i = 1; i < kCount; ++i) EXPECT_EQ(requests[i].target, "/?" + std::to_string(i));
}

TEST(WebFetcher, ReusesAConnectionButNotOneThatTimedOut) {
  KeepAliveServer server;
  const std::string url = "http://" + server.Address();
  WebFetcher fetcher;
  const auto fetch = [&](const std::string& path, int timeOutSeconds) {
    Outcomes outcomes(1);
    fetcher.Fetch(Page(url + path, timeOutSeconds), outcomes.For(0));
    EXPECT_TRUE(outcomes.WaitForAll(seconds(60))) << path;
    return outcomes.Passed(0);
  };
  EXPECT_TRUE(fetch("/a", 30));
  EXPECT_TRUE(fetch("/b", 30));
  EXPECT_TRUE(fetch("/c", 30));
  EXPECT_EQ(server.Connections(), 1) << "one connection served one fetch after the other";

  EXPECT_FALSE(fetch("/silent", 1));
  EXPECT_TRUE(fetch("/d", 30)) << "the timed-out connection is not handed on";
  EXPECT_EQ(server.Connections(), 2);
}

TEST(WebFetcher, DestroyingTheFetcherEndsEveryFetchOnce) {
  ScriptedServer server;
  constexpr int kCount = 5;
  Outcomes outcomes(kCount);
  {
    WebFetcher fetcher;
    fetcher.SetMostInFlight(2);
    for (int i = 0; i < kCount; ++i) fetcher.Fetch(Page(server.Url("/silent"), 600), outcomes.For(i));
    const auto deadline = steady_clock::now() + seconds(30);
    while (server.Requests().size() < 2 && steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(10));
    ASSERT_EQ(server.Requests().size(), 2u);
  }
  ASSERT_TRUE(outcomes.WaitForAll(seconds(0)));
  outcomes.ExpectEachCalledOnce();
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(outcomes.Verdict(i), WebFetchVerdict::Stopped) << "fetch " << i;
}

// Two transfers to a server that never answers, four waiting behind them,
// all with ten minutes' time-out: the stop ends all six before it returns,
// as stopped, and no waiting one ever connects. Stops from several threads
// at once, and a fetch after them, end at once too.
TEST(WebFetcher, StopEndsEveryFetchAtOnceAndStartsNothingAfterIt) {
  ScriptedServer server;
  constexpr int kCount = 6;
  Outcomes outcomes(kCount + 1);
  WebFetcher fetcher;
  fetcher.SetMostInFlight(2);
  for (int i = 0; i < kCount; ++i) fetcher.Fetch(Page(server.Url("/silent?" + std::to_string(i)), 600), outcomes.For(i));
  const auto deadline = steady_clock::now() + seconds(30);
  while (server.Requests().size() < 2 && steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(10));
  ASSERT_EQ(server.Requests().size(), 2u);

  std::vector<std::thread> stoppers;
  for (int i = 0; i < 3; ++i) stoppers.emplace_back([&] { fetcher.Stop(); });
  fetcher.Stop();
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(outcomes.Verdict(i), WebFetchVerdict::Stopped) << "fetch " << i;
  EXPECT_EQ(fetcher.Pending(), 0);
  for (auto& stopper : stoppers) stopper.join();

  fetcher.Fetch(Page(server.Url("/")), outcomes.For(kCount));
  ASSERT_TRUE(outcomes.WaitForAll(seconds(0))) << "every fetch has ended when Stop returns";
  EXPECT_EQ(outcomes.Verdict(kCount), WebFetchVerdict::Stopped);
  EXPECT_EQ(outcomes.Threads().count(std::this_thread::get_id()), 1u) << "the late fetch ended on the caller's thread";
  outcomes.ExpectEachCalledOnce();
  // Room for a connection that a waiting fetch would open by mistake.
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(server.Connections(), 2);
}

// A `done` that stops its own fetcher (on the fetcher's thread) does not
// wait for itself; the fetches still under way end as stopped.
TEST(WebFetcher, StopCalledFromADoneEndsTheRest) {
  ScriptedServer server;
  constexpr int kCount = 3;
  Outcomes outcomes(kCount);
  WebFetcher fetcher;
  for (int i = 1; i < kCount; ++i) fetcher.Fetch(Page(server.Url("/silent?" + std::to_string(i)), 600), outcomes.For(i));
  const auto deadline = steady_clock::now() + seconds(30);
  while (server.Requests().size() < kCount - 1 && steady_clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(10));
  ASSERT_EQ(server.Requests().size(), static_cast<std::size_t>(kCount - 1));
  auto record = outcomes.For(0);
  fetcher.Fetch(Page(server.Url("/")), [&fetcher, record](WebFetchVerdict verdict) {
    fetcher.Stop();
    record(verdict);
  });

  ASSERT_TRUE(outcomes.WaitForAll(seconds(60)));
  outcomes.ExpectEachCalledOnce();
  EXPECT_EQ(outcomes.Verdict(0), WebFetchVerdict::Passed);
  for (int i = 1; i < kCount; ++i) EXPECT_EQ(outcomes.Verdict(i), WebFetchVerdict::Stopped) << "fetch " << i;
}

}  // namespace
}  // namespace korvane
