// Web-site monitors in a whole engine: the engine's own fetcher, sized by
// its budget and ended by its stop.

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "engine_fixture.h"
#include "korvane/engine/engine.h"
#include "korvane/platform/process.h"
#include "servers/http_server.h"

namespace korvane::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

// Waits (real time, generously) until `condition` holds.
template <typename F>
bool Eventually(F condition) {
  const auto deadline = steady_clock::now() + seconds(60);
  while (!condition()) {
    if (steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

class WebSiteEngineTest : public EngineFixture {
 protected:
  static std::string WebSites(int count, const std::string& url, int timeOutSeconds) {
    std::string sections;
    for (int i = 0; i < count; ++i)
      sections += Section(i, "WEBSITE", "URL=" + url + "?" + std::to_string(i) + "\r\nTimeOut=" +
                                            std::to_string(timeOutSeconds) + "\r\n");
    return sections;
  }
  // An engine whose budget allows `webFetches` fetches at once.
  std::unique_ptr<Engine> StartWithWebFetches(std::size_t webFetches) {
    EngineOptions options;
    options.notifier = notifier_;
    options.reportDelay = milliseconds(0);
    CheckBudget budget = CheckBudgetFor(1024, 4);
    budget.webFetches = webFetches;
    options.budget = budget;
    auto engine = std::make_unique<Engine>(options);
    engine->Initialize();
    return engine;
  }
  // The engine's whole stop (its program group is its own: the tests after
  // it start programs as ever).
  static int ShutDown(Engine& engine, std::ostream& errors) { return engine.Shutdown(errors); }
};

// Twelve pages on a server that takes connections and never answers, one
// fetch at a time (the budget), so one is under way and the rest wait. The
// stop ends them all at once: Shutdown returns at once with 0, no page is
// fetched after the stop began, and the monitors cut off get no status, row
// or notice, only the line that says why.
TEST_F(WebSiteEngineTest, TheStopEndsEveryFetchAtOnceAndStartsNoWaitingOne) {
  HttpServer server(HttpReply::Silent());
  constexpr int kMonitors = 12;
  constexpr int kTimeOutSeconds = 4;
  WriteFileBytes(MonitorFile(), WebSites(kMonitors, server.Url("/page"), kTimeOutSeconds));
  auto engine = StartWithWebFetches(1);
  engine->RunPass();
  ASSERT_TRUE(Eventually([&] { return server.Connections() >= 1 && engine->ChecksStarted() == kMonitors; }));

  const int connectionsAtStop = server.Connections();
  const auto stopBegan = steady_clock::now();
  std::ostringstream errors;
  EXPECT_EQ(ShutDown(*engine, errors), 0) << errors.str();
  EXPECT_LT(steady_clock::now() - stopBegan, milliseconds(2500)) << "Shutdown waited for the fetches";
  EXPECT_EQ(connectionsAtStop, 1) << "one fetch at a time";
  // Past the time-out of the fetch under way: a waiting fetch that started
  // after it would have connected by now.
  std::this_thread::sleep_until(stopBegan + seconds(kTimeOutSeconds) + milliseconds(500));
  EXPECT_EQ(server.Connections(), connectionsAtStop) << "a fetch started after the stop began";

  IniFile::ClearCache();
  for (int i = 0; i < kMonitors; ++i) EXPECT_EQ(Read(std::to_string(i), "Status"), "<missing>") << "monitor " << i;
  EXPECT_TRUE(DatabaseRows().empty());
  EXPECT_TRUE(notifier_->Calls().empty());
  EXPECT_NE(LogText().find("Check of monitor 0 (WEBSITE) ended: the engine is stopping: the page " +
                           server.Url("/page") + "?0 was not fetched"),
            std::string::npos)
      << LogText();
}

// Each engine has its own fetcher: one engine's stop leaves the fetches of
// another alone.
TEST_F(WebSiteEngineTest, AnEnginesStopLeavesAnotherEnginesFetchesAlone) {
  HttpServer server;
  WriteFileBytes(MonitorFile(), WebSites(1, server.Url("/page"), 30));
  auto stopped = StartWithWebFetches(4);
  std::ostringstream errors;
  ASSERT_EQ(ShutDown(*stopped, errors), 0) << errors.str();

  auto running = StartWithWebFetches(4);
  Pass(*running);
  EXPECT_EQ(Read("0", "Status"), "OK");
  EXPECT_EQ(server.Requests().size(), 1u);
}

}  // namespace
}  // namespace korvane::test
