// The host check in the frame: statuses, counters, database rows, log lines
// and notices, and the proxy settings read from "Korvane.ini" at each test.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "engine_fixture.h"
#include "held_ldap_library.h"
#include "korvane/config/monitors.h"
#include "korvane/platform/process.h"
#include "servers/ldap_server.h"
#include "servers/line_server.h"
#include "servers/socks_relay.h"

namespace korvane::test {
namespace {

class HostCheckTest : public EngineFixture {
 protected:
  void WriteHostMonitor(const std::string& keys) {
    WriteFileBytes(MonitorFile(), Section(0, "HOST", "TimeOut=1\r\nNotifiyBackups=1\r\n" + keys));
  }
  void WriteProxy(const std::string& keys) {
    WriteFileBytes(install_.File("Korvane.ini"),
                   "[General]\r\nUseLog=1\r\nLogFileSize=1000\r\n[Proxy]\r\n" + keys);
  }
  void RunOnePass() {
    if (!engine_) engine_ = Start();
    Pass(*engine_);
  }
  static LineScript Pop3() {
    LineScript s;
    s.greeting = {"+OK ready"};
    s.rules = {{"USER", {"+OK"}}, {"PASS", {"+OK"}}};
    return s;
  }

  std::unique_ptr<Engine> engine_;
};

TEST_F(HostCheckTest, FailureThenRecovery) {
  auto server = std::make_unique<LineServer>(Pop3());
  const std::string port = std::to_string(server->Port());
  server.reset();  // the port is closed now
  WriteHostMonitor("HostType=Telnet\r\nHost=127.0.0.1\r\nPort=" + port + "\r\n");
  RunOnePass();
  EXPECT_EQ(Read("0", "Status"), "Offline");
  EXPECT_EQ(Read("0", "Alerts"), "1");
  EXPECT_EQ(Temp("Alerts"), "1");
  EXPECT_EQ(Temp("Tray"), "1");
  EXPECT_NE(LogText().find("The host 127.0.0.1 on port " + port + " does not answer"), std::string::npos)
      << LogText();
  EXPECT_EQ(notifier_->Kinds(), (std::vector<std::string>{"actions", "failure"}));
  EXPECT_EQ(notifier_->Calls()[1].className, "THostMon");
  EXPECT_EQ(DatabaseRows(), (std::vector<std::string>{"127.0.0.1|127.0.0.1 (" + port + ")|2|3"}));

  LineServer up(Pop3());
  WriteHostMonitor("HostType=Telnet\r\nHost=127.0.0.1\r\nPort=" + std::to_string(up.Port()) + "\r\nStatus=Offline\r\n");
  RunOnePass();
  EXPECT_EQ(Read("0", "Status"), "OK");
  EXPECT_EQ(notifier_->Kinds(), (std::vector<std::string>{"actions", "failure", "backok"}));
  EXPECT_EQ(DatabaseRows().back(), "127.0.0.1|127.0.0.1 (" + std::to_string(up.Port()) + ")|1|3");
}

// Runs only in a network of its own (see HostProbesOffline): the ping never
// leaves the machine.
TEST_F(HostCheckTest, OfflinePingLogLineHasNoPort) {
  if (std::getenv("KORVANE_PRIVATE_NETWORK") == nullptr) GTEST_SKIP() << "runs only in a private network namespace";
  WriteHostMonitor("HostType=Ping\r\nHost=192.0.2.254\r\nPort=\r\n");
  RunOnePass();
  EXPECT_EQ(Read("0", "Status"), "Offline");
  EXPECT_NE(LogText().find("The host 192.0.2.254 does not answer"), std::string::npos) << LogText();
}

// The tests run as root, so a raw ICMP socket is there; where it is not, the
// ping fails with a log line that says so, and the test is skipped.
TEST_F(HostCheckTest, APingOfAHostNamePasses) {
  WriteHostMonitor("HostType=Ping\r\nHost=localhost\r\nPort=\r\n");
  RunOnePass();
  if (LogText().find("no ICMP socket") != std::string::npos) GTEST_SKIP() << "no ICMP socket can be opened here";
  EXPECT_EQ(Read("0", "Status"), "OK") << LogText();
  EXPECT_EQ(DatabaseRows(), (std::vector<std::string>{"localhost|localhost ()|1|3"}));
}

TEST_F(HostCheckTest, UnknownTypeAndBadPortFailWithALogLine) {
  WriteHostMonitor("HostType=Gopher\r\nHost=127.0.0.1\r\nPort=70\r\n");
  RunOnePass();
  EXPECT_EQ(Read("0", "Status"), "Offline");
  EXPECT_NE(LogText().find("unknown host type \"Gopher\""), std::string::npos) << LogText();

  WriteHostMonitor("HostType=FTP\r\nHost=127.0.0.1\r\nPort=ftp\r\n");
  RunOnePass();
  EXPECT_EQ(Read("0", "Status"), "Offline");
  EXPECT_NE(LogText().find("the port \"ftp\" is not a number"), std::string::npos) << LogText();
  EXPECT_EQ(DatabaseRows().back(), "127.0.0.1|127.0.0.1 (ftp)|2|3");
}

TEST_F(HostCheckTest, SocksProxyIsReadForEveryTestAndAnHttpProxyAloneIsIgnored) {
  SocksRelay relay;
  LineServer pop3(Pop3());
  WriteHostMonitor("HostType=POP3\r\nHost=127.0.0.1\r\nPort=" + std::to_string(pop3.Port()) + "\r\n");

  WriteProxy("ProxyServer=127.0.0.1\r\nProxyPort=" + std::to_string(relay.Port()) + "\r\n");
  RunOnePass();
  EXPECT_EQ(Read("0", "Status"), "OK") << "only an HTTP proxy: the test goes direct";
  EXPECT_EQ(relay.Connections(), 0);

  WriteProxy("SOCKSProxy=127.0.0.1\r\nSOCKSPort=" + std::to_string(relay.Port()) + "\r\n");
  RunOnePass();
  EXPECT_EQ(Read("0", "Status"), "OK");
  EXPECT_EQ(relay.Connects(), (std::vector<std::string>{"127.0.0.1:" + std::to_string(pop3.Port())}));

  WriteProxy("SOCKSProxy=127.0.0.1\r\nSOCKSPort=socks\r\n");
  RunOnePass();
  EXPECT_EQ(Read("0", "Status"), "Offline");
  EXPECT_NE(LogText().find("the SOCKS port \"socks\" is not a number"), std::string::npos) << LogText();
}

// As KorvaneEngine runs (grouped writes, settings read once per pass), the
// pass reads the proxy settings once and its host monitors share that copy;
// a change takes effect at the next pass.
TEST_F(HostCheckTest, APassReadsTheSocksProxyOnceForAllItsHostMonitors) {
  SocksRelay relay;
  LineServer pop3(Pop3());
  const std::string port = std::to_string(pop3.Port());
  const std::string target = "Host=127.0.0.1\r\nPort=" + port + "\r\nTimeOut=2\r\n";
  WriteFileBytes(MonitorFile(), Section(0, "HOST", "HostType=POP3\r\n" + target) +
                                    Section(1, "HOST", "HostType=Other\r\nTCPConnection=1\r\n" + target));
  WriteProxy("SOCKSProxy=127.0.0.1\r\nSOCKSPort=" + std::to_string(relay.Port()) + "\r\n");
  engine_ = Start(nullptr, {}, true);
  Pass(*engine_);
  ASSERT_TRUE(engine_->FlushStatusFiles());
  EXPECT_EQ(Read("0", "Status"), "OK");
  EXPECT_EQ(Read("1", "Status"), "OK");
  EXPECT_EQ(relay.Connects(), (std::vector<std::string>(2, "127.0.0.1:" + port)));
  const auto& first = static_cast<const THostMon&>(engine_->MonitorAt(0));
  const auto& second = static_cast<const THostMon&>(engine_->MonitorAt(1));
  ASSERT_NE(first.SocksProxy, nullptr);
  EXPECT_EQ(first.SocksProxy, second.SocksProxy) << "one copy for the pass";

  WriteProxy("SOCKSProxy=127.0.0.1\r\nSOCKSPort=socks\r\n");
  Pass(*engine_);
  ASSERT_TRUE(engine_->FlushStatusFiles());
  EXPECT_EQ(Read("0", "Status"), "Offline");
  EXPECT_EQ(Read("1", "Status"), "Offline");
  EXPECT_NE(LogText().find("the SOCKS port \"socks\" is not a number"), std::string::npos) << LogText();
  EXPECT_EQ(relay.Connections(), 2);
}

// LDAP monitors on a server that never answers its binds, ahead of two on
// one that answers at once: the healthy ones read OK within their own
// time-out, whatever the silent ones wait for.
TEST_F(HostCheckTest, SilentLdapServersDoNotHoldBackAHealthyOne) {
  LdapServer silent(LdapScript{0, true});
  LdapServer healthy;
  constexpr int kSilent = 6;
  std::string sections;
  for (int i = 0; i < kSilent + 2; ++i) {
    const bool quiet = i < kSilent;
    sections += Section(i, "HOST", "HostType=LDAP\r\nHost=127.0.0.1\r\nPort=" +
                                       std::to_string(quiet ? silent.Port() : healthy.Port()) +
                                       "\r\nTimeOut=" + (quiet ? "60" : "5") + "\r\n");
  }
  WriteFileBytes(MonitorFile(), sections);
  engine_ = Start();
  engine_->RunPass();
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  const auto decided = [&](int i) {
    IniFile::ClearCache();
    return Read(std::to_string(i), "Status") != "<missing>";
  };
  while (!(decided(kSilent) && decided(kSilent + 1)) && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(Read(std::to_string(kSilent), "Status"), "OK") << LogText();
  EXPECT_EQ(Read(std::to_string(kSilent + 1), "Status"), "OK") << LogText();
  EXPECT_EQ(healthy.Binds().size(), 2u);
  EXPECT_EQ(Read("0", "Status"), "<missing>") << "the silent ones still wait";
  std::ostringstream errors;
  EXPECT_EQ(engine_->Shutdown(errors), 0) << errors.str();
}

// libldap not ready (its first use held back, as a silent resolver holds it
// at a boot): the engine began the first use when it loaded its LDAP
// monitors, before any test, and their tests on a healthy server give no
// result until it is ready (no status, failure count, alert, row or notice;
// one log line each; no bind sent), then read OK.
TEST_F(HostCheckTest, LdapMonitorsGiveNoResultUntilTheLibraryIsReadyThenReadOk) {
  HeldLdapLibrary held;
  LdapServer healthy;
  constexpr int kMonitors = 4;
  std::string sections;
  for (int i = 0; i < kMonitors; ++i)
    sections += Section(i, "HOST", "HostType=ldap\r\nHost=127.0.0.1\r\nPort=" + std::to_string(healthy.Port()) +
                                       "\r\nTimeOut=1\r\nNotifiyBackups=1\r\n");
  WriteFileBytes(MonitorFile(), sections);
  engine_ = Start();
  ASSERT_TRUE(held.WaitUntilBegun(std::chrono::seconds(20))) << "begun by the engine's start, with no pass yet";

  Pass(*engine_);
  for (int i = 0; i < kMonitors; ++i) {
    EXPECT_EQ(Read(std::to_string(i), "Status"), "<missing>") << i;
    EXPECT_EQ(Read(std::to_string(i), "FailureCount"), "<missing>") << i;
    EXPECT_EQ(Read(std::to_string(i), "Alerts"), "0") << i;
  }
  EXPECT_EQ(Temp("Alerts"), "0");
  EXPECT_EQ(DatabaseRows(), std::vector<std::string>{});
  EXPECT_EQ(notifier_->Kinds(), std::vector<std::string>{});
  EXPECT_EQ(healthy.Connections(), 0);
  std::istringstream lines(LogText());
  int notBegun = 0;
  for (std::string line; std::getline(lines, line); ++notBegun)
    EXPECT_NE(line.find("(HOST) ended: the test of host 127.0.0.1 did not begin: the LDAP library was not ready "
                        "within the test's time-out"),
              std::string::npos)
        << line;
  EXPECT_EQ(notBegun, kMonitors);

  held.LetGo();
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!LdapLibraryReady() && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  Pass(*engine_);
  for (int i = 0; i < kMonitors; ++i) EXPECT_EQ(Read(std::to_string(i), "Status"), "OK") << i;
  EXPECT_EQ(healthy.Binds().size(), std::size_t{kMonitors});
  EXPECT_EQ(notifier_->Kinds(), std::vector<std::string>{}) << "no failure before: no back-to-normal notice";
}

// Host tests waiting on a server that accepts and never answers, when the
// engine stops: their waits end at once, those still waiting for their turn
// never connect, and none of them writes a status, a row or an alert (each
// ends with one log line). With room for one test at a time and for all.
TEST_F(HostCheckTest, AStopEndsWaitingHostTestsAtOnceAndWritesNoResult) {
  LineScript silent;
  silent.greetingDelay = std::chrono::minutes(5);  // ends when the server stops
  constexpr int kMonitors = 6;
  for (const std::size_t room : {std::size_t{1}, std::size_t{8}}) {
    SCOPED_TRACE(room);
    LineServer server(silent);
    std::string sections;
    for (int i = 0; i < kMonitors; ++i)
      sections += Section(i, "HOST", "HostType=FTP\r\nHost=127.0.0.1\r\nPort=" + std::to_string(server.Port()) +
                                         "\r\nTimeOut=30\r\n");
    WriteFileBytes(MonitorFile(), sections);
    const std::size_t logBefore = LogText().size();
    EngineOptions options;
    options.notifier = notifier_;
    options.reportDelay = std::chrono::milliseconds(0);
    CheckBudget budget = CheckBudgetFor(1024, 4);
    budget.hostTests = room;
    options.budget = budget;
    Engine engine(options);
    engine.Initialize();
    engine.RunPass();
    const int connecting = static_cast<int>(std::min<std::size_t>(room, kMonitors));
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (server.Connections() < connecting && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(server.Connections(), connecting);

    std::ostringstream errors;
    EXPECT_EQ(engine.Shutdown(errors), 0) << errors.str();
    EXPECT_EQ(server.Connections(), connecting) << "no test started after the stop began";
    IniFile::ClearCache();
    for (int i = 0; i < kMonitors; ++i) {
      EXPECT_EQ(Read(std::to_string(i), "Status"), "<missing>") << i;
      EXPECT_EQ(Read(std::to_string(i), "Alerts"), "0") << i;
    }
    EXPECT_EQ(DatabaseRows(), std::vector<std::string>{});
    EXPECT_EQ(notifier_->Kinds(), std::vector<std::string>{});
    // A check still queued for a thread at the stop ends without a line.
    std::istringstream lines(LogText().substr(logBefore));
    int stopped = 0;
    for (std::string line; std::getline(lines, line); ++stopped)
      EXPECT_NE(line.find("(HOST) ended: the engine is stopping"), std::string::npos) << line;
    EXPECT_GE(stopped, connecting);
    EXPECT_LE(stopped, kMonitors);
  }
}

}  // namespace
}  // namespace korvane::test
