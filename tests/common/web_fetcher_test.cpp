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

// The name the fetch's lookup is asked for, and its port: the URL's host,
// or the proxy's when there is one; none for an address or a URL that is no
// web page's.
TEST(WebFetcher, TheNameToLookUpIsTheURLsHostOrTheProxys) {
  struct Case {
    WebFetch request;
    std::optional<std::pair<std::string, int>> expected;
  };
  const auto direct = [](const std::string& url) { return WebFetch{url, "", "", "", "", 5, nullptr}; };
  const auto proxied = [](const std::string& host, const std::string& port) {
    return WebFetch{"https://site.test/", host, port, "", "", 5, nullptr};
  };
  const Case cases[] = {
      {direct("http://site.test/page"), {{"site.test", 80}}},
      {direct("https://site.test/"), {{"site.test", 443}}},
      {direct("site.test:8080/page"), {{"site.test", 8080}}},
      {direct("http://xn--bcher-kva.test/"), {{"xn--bcher-kva.test", 80}}},
      {direct("http://127.0.0.1:8080/"), std::nullopt},
      {direct("http://[::1]/"), std::nullopt},
      {direct("ftp://site.test/"), std::nullopt},
      {direct("http://"), std::nullopt},
      {proxied("proxy.test", "3128"), {{"proxy.test", 3128}}},
      {proxied("proxy.test", ""), {{"proxy.test", 80}}},
      {proxied("http://proxy.test:9000", "3128"), {{"proxy.test", 9000}}},
      {proxied("127.0.0.1", "3128"), std::nullopt},
      {proxied("proxy.test", "abc"), std::nullopt},
  };
  for (const Case& c : cases) {
    const auto host = WebFetchNameToLookUp(c.request);
    const std::string what = c.request.url + " via " + c.request.proxyHost;
    ASSERT_EQ(host.has_value(), c.expected.has_value()) << what;
    if (!host) continue;
    EXPECT_EQ(host->name, c.expected->first) << what;
    EXPECT_EQ(host->port, c.expected->second) << what;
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
// and a report that comes after the stop changes nothing.
TEST(WebFetcher, TheStopEndsFetchesWhoseLookupHasNotReported) {
  ScriptedLookup lookup({});
  constexpr int kCount = 3;
  Outcomes outcomes(kCount);
  WebFetcher fetcher;
  for (int i = 0; i < kCount; ++i)
    fetcher.Fetch(NamedPage("http://lost" + std::to_string(i) + ".test/", lookup, 600), outcomes.For(i));
  const auto deadline = steady_clock::now() + seconds(30);
  while (lookup.Asked().size() < kCount && steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(10));
  ASSERT_EQ(lookup.Asked().size(), static_cast<std::size_t>(kCount));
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
