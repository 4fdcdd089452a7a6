// Web-site monitors in a whole engine: the engine's own fetcher, sized by
// its budget and ended by its stop.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine_fixture.h"
#include "korvane/engine/engine.h"
#include "korvane/engine/host_probes.h"
#include "korvane/platform/process.h"
#include "resolver_files.h"
#include "servers/dns_server.h"
#include "servers/http_server.h"
#include "servers/silent_dns_server.h"
#include "servers/socks_relay.h"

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
  // An engine whose lookups ask the name server at `port` of 127.0.0.1
  // alone, never the system's.
  std::unique_ptr<Engine> StartAskingNameServer(std::uint16_t port) {
    auto engine = StartWithWebFetches(16);
    const bool pointed =
        SetLoopResolverFiles(*engine->State().loop, WriteResolverFiles(resolverFolder_.Path(), {"127.0.0.1"}, port));
    EXPECT_TRUE(pointed);
    if (!pointed) return nullptr;
    return engine;
  }
  static std::string Site(int index, const std::string& keys) {
    return Section(index, "WEBSITE", keys);
  }
  // The engine's whole stop (its program group is its own: the tests after
  // it start programs as ever).
  static int ShutDown(Engine& engine, std::ostream& errors) { return engine.Shutdown(errors); }

  TempDir resolverFolder_;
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

// The names of a site and of a proxy are looked up by the engine's name
// server: both pages pass, and the site's Host header still names the site.
// A name the server knows no address for fails the check at once, as a page
// that cannot be reached.
TEST_F(WebSiteEngineTest, NamesOfSitesAndProxiesAreLookedUpOnTheEnginesLoop) {
  DnsServer names(DnsScript{DnsScript::Mode::Answer, "", {"127.0.0.1"}});
  HttpServer site;
  HttpProxyServer proxy("", "");
  const std::string port = std::to_string(site.Port());
  WriteFileBytes(MonitorFile(), Site(0, "URL=http://site.korvane.test:" + port + "/page\r\nTimeOut=30\r\n") +
                                    Site(1, "URL=http://www.korvane.test/\r\nProxyHost=proxy.korvane.test\r\n"
                                            "ProxyPort=" + std::to_string(proxy.Port()) + "\r\nTimeOut=30\r\n"));
  auto engine = StartAskingNameServer(names.Port());
  ASSERT_TRUE(engine);
  Pass(*engine);
  EXPECT_EQ(Read("0", "Status"), "OK");
  EXPECT_EQ(Read("1", "Status"), "OK");
  ASSERT_EQ(site.Requests().size(), 1u);
  EXPECT_EQ(site.Requests()[0].Header("Host"), "site.korvane.test:" + port);
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests()[0].target, "http://www.korvane.test/");
  EXPECT_FALSE(names.QueryFlags().empty());

  DnsServer nothing(DnsScript{DnsScript::Mode::Answer, "", {}});
  WriteFileBytes(MonitorFile(), Site(0, "URL=http://site.korvane.test:" + port + "/page\r\nTimeOut=30\r\n"));
  auto unknown = StartAskingNameServer(nothing.Port());
  ASSERT_TRUE(unknown);
  const auto start = steady_clock::now();
  Pass(*unknown);
  EXPECT_LT(steady_clock::now() - start, seconds(20)) << "the check waited for its time-out";
  EXPECT_EQ(Read("0", "Status"), "Offline");
  EXPECT_EQ(site.Requests().size(), 1u);
}

// Behind a SOCKS proxy that takes only addresses the engine looks up the
// site's name on its loop as well: a site behind "socks5://" (the proxy by
// name) and one behind "socks4://" (the proxy by address) read OK, with no
// other monitor of their names, and the relay is asked for the address the
// engine's name server gave.
TEST_F(WebSiteEngineTest, SitesBehindASocksProxyAreLookedUpOnTheEnginesLoop) {
  DnsServer names(DnsScript{DnsScript::Mode::Answer, "", {"127.0.0.1"}});
  HttpServer site;
  SocksRelay relay;
  const std::string port = std::to_string(site.Port());
  const std::string socks = std::to_string(relay.Port());
  WriteFileBytes(MonitorFile(), Site(0, "URL=http://one.korvane.test:" + port + "/page\r\nProxyHost=socks5://"
                                        "proxy.korvane.test\r\nProxyPort=" + socks + "\r\nTimeOut=30\r\n") +
                                    Site(1, "URL=http://two.korvane.test:" + port + "/page\r\nProxyHost=socks4://"
                                            "127.0.0.1:" + socks + "\r\nTimeOut=30\r\n"));
  auto engine = StartAskingNameServer(names.Port());
  ASSERT_TRUE(engine);
  Pass(*engine);
  EXPECT_EQ(Read("0", "Status"), "OK");
  EXPECT_EQ(Read("1", "Status"), "OK");
  EXPECT_EQ(relay.Connects(), std::vector<std::string>(2, "127.0.0.1:" + port));
  std::vector<std::string> hosts;
  for (const HttpRequest& request : site.Requests()) hosts.push_back(request.Header("Host"));
  std::sort(hosts.begin(), hosts.end());
  EXPECT_EQ(hosts, (std::vector<std::string>{"one.korvane.test:" + port, "two.korvane.test:" + port}));
}

// A site whose name server never answers fails at its time-out, and the
// page on 127.0.0.1 beside it is fetched pass after pass meanwhile.
TEST_F(WebSiteEngineTest, ANameThatIsNeverAnsweredStallsNoOtherPage) {
  SilentDnsServer names;
  HttpServer page;
  WriteFileBytes(MonitorFile(), Site(0, "URL=http://silent.korvane.test/\r\nTimeOut=2\r\n") +
                                    Site(1, "URL=" + page.Url("/") + "\r\nTimeOut=30\r\n"));
  auto engine = StartAskingNameServer(names.Port());
  ASSERT_TRUE(engine);
  const auto limit = steady_clock::now() + seconds(60);
  std::size_t fetchedWhileLookingUp = 0;
  while (Read("0", "Status") != "Offline" && steady_clock::now() < limit) {
    engine->RunPass();  // a monitor whose check still runs is skipped
    std::this_thread::sleep_for(milliseconds(100));
    clock_.Advance(std::chrono::minutes(1));
    IniFile::ClearCache();
    if (names.Queries() > 0) fetchedWhileLookingUp = page.Requests().size();
  }
  EXPECT_EQ(Read("0", "Status"), "Offline");
  EXPECT_GT(names.Queries(), 0);
  EXPECT_GE(fetchedWhileLookingUp, 3u) << "the page waited for the lookup";
  std::ostringstream errors;
  EXPECT_EQ(ShutDown(*engine, errors), 0) << errors.str();
}

// The stop ends a lookup that is never answered at once, also the lookup
// of a site's name behind a SOCKS 5 proxy: the check gets no status, only
// the line that says why.
TEST_F(WebSiteEngineTest, TheStopEndsAHangingLookupAtOnce) {
  SocksRelay relay;
  const std::string throughSocks = "ProxyHost=socks5://127.0.0.1:" + std::to_string(relay.Port()) + "\r\n";
  for (const std::string& proxy : {std::string(), throughSocks}) {
    SilentDnsServer names;
    const std::string url = "http://silent.korvane.test/" + std::string(proxy.empty() ? "direct" : "socks");
    WriteFileBytes(MonitorFile(), Site(0, "URL=" + url + "\r\n" + proxy + "TimeOut=60\r\n"));
    auto engine = StartAskingNameServer(names.Port());
    ASSERT_TRUE(engine);
    engine->RunPass();
    ASSERT_TRUE(Eventually([&] { return names.Queries() > 0; })) << url;
    const auto stopBegan = steady_clock::now();
    std::ostringstream errors;
    EXPECT_EQ(ShutDown(*engine, errors), 0) << errors.str();
    EXPECT_LT(steady_clock::now() - stopBegan, milliseconds(2500)) << "Shutdown waited for the lookup of " << url;
    IniFile::ClearCache();
    EXPECT_EQ(Read("0", "Status"), "<missing>") << url;
    EXPECT_TRUE(DatabaseRows().empty()) << url;
    EXPECT_NE(LogText().find("Check of monitor 0 (WEBSITE) ended: the engine is stopping: the page " + url +
                             " was not fetched"),
              std::string::npos)
        << LogText();
  }
  EXPECT_EQ(relay.Connections(), 0);
}

}  // namespace
}  // namespace korvane::test
