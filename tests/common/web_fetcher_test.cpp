#include "korvane/common/web_fetcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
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
