// The host check's network tests against the kit's local servers, which
// speak each protocol as real servers do.

#include "korvane/engine/host_probes.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "korvane/engine/host_test_gate.h"
#include "korvane/engine/engine.h"
#include "korvane/platform/event_loop.h"

#include "held_ldap_library.h"
#include "servers/dns_server.h"
#include "servers/ldap_server.h"
#include "servers/line_server.h"
#include "servers/smtp_server.h"
#include "servers/socks_relay.h"
#include "test_support.h"

namespace korvane::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

HostTestSettings Settings(const std::string& type, int port) {
  HostTestSettings s;
  s.hostType = type;
  s.host = "127.0.0.1";
  s.port = std::to_string(port);
  s.timeOutSeconds = 2;
  return s;
}

// A free TCP port: one a server had a moment ago.
int ClosedTcpPort() {
  LineServer server(LineScript{});
  return server.Port();
}

LineScript Pop3Script() {
  LineScript s;
  s.greeting = {"+OK POP3 ready"};
  s.rules = {{"USER", {"+OK"}}, {"PASS right", {"+OK logged in"}}, {"PASS", {"-ERR invalid login"}}};
  return s;
}

LineScript ImapScript() {
  LineScript s;
  s.tagged = true;
  s.greeting = {"* OK IMAP4rev1 ready"};
  // The password holds a quote and a backslash: only a properly quoted
  // string matches.
  s.rules = {{"LOGIN \"ann\" \"r\\\"i\\\\ght\"", {"* CAPABILITY IMAP4rev1", "{tag} OK LOGIN completed"}},
             {"LOGIN", {"{tag} NO LOGIN failed"}},
             {"LOGOUT", {"* BYE", "{tag} OK LOGOUT completed"}}};
  s.otherwise = {"{tag} BAD unknown command"};
  return s;
}

struct ProtocolCase {
  const char* what;
  std::function<std::unique_ptr<LocalServer>()> server;
  std::string type;
  std::function<void(HostTestSettings&)> tweak;
  bool passes;
};

TEST(HostProbes, EachHostTypeAgainstItsServer) {
  const auto none = [](HostTestSettings&) {};
  const auto pop3 = [](const std::string& password) {
    return [password](HostTestSettings& s) {
      s.pop3Username = "ann";
      s.pop3Password = password;
    };
  };
  const auto smtp = [](bool auth, const std::string& password) {
    return [auth, password](HostTestSettings& s) {
      s.smtpUseAuthentication = auth;
      s.smtpUsername = "ann";
      s.smtpPassword = password;
    };
  };
  const auto imap = [](const std::string& password) {
    return [password](HostTestSettings& s) {
      s.imapUsername = "ann";
      s.imapPassword = password;
    };
  };
  const auto lines = [](LineScript script) {
    return [script] { return std::unique_ptr<LocalServer>(new LineServer(script)); };
  };
  const auto smtpServer = [] {
    SmtpScript script;
    script.greeting = {"220-mail.kit.test ESMTP", "220 ready"};
    script.user = "ann";
    script.password = "right";
    return std::unique_ptr<LocalServer>(new SmtpServer(script));
  };
  const auto ldap = [](int result) {
    return [result] { return std::unique_ptr<LocalServer>(new LdapServer(LdapScript{result, false})); };
  };
  LineScript ftpOk;
  ftpOk.greeting = {"220-Welcome to the kit", "220 "};
  LineScript ftpBusy;
  ftpBusy.greeting = {"421 Too many users, try later"};

  const std::vector<ProtocolCase> cases = {
      {"FTP greets with a multi-line 220", lines(ftpOk), "ftp", none, true},
      {"FTP busy (421) is a failure", lines(ftpBusy), "FTP", none, false},
      {"POP3 accepts the login", lines(Pop3Script()), "Pop3", pop3("right"), true},
      {"POP3 refuses the password", lines(Pop3Script()), "POP3", pop3("wrong"), false},
      {"SMTP without authentication", smtpServer, "smtp", smtp(false, ""), true},
      {"SMTP AUTH LOGIN accepted (235)", smtpServer, "SMTP", smtp(true, "right"), true},
      {"SMTP AUTH LOGIN refused (535)", smtpServer, "SMTP", smtp(true, "wrong"), false},
      {"IMAP LOGIN with a quoted password", lines(ImapScript()), "imap", imap("r\"i\\ght"), true},
      {"IMAP LOGIN refused (NO)", lines(ImapScript()), "IMAP", imap("wrong"), false},
      {"LDAP anonymous bind accepted", ldap(0), "ldap", none, true},
      {"LDAP bind refused (49)", ldap(49), "LDAP", none, false},
      {"TELNET connects", lines(ftpOk), "Telnet", none, true},
      {"OTHER over TCP connects", lines(ftpOk), "other", none, true},
  };
  for (const ProtocolCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto server = c.server();
    HostTestSettings s = Settings(c.type, server->Port());
    c.tweak(s);
    const HostTestResult result = RunHostTest(s);
    EXPECT_EQ(result.passed, c.passes);
    EXPECT_EQ(result.problem, "");
  }
}

TEST(HostProbes, WhatGoesOnTheWire) {
  LineServer pop3(Pop3Script());
  HostTestSettings s = Settings("POP3", pop3.Port());
  s.pop3Username = "ann";
  s.pop3Password = "right";
  ASSERT_TRUE(RunHostTest(s).passed);
  ASSERT_TRUE(pop3.WaitForFinishedConnections(1));
  EXPECT_EQ(pop3.ClientLines(), (std::vector<std::string>{"USER ann", "PASS right"})) << "no QUIT";

  SmtpScript script;
  script.user = "ann";
  script.password = "right";
  SmtpServer smtp(script);
  s = Settings("SMTP", smtp.Port());
  ASSERT_TRUE(RunHostTest(s).passed);
  ASSERT_TRUE(smtp.WaitForFinishedConnections(1));
  EXPECT_EQ(smtp.CountCommands("AUTH"), 0) << "AUTH only when asked";
  EXPECT_EQ(smtp.CountCommands("QUIT"), 1);
  s.smtpUseAuthentication = true;
  s.smtpUsername = "ann";
  s.smtpPassword = "right";
  ASSERT_TRUE(RunHostTest(s).passed);
  ASSERT_TRUE(smtp.WaitForFinishedConnections(2));
  EXPECT_EQ(smtp.Logins(), (std::vector<std::string>{"ann:right"}));

  LdapServer ldap;
  ASSERT_TRUE(RunHostTest(Settings("LDAP", ldap.Port())).passed);
  EXPECT_EQ(ldap.Binds(), (std::vector<std::string>{"name= password=0"})) << "a simple bind, no name, no password";
}

TEST(HostProbes, ClosedPortAndSilentServerFailWithinTheTimeOut) {
  EXPECT_FALSE(RunHostTest(Settings("TELNET", ClosedTcpPort())).passed);

  LineScript silent;
  silent.greetingDelay = std::chrono::minutes(5);  // ends when the server stops
  LineServer server(silent);
  LdapServer ldap(LdapScript{0, true});
  for (const std::string type : {"FTP", "POP3", "SMTP", "IMAP", "LDAP"}) {
    SCOPED_TRACE(type);
    HostTestSettings s = Settings(type, type == "LDAP" ? ldap.Port() : server.Port());
    s.timeOutSeconds = 1;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(RunHostTest(s).passed);
    // Generous: only shows that the wait ends at the time-out, not never.
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(20));
  }
}

TEST(HostProbes, TimeOutZeroMeansFiveSeconds) {
  EXPECT_EQ(EffectiveTimeOut(0), 5);
  EXPECT_EQ(EffectiveTimeOut(-3), 5);
  EXPECT_EQ(EffectiveTimeOut(12), 12);
}

TEST(HostProbes, BadSettingsFailWithAProblemAndSendNothing) {
  LineServer pop3(Pop3Script());
  struct Case {
    const char* what;
    std::function<void(HostTestSettings&)> tweak;
    std::string problemPart;  // empty: an ordinary failure
  };
  const std::vector<Case> cases = {
      {"port with letters", [](HostTestSettings& s) { s.port = "11o"; }, "is not a number"},
      {"port out of range", [](HostTestSettings& s) { s.port = "70000"; }, "is not a number"},
      {"unknown host type", [](HostTestSettings& s) { s.hostType = "GOPHER"; }, "unknown host type"},
      {"user with CR LF", [](HostTestSettings& s) { s.pop3Username = "ann\r\nDELE 1"; }, "line break"},
      {"password with NUL", [](HostTestSettings& s) { s.pop3Password = std::string("a\0b", 3); }, "line break"},
      {"SOCKS port with letters",
       [](HostTestSettings& s) {
         s.socksHost = "127.0.0.1";
         s.socksPort = "ten";
       },
       "SOCKS port"},
      {"host with a blank", [](HostTestSettings& s) { s.host = "mail kit"; }, ""},
      {"host with a control character", [](HostTestSettings& s) { s.host = "mail\x01kit"; }, ""},
      {"host of 300 characters", [](HostTestSettings& s) { s.host = std::string(300, 'a'); }, ""},
      {"empty host", [](HostTestSettings& s) { s.host = ""; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HostTestSettings s = Settings("POP3", pop3.Port());
    s.pop3Username = "ann";
    s.pop3Password = "right";
    c.tweak(s);
    const HostTestResult result = RunHostTest(s);
    EXPECT_FALSE(result.passed);
    if (c.problemPart.empty())
      EXPECT_EQ(result.problem, "");
    else
      EXPECT_NE(result.problem.find(c.problemPart), std::string::npos) << result.problem;
    EXPECT_EQ(result.problem.find("right"), std::string::npos) << "no credential in the problem";
  }
  EXPECT_EQ(pop3.Connections(), 0);
}

// A server that sends 10 MB without a line end.
class FloodServer : public LocalServer {
 public:
  FloodServer() { Start(); }
  ~FloodServer() override { Stop(); }

 protected:
  void Serve(ServerConnection& connection) override {
    const std::string block(64 * 1024, 'x');
    for (int i = 0; i < 160; ++i)
      if (!connection.Write(block)) return;
  }
};

TEST(HostProbes, HostileServersFailAndNothingBreaks) {
  FloodServer flood;
  for (const std::string type : {"FTP", "POP3", "SMTP", "IMAP"}) {
    SCOPED_TRACE(type);
    EXPECT_FALSE(RunHostTest(Settings(type, flood.Port())).passed);
  }
  // An IPv6 address: the kit listens on IPv4 only, so nothing answers.
  HostTestSettings s = Settings("TELNET", ClosedTcpPort());
  s.host = "[::1]";
  EXPECT_FALSE(RunHostTest(s).passed);
  s.host = "::1";
  EXPECT_FALSE(RunHostTest(s).passed);
}

// An LDAP server that reads the bind and then answers it in two pieces with
// a pause between them, or closes at once.
class AwkwardLdapServer : public LocalServer {
 public:
  explicit AwkwardLdapServer(bool answers) : answers_(answers) { Start(); }
  ~AwkwardLdapServer() override { Stop(); }

 protected:
  void Serve(ServerConnection& connection) override {
    const auto head = connection.ReadBytes(2);
    if (!head || !connection.ReadBytes(static_cast<unsigned char>((*head)[1])) || !answers_) return;
    // BindResponse to message 1 (libldap's first): success.
    const std::string answer("\x30\x0c\x02\x01\x01\x61\x07\x0a\x01\x00\x04\x00\x04\x00", 14);
    connection.Write(answer.substr(0, 5));
    connection.Pause(milliseconds(300));
    connection.Write(answer.substr(5));
    connection.WaitUntilClosed();
  }

 private:
  bool answers_;
};

// An answer in pieces is waited for to its end; a server that closes at
// once, or floods garbage, fails the test (and no write to a closed peer
// raises SIGPIPE). No descriptor stays open after any of them.
TEST(HostProbes, LdapAnswersInPiecesAndServersThatCloseOrFlood) {
  AwkwardLdapServer pieces(true), closes(false);
  FloodServer flood;
  const auto openDescriptors = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{});
  };
  const auto before = openDescriptors();
  EXPECT_TRUE(RunHostTest(Settings("LDAP", pieces.Port())).passed);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(RunHostTest(Settings("LDAP", closes.Port())).passed);
  EXPECT_FALSE(RunHostTest(Settings("LDAP", flood.Port())).passed);
  EXPECT_TRUE(pieces.WaitForFinishedConnections(1));
  EXPECT_TRUE(closes.WaitForFinishedConnections(3));
  EXPECT_TRUE(flood.WaitForFinishedConnections(1));
  EXPECT_EQ(openDescriptors(), before);
}

TEST(HostProbes, ImapQuotesItsStrings) {
  EXPECT_EQ(ImapQuoted("ann"), "\"ann\"");
  EXPECT_EQ(ImapQuoted("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(ImapQuoted("Grüße"), "\"Grüße\"");
}

// --- The table of host types --------------------------------------------------

TEST(HostTypes, WordsAreFoundInAnyLetterCaseAndAnUnknownWordIsAProblem) {
  for (const std::string word : {"DNS", "ftp", "Ldap", "pop3", "SMTP", "Telnet", "Ping", "other", "IMAP"}) {
    SCOPED_TRACE(word);
    const HostType* row = FindHostType(word);
    ASSERT_NE(row, nullptr);
    EXPECT_NE(row->test, nullptr);
  }
  EXPECT_EQ(FindHostType("Gopher"), nullptr);
  EXPECT_EQ(FindHostType("FTPS"), nullptr) << "a word is matched whole";
  EXPECT_EQ(FindHostType(""), nullptr);

  LineServer server(Pop3Script());
  const HostTestResult unknown = RunHostTest(Settings("Gopher", server.Port()));
  EXPECT_FALSE(unknown.passed);
  EXPECT_EQ(unknown.problem, "Host 127.0.0.1: unknown host type \"Gopher\"");
  EXPECT_EQ(server.Connections(), 0);
}

// A job carries the values its type uses, from the fields of that type
// alone, and the proxy only for a type that may go through it.
TEST(HostTypes, AJobCarriesOnlyWhatItsTypeUses) {
  HostTestSettings s = Settings("", 1);
  s.dnsHost = "www.kit.test";
  s.dnsResult = "192.0.2.7";
  s.pop3Username = "pop";
  s.pop3Password = "pop-secret";
  s.smtpUsername = "smtp";
  s.smtpPassword = "smtp-secret";
  s.smtpUseAuthentication = false;
  s.imapUsername = "imap";
  s.imapPassword = "imap-secret";
  s.socksHost = "127.0.0.1";
  s.socksPort = "1080";
  struct Case {
    std::string type;
    bool hasValues;
    std::string user;  // or the DNS name
    std::string password;  // or the DNS result
    bool hasProxy;
  };
  const std::vector<Case> cases = {
      {"Other", false, "", "", true},  {"Telnet", false, "", "", true},
      {"FTP", false, "", "", false},   {"LDAP", false, "", "", false},
      {"Ping", false, "", "", false},  {"DNS", true, "www.kit.test", "192.0.2.7", false},
      {"POP3", true, "pop", "pop-secret", true}, {"SMTP", true, "smtp", "smtp-secret", true},
      {"IMAP", true, "imap", "imap-secret", true}, {"Gopher", false, "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    HostTestSettings settings = s;
    settings.hostType = c.type;
    const HostTestJob job(settings);
    EXPECT_EQ(job.typeWord, c.type);
    EXPECT_EQ(job.values != nullptr, c.hasValues);
    if (job.values && c.type == "DNS") {
      EXPECT_EQ(job.values->dnsHost, c.user);
      EXPECT_EQ(job.values->dnsResult, c.password);
    } else if (job.values) {
      EXPECT_EQ(job.values->user, c.user);
      EXPECT_EQ(job.values->password, c.password);
      EXPECT_EQ(job.values->authenticate, c.type != "SMTP") << "SMTP logs in only when asked";
    }
    EXPECT_EQ(job.proxy != nullptr, c.hasProxy);
  }
  // A proxy the caller shares (read once per pass) goes to every job that
  // uses one, in place of the settings' own values.
  const auto shared = std::make_shared<const SocksProxySetting>(SocksProxySetting{"192.0.2.1", "1081"});
  s.hostType = "Other";
  EXPECT_EQ(HostTestJob(s, shared).proxy, shared);
  s.hostType = "FTP";
  EXPECT_EQ(HostTestJob(s, shared).proxy, nullptr);
}

// --- Tests waiting on one loop ------------------------------------------------

// A listening socket that never accepts: the kernel completes the
// connections, and nobody ever greets. No server thread meanwhile.
class MuteListener {
 public:
  MuteListener() {
    std::uint16_t port = 0;
    fd_ = ListenLoopback(256, port);
    port_ = port;
  }
  ~MuteListener() { ::close(fd_); }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(HostProbes, SilentServersHoldNoThreadAndTheLoopIsLeftClean) {
  MuteListener mute;
  LineScript ftp;
  ftp.greeting = {"220 ready"};
  LineServer greeting(ftp);
  EventLoop loop;
  const int threadsBefore = test::ThreadsOfThisProcess();

  constexpr int kSilent = 40;
  std::mutex mutex;
  std::condition_variable ended;
  int done = 0, passed = 0, offTheLoop = 0;
  const auto count = [&](HostTestResult r) {
    std::lock_guard lock(mutex);
    ++done;
    passed += r.passed;
    offTheLoop += !loop.InLoopThread();
    ended.notify_all();
  };
  for (int i = 0; i < kSilent; ++i) {
    HostTestSettings s = Settings(i % 3 == 0 ? "LDAP" : i % 3 == 1 ? "FTP" : "SMTP", mute.Port());
    s.timeOutSeconds = 1;
    StartHostTest(loop, s, count);
  }
  // One that answers meanwhile, ends while the others still wait.
  StartHostTest(loop, Settings("FTP", greeting.Port()), count);
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_LE(test::ThreadsOfThisProcess(), threadsBefore + 1) << "tests that wait hold no thread of their own";
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(ended.wait_for(lock, seconds(20), [&] { return done == kSilent + 1; })) << done << " ended";
  }
  EXPECT_EQ(passed, 1);
  EXPECT_EQ(offTheLoop, 0) << "results come back on the loop's thread";

  std::promise<std::pair<std::size_t, std::size_t>> left;
  loop.Post([&] { left.set_value({loop.WatchCount(), loop.TimerCount()}); });
  EXPECT_EQ(left.get_future().get(), std::make_pair(std::size_t{0}, std::size_t{0}))
      << "no socket watched and no timer left behind";
}

TEST(HostProbes, HostTestsBeyondTheMostWaitTheirTurnAndAllEnd) {
  MuteListener mute;
  HostTestGate gate;
  gate.SetMost(2);
  EventLoop loop;
  constexpr int kTests = 6;
  std::mutex mutex;
  std::condition_variable ended;
  int done = 0;
  for (int i = 0; i < kTests; ++i) {
    HostTestSettings s = Settings("FTP", mute.Port());
    s.timeOutSeconds = 1;
    gate.Start(loop, s, [&](HostTestResult) {
      std::lock_guard lock(mutex);
      ++done;
      ended.notify_all();
    });
  }
  // Each waiting test watches its one socket: never more than two at once.
  std::size_t most = 0;
  for (;;) {
    most = std::max(most, loop.WatchCount());
    std::unique_lock lock(mutex);
    if (ended.wait_for(lock, milliseconds(20), [&] { return done == kTests; })) break;
    ASSERT_LT(most, 3u);
  }
  EXPECT_EQ(most, 2u);
}

// A test waiting its turn holds only what makes its job: each job is made
// when its test starts, on the loop's thread, so thousands of waiting tests
// hold no test's values and no running test's frame.
TEST(HostProbes, AHostTestWaitingItsTurnMakesItsJobOnlyWhenItStartsOnTheLoop) {
  MuteListener mute;
  HostTestGate gate;
  gate.SetMost(2);
  EventLoop loop;
  constexpr int kTests = 6;
  std::mutex mutex;
  std::condition_variable ended;
  int made = 0, madeOffTheLoop = 0, done = 0;
  for (int i = 0; i < kTests; ++i) {
    gate.Start(
        loop,
        HostTestGate::JobMaker([&] {
          std::lock_guard lock(mutex);
          ++made;
          madeOffTheLoop += !loop.InLoopThread();
          ended.notify_all();
          HostTestSettings s = Settings("FTP", mute.Port());
          s.timeOutSeconds = 1;
          return HostTestJob(s);
        }),
        [&](HostTestResult r) {
          std::lock_guard lock(mutex);
          ++done;
          EXPECT_FALSE(r.passed);
          ended.notify_all();
        });
  }
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(ended.wait_for(lock, seconds(20), [&] { return made >= 2; }));
  }
  // Both under way wait for a greeting until their time-out.
  std::this_thread::sleep_for(milliseconds(200));
  {
    std::unique_lock lock(mutex);
    EXPECT_EQ(made, 2) << "only the tests under way made their jobs";
    ASSERT_TRUE(ended.wait_for(lock, seconds(20), [&] { return done == kTests; }));
  }
  EXPECT_EQ(made, kTests);
  EXPECT_EQ(madeOffTheLoop, 0);

  // A maker that raises ends its test with the reason, and frees its room.
  std::promise<HostTestResult> raised;
  gate.Start(
      loop, HostTestGate::JobMaker([]() -> HostTestJob { throw std::runtime_error("no values"); }),
      [&](HostTestResult r) { raised.set_value(std::move(r)); });
  const HostTestResult r = raised.get_future().get();
  EXPECT_FALSE(r.passed);
  EXPECT_EQ(r.problem, "A host test could not start: no values");
  std::promise<HostTestResult> after;
  gate.Start(loop, Settings("FTP", ClosedTcpPort()), [&](HostTestResult r2) { after.set_value(std::move(r2)); });
  EXPECT_EQ(after.get_future().wait_for(seconds(20)), std::future_status::ready);
}

// The owner's stop: the tests under way end at once, whatever they wait for
// (a greeting, a lookup's answer, an LDAP bind's answer), those
// waiting for their turn never start, and every one says it was stopped.
TEST(HostProbes, EndingTheLoopsWaitsEndsEveryTestAtOnceAsStopped) {
  LineScript silent;
  silent.greetingDelay = std::chrono::minutes(5);  // ends when the server stops
  LineServer ftp(silent);
  LdapServer ldap(LdapScript{0, true});
  DnsServer dns(DnsScript{DnsScript::Mode::Silent, "", {"192.0.2.7"}});
  // The loop goes first: it may hold tests that use the pool and the gate.
  HostTestGate gate;
  gate.SetMost(7);
  EventLoop loop;
  std::vector<HostTestSettings> tests;
  for (int i = 0; i < 3; ++i) tests.push_back(Settings("FTP", ftp.Port()));
  for (int i = 0; i < 3; ++i) tests.push_back(Settings("LDAP", ldap.Port()));
  HostTestSettings query = Settings("DNS", dns.Port());
  query.dnsHost = "www.kit.test";
  query.dnsResult = "192.0.2.7";
  tests.push_back(query);
  for (int i = 0; i < 3; ++i) tests.push_back(Settings("FTP", ftp.Port()));  // beyond the gate's room
  std::mutex mutex;
  std::condition_variable ended;
  int done = 0, stopped = 0;
  for (HostTestSettings& s : tests) {
    s.timeOutSeconds = 60;
    gate.Start(loop, s, [&](HostTestResult r) {
      std::lock_guard lock(mutex);
      ++done;
      stopped += r.stopped && !r.passed && r.problem.empty();
      ended.notify_all();
    });
  }
  const auto limit = std::chrono::steady_clock::now() + seconds(20);
  while ((ftp.Connections() < 3 || ldap.Connections() < 1 || dns.QueryFlags().empty()) &&
         std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(milliseconds(10));
  ASSERT_EQ(ftp.Connections(), 3);

  gate.Stop();
  loop.EndWaits();
  loop.EndWaits();  // a second call changes nothing
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(ended.wait_for(lock, seconds(20), [&] { return done == static_cast<int>(tests.size()); }))
        << done << " ended";
  }
  EXPECT_EQ(stopped, static_cast<int>(tests.size()));
  EXPECT_EQ(ftp.Connections(), 3) << "no waiting test started";
  HostTestSettings late = Settings("FTP", ftp.Port());
  late.timeOutSeconds = 60;
  std::promise<HostTestResult> after;
  StartHostTest(loop, late, [&](HostTestResult r) { after.set_value(r); });
  auto result = after.get_future();
  ASSERT_EQ(result.wait_for(seconds(20)), std::future_status::ready) << "a test after the end waits for nothing";
  EXPECT_TRUE(result.get().stopped);

  std::promise<std::pair<std::size_t, std::size_t>> left;
  loop.Post([&] { left.set_value({loop.WatchCount(), loop.TimerCount()}); });
  EXPECT_EQ(left.get_future().get(), std::make_pair(std::size_t{0}, std::size_t{0}));
}

// A test that begins after the loop's waits were ended (admitted just before
// the stop) makes no first move: no connect, no datagram, no DNS query.
TEST(HostProbes, ATestAfterTheEndOfTheWaitsPutsNothingOnTheWire) {
  LineServer tcp(LineScript{});
  LdapServer ldap;
  DnsServer dns(DnsScript{DnsScript::Mode::Answer, "", {"192.0.2.7"}});
  std::uint16_t udpPort = 0;
  const int udp = BindLoopback(SOCK_DGRAM, udpPort);
  EventLoop loop;
  loop.EndWaits();

  HostTestSettings query = Settings("DNS", dns.Port());
  query.dnsHost = "www.kit.test";
  query.dnsResult = "192.0.2.7";
  HostTestSettings datagram = Settings("OTHER", udpPort);
  datagram.tcpConnection = false;
  HostTestSettings ping = Settings("PING", 0);
  for (HostTestSettings s : {Settings("TELNET", tcp.Port()), Settings("FTP", tcp.Port()),
                             Settings("LDAP", ldap.Port()), query, datagram, ping}) {
    SCOPED_TRACE(s.hostType);
    s.timeOutSeconds = 60;
    std::promise<HostTestResult> ended;
    StartHostTest(loop, s, [&](HostTestResult r) { ended.set_value(r); });
    auto result = ended.get_future();
    ASSERT_EQ(result.wait_for(seconds(20)), std::future_status::ready);
    EXPECT_TRUE(result.get().stopped);
  }
  std::this_thread::sleep_for(milliseconds(200));  // for anything still on its way
  EXPECT_EQ(tcp.Connections(), 0);
  EXPECT_EQ(ldap.Connections(), 0);
  EXPECT_EQ(dns.QueryFlags(), std::vector<unsigned>{});
  char byte;
  EXPECT_LT(::recv(udp, &byte, 1, MSG_DONTWAIT), 0) << "no datagram";
  ::close(udp);
}

// A listening socket whose queue of finished connections is full: a
// client's connect then waits, as for an address nothing answers for.
class FullListener {
 public:
  FullListener() {
    std::uint16_t port = 0;
    fd_ = ListenLoopback(0, port);
    port_ = port;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    // Fill the queue: connections the kernel finished and nobody accepts.
    for (int i = 0; i < 4; ++i) {
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(c);
    }
    std::this_thread::sleep_for(milliseconds(100));
  }
  ~FullListener() {
    for (const int c : fillers_) ::close(c);
    ::close(fd_);
  }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

// LDAP tests on servers that never answer (one never accepts, one accepts
// and keeps silent) hold back no other LDAP test: healthy servers started
// after them pass at once, and the silent ones fail by their own deadline,
// all at the same time.
TEST(HostProbes, SilentLdapServersHoldBackNoOtherLdapTest) {
  FullListener neverAccepts;
  LdapServer silent(LdapScript{0, true});
  LdapServer healthy;
  LdapServer refusing(LdapScript{53, false});
  EventLoop loop;
  std::mutex mutex;
  std::condition_variable ended;
  std::vector<std::string> order;  // "pass" and "fail", as the tests end
  const auto start = std::chrono::steady_clock::now();
  const auto run = [&](int port, int timeOut) {
    HostTestSettings s = Settings("LDAP", port);
    s.timeOutSeconds = timeOut;
    StartHostTest(loop, s, [&](HostTestResult r) {
      std::lock_guard lock(mutex);
      order.push_back(r.passed ? "pass" : r.problem.empty() ? "fail" : r.problem);
      ended.notify_all();
    });
  };
  for (int i = 0; i < 4; ++i) run(neverAccepts.Port(), 6);
  for (int i = 0; i < 4; ++i) run(silent.Port(), 6);
  run(healthy.Port(), 30);
  run(healthy.Port(), 30);
  run(refusing.Port(), 30);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(ended.wait_for(lock, seconds(20), [&] { return order.size() == 3; }));
    // The servers that answer have answered before any silent one's
    // deadline; their order among themselves is the servers'.
    std::vector<std::string> first = order;
    std::sort(first.begin(), first.end());
    EXPECT_EQ(first, (std::vector<std::string>{"fail", "pass", "pass"})) << "53 fails, 0 passes";
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5)) << "no answer waited for a silent server";
  }
  EXPECT_EQ(healthy.Binds(), (std::vector<std::string>(2, "name= password=0")));
  std::unique_lock lock(mutex);
  ASSERT_TRUE(ended.wait_for(lock, seconds(60), [&] { return order.size() == 11; }));
  // Generous for a loaded machine; binds one after another would take 48 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(20));
  EXPECT_EQ(std::count(order.begin(), order.end(), "pass"), 2);
}

// An LDAP test whose library is not ready (its first use held back, as a
// silent resolver holds it at a boot) waits for it within its time-out
// only: at the time-out it gives no result, having sent nothing; a stop
// during the wait ends it at once as stopped; and a library ready late in
// the time-out still leaves the server its whole time-out to answer in.
TEST(HostProbes, AnLdapTestWaitsForTheLibraryWithinItsTimeOutAndNotOnTheServersTime) {
  LdapServer healthy;
  LdapServer slow(LdapScript{0, false, seconds(2)});
  EventLoop loop;
  const auto start = [&](int port, int timeOut) {
    HostTestSettings s = Settings("LDAP", port);
    s.timeOutSeconds = timeOut;
    auto ended = std::make_shared<std::promise<HostTestResult>>();
    StartHostTest(loop, s, [ended](HostTestResult r) { ended->set_value(std::move(r)); });
    return ended->get_future();
  };
  {
    HeldLdapLibrary held;
    auto test = start(healthy.Port(), 1);
    ASSERT_EQ(test.wait_for(seconds(20)), std::future_status::ready);
    const HostTestResult r = test.get();
    EXPECT_FALSE(r.passed);
    EXPECT_FALSE(r.stopped);
    EXPECT_EQ(r.problem, "");
    EXPECT_EQ(r.notBegun, "the LDAP library was not ready within the test's time-out");
    EXPECT_TRUE(held.WaitUntilBegun(seconds(0))) << "the test started the first use itself";
    EXPECT_EQ(healthy.Connections(), 0);
  }
  {
    // Ready after 3 s of a 4 s time-out; the server answers 2 s after the
    // bind: within 4 s of the readiness, not of the test's start.
    HeldLdapLibrary held;
    auto test = start(slow.Port(), 4);
    std::this_thread::sleep_for(seconds(3));
    held.LetGo();
    ASSERT_EQ(test.wait_for(seconds(20)), std::future_status::ready);
    const HostTestResult r = test.get();
    EXPECT_TRUE(r.passed) << r.notBegun;
    EXPECT_EQ(slow.Binds().size(), 1u);
  }
  {
    HeldLdapLibrary held;
    auto test = start(healthy.Port(), 60);
    loop.Post([&loop] { loop.EndWaits(); });  // after the test's start, while it waits
    ASSERT_EQ(test.wait_for(seconds(20)), std::future_status::ready) << "the stop ended the wait";
    const HostTestResult r = test.get();
    EXPECT_TRUE(r.stopped);
    EXPECT_EQ(r.notBegun, "");
    EXPECT_EQ(healthy.Connections(), 0);
  }
}

// LDAP tests that give up on a library that is not ready (at their time-out,
// or as their loop's waits end) leave no wake-up behind: the list of waiting
// tests does not grow pass after pass while the first use is held, and the
// first use's end later wakes nobody who has gone.
TEST(HostProbes, LdapTestsThatGiveUpOnTheLibraryLeaveNoWakeUpBehind) {
  LdapServer healthy;
  HeldLdapLibrary held;
  const auto startMany = [&](EventLoop& loop, int count, int timeOut) {
    auto ended = std::make_shared<std::atomic<int>>(0);
    HostTestSettings s = Settings("LDAP", healthy.Port());
    s.timeOutSeconds = timeOut;
    for (int i = 0; i < count; ++i) StartHostTest(loop, s, [ended](HostTestResult) { ++*ended; });
    return ended;
  };
  const auto waitFor = [](const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + seconds(30);
    while (!done() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(milliseconds(10));
    return done();
  };
  EventLoop loop;
  for (int pass = 0; pass < 2; ++pass) {
    auto ended = startMany(loop, 25, 1);
    ASSERT_TRUE(waitFor([&] { return LdapTestsWaitingForLibrary() == 25 || *ended == 25; }));
    ASSERT_TRUE(waitFor([&] { return *ended == 25; })) << "pass " << pass;
    EXPECT_EQ(LdapTestsWaitingForLibrary(), 0u) << "pass " << pass << ": timed-out tests left their wake-ups";
  }
  {
    EventLoop stopping;
    auto ended = startMany(stopping, 10, 60);
    ASSERT_TRUE(waitFor([&] { return LdapTestsWaitingForLibrary() == 10; }));
    stopping.EndWaits();
    ASSERT_TRUE(waitFor([&] { return *ended == 10; }));
    EXPECT_EQ(LdapTestsWaitingForLibrary(), 0u) << "stopped tests left their wake-ups";
  }
  EXPECT_FALSE(LdapLibraryReady()) << "the first use was held throughout";
  // One test still waiting is woken by the first use's end, as ever.
  auto last = startMany(loop, 1, 60);
  ASSERT_TRUE(waitFor([&] { return LdapTestsWaitingForLibrary() == 1; }));
  held.LetGo();
  ASSERT_TRUE(waitFor([&] { return *last == 1; }));
  EXPECT_EQ(LdapTestsWaitingForLibrary(), 0u);
  EXPECT_EQ(healthy.Binds().size(), 1u) << "only the test that outlived the wait reached the server";
}

// The loop refuses to watch the socket of a lookup (epoll out of watches):
// the lookup fails at once, and nothing is raised through c-ares.
TEST(HostProbes, ALookupWhoseSocketTheLoopCannotWatchFails) {
  DnsServer dns(DnsScript{DnsScript::Mode::Answer, "", {"192.0.2.7"}});
  EventLoop loop;
  loop.RefuseWatches(ENOSPC);
  HostTestSettings s = Settings("DNS", dns.Port());
  s.timeOutSeconds = 30;
  s.dnsHost = "www.kit.test";
  s.dnsResult = "192.0.2.7";
  std::promise<HostTestResult> ended;
  const auto start = std::chrono::steady_clock::now();
  StartHostTest(loop, s, [&](HostTestResult r) { ended.set_value(r); });
  auto result = ended.get_future();
  ASSERT_EQ(result.wait_for(seconds(60)), std::future_status::ready);
  const HostTestResult r = result.get();
  EXPECT_FALSE(r.passed);
  EXPECT_EQ(r.problem, "") << "an ordinary failure, not an error raised through the lookup";
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(20)) << "failed at once, not at the time-out";

  loop.RefuseWatches(0);  // the loop and c-ares go on as ever
  std::promise<HostTestResult> again;
  StartHostTest(loop, s, [&](HostTestResult r2) { again.set_value(r2); });
  EXPECT_TRUE(again.get_future().get().passed);
}

TEST(HostProbes, NamesAreLookedUpAndLiteralAddressesKeepTheirFamily) {
  LineScript ftp;
  ftp.greeting = {"220 ready"};
  LineServer server(ftp);
  HostTestSettings s = Settings("FTP", server.Port());
  s.host = "localhost";  // from the hosts file
  EXPECT_TRUE(RunHostTest(s).passed);

  // A ping of an IPv6 address is refused as such, not as a host that is down.
  HostTestSettings ping = Settings("Ping", 0);
  ping.port = "";
  ping.host = "[::1]";
  EXPECT_NE(RunHostTest(ping).problem.find("only IPv4 hosts"), std::string::npos);
}

// --- DNS -----------------------------------------------------------------

TEST(HostProbes, DnsPassesOnlyForTheExpectedARecord) {
  using Mode = DnsScript::Mode;
  // Forty addresses do not fit a 512-byte UDP answer: the server sends the
  // first ones with TC set, and the last one only over TCP.
  std::vector<std::string> forty;
  for (int i = 1; i <= 40; ++i) forty.push_back("198.51.100." + std::to_string(i));
  struct Case {
    const char* what;
    DnsScript script;
    std::string expected;
    bool passes;
    std::size_t tcpQueries;
  };
  const std::vector<Case> cases = {
      {"matching A record", {Mode::Answer, "", {"192.0.2.9", "192.0.2.7"}}, "192.0.2.7", true, 0},
      {"CNAME then the A record", {Mode::Answer, "real.kit.test", {"192.0.2.7"}}, "192.0.2.7", true, 0},
      {"another address", {Mode::Answer, "", {"192.0.2.8"}}, "192.0.2.7", false, 0},
      {"the text must match exactly", {Mode::Answer, "", {"192.0.2.7"}}, "192.0.2.07", false, 0},
      {"CNAME only", {Mode::Answer, "real.kit.test", {}}, "192.0.2.7", false, 0},
      {"no reply", {Mode::Silent, "", {"192.0.2.7"}}, "192.0.2.7", false, 0},
      {"truncated over UDP, whole over TCP", {Mode::Answer, "", forty}, "198.51.100.40", true, 1},
      {"truncated, an address that fits UDP", {Mode::Answer, "", forty}, "198.51.100.1", true, 1},
      {"truncated, with a CNAME first", {Mode::Answer, "real.kit.test", forty}, "198.51.100.40", true, 1},
      {"truncated, the address in none", {Mode::Answer, "", forty}, "198.51.100.41", false, 1},
      {"cut in the middle on both transports", {Mode::Truncated, "", {"192.0.2.7"}}, "192.0.2.7", false, 1},
      {"compression pointer loop", {Mode::PointerLoop, "", {"192.0.2.7"}}, "192.0.2.7", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DnsServer server(c.script);
    HostTestSettings s = Settings("dns", server.Port());
    s.timeOutSeconds = 1;
    s.dnsHost = "www.kit.test";
    s.dnsResult = c.expected;
    EXPECT_EQ(RunHostTest(s).passed, c.passes);
    ASSERT_EQ(server.QueryFlags().size(), 1u);
    EXPECT_EQ(server.QueryFlags()[0], 0x0100u) << "a standard query with recursion desired";
    EXPECT_EQ(server.TcpQueryFlags(), std::vector<unsigned>(c.tcpQueries, 0x0100u));
  }
}

TEST(HostProbes, DnsWithANonNumericPortFailsWithAProblem) {
  HostTestSettings s = Settings("DNS", 53);
  s.port = "domain";
  s.dnsHost = "www.kit.test";
  const HostTestResult result = RunHostTest(s);
  EXPECT_FALSE(result.passed);
  EXPECT_NE(result.problem, "");
}

// --- SOCKS 5 ---------------------------------------------------------------

TEST(HostProbes, ProxiedTestsGoThroughTheRelay) {
  SocksRelay relay;
  LineServer pop3(Pop3Script());
  HostTestSettings s = Settings("POP3", pop3.Port());
  s.pop3Username = "ann";
  s.pop3Password = "right";
  s.socksHost = "127.0.0.1";
  s.socksPort = std::to_string(relay.Port());
  EXPECT_TRUE(RunHostTest(s).passed);
  EXPECT_EQ(relay.Connects(), (std::vector<std::string>{"127.0.0.1:" + std::to_string(pop3.Port())}));
  ASSERT_TRUE(pop3.WaitForFinishedConnections(1));
  EXPECT_EQ(pop3.ClientLines(), (std::vector<std::string>{"USER ann", "PASS right"}));

  // A name goes to the relay as a name, for the relay to resolve.
  s.host = "localhost";
  EXPECT_TRUE(RunHostTest(s).passed);
  EXPECT_EQ(relay.Connects().back(), "localhost:" + std::to_string(pop3.Port()));
}

TEST(HostProbes, DnsFtpLdapAndUdpNeverUseTheRelay) {
  SocksRelay relay;
  LineScript ftp;
  ftp.greeting = {"220 ready"};
  LineServer ftpServer(ftp);
  DnsServer dns(DnsScript{DnsScript::Mode::Answer, "", {"192.0.2.7"}});
  LdapServer ldap;
  const auto viaRelay = [&](HostTestSettings s) {
    s.socksHost = "127.0.0.1";
    s.socksPort = std::to_string(relay.Port());
    return RunHostTest(s).passed;
  };
  HostTestSettings d = Settings("DNS", dns.Port());
  d.dnsHost = "www.kit.test";
  d.dnsResult = "192.0.2.7";
  EXPECT_TRUE(viaRelay(d));
  EXPECT_TRUE(viaRelay(Settings("FTP", ftpServer.Port())));
  EXPECT_TRUE(viaRelay(Settings("LDAP", ldap.Port())));
  EXPECT_EQ(relay.Connections(), 0);
}

TEST(HostProbes, ARelayThatRefusesOrTalksGarbageFails) {
  LineServer pop3(Pop3Script());
  for (const auto mode : {SocksScript::Mode::WantsPassword, SocksScript::Mode::Garbage}) {
    SocksRelay relay(SocksScript{mode});
    HostTestSettings s = Settings("TELNET", pop3.Port());
    s.socksHost = "127.0.0.1";
    s.socksPort = std::to_string(relay.Port());
    EXPECT_FALSE(RunHostTest(s).passed);
  }
  EXPECT_EQ(pop3.Connections(), 0);
}

// --- UDP and ICMP ------------------------------------------------------------

class SilentUdpServer : public UdpServer {
 public:
  SilentUdpServer() { Start(); }
  ~SilentUdpServer() override { Stop(); }

 protected:
  std::vector<std::string> Answer(const std::string&) override { return {}; }
};

int ClosedUdpPort() {
  SilentUdpServer server;
  return server.Port();
}

TEST(HostProbes, UdpFailsForUnknownHostsAndRefusedPorts) {
  SilentUdpServer listening;
  HostTestSettings s = Settings("Other", listening.Port());
  s.tcpConnection = false;
  s.timeOutSeconds = 1;
  EXPECT_TRUE(RunHostTest(s).passed);
  EXPECT_EQ(listening.Received().size(), 1u);

  s.port = std::to_string(ClosedUdpPort());
  EXPECT_FALSE(RunHostTest(s).passed) << "ICMP port unreachable";
}

TEST(HostProbes, PingPassesOnlyForAnAnsweringHost) {
  HostTestSettings s = Settings("Ping", 0);
  s.port = "";  // a ping has no port
  s.timeOutSeconds = 2;
  const HostTestResult local = RunHostTest(s);
  if (local.problem.find("no ICMP socket") != std::string::npos)
    GTEST_SKIP() << "no ICMP socket can be opened here: " << local.problem;
  EXPECT_TRUE(local.passed) << local.problem;
  s.host = "localhost";  // looked up first, with no port to look up with it
  const HostTestResult named = RunHostTest(s);
  EXPECT_TRUE(named.passed) << named.problem;
}

// Tests that would send packets past this machine run only in a network of
// their own without any interface up (ctest starts them so, as root, with
// KORVANE_PRIVATE_NETWORK set): nothing they send leaves the machine.
bool InPrivateNetwork() { return std::getenv("KORVANE_PRIVATE_NETWORK") != nullptr; }

TEST(HostProbesOffline, UnresolvableNameAndUnreachableHostFail) {
  if (!InPrivateNetwork()) GTEST_SKIP() << "runs only in a private network namespace";
  HostTestSettings s = Settings("Other", 9);
  s.tcpConnection = false;
  s.timeOutSeconds = 1;
  s.host = "no-such-host.invalid";
  EXPECT_FALSE(RunHostTest(s).passed) << "UDP to a name that does not resolve";
  s = Settings("Ping", 0);
  s.port = "";
  s.timeOutSeconds = 1;
  s.host = "192.0.2.254";
  EXPECT_FALSE(RunHostTest(s).passed) << "ping of an address nothing answers for";
}

}  // namespace
}  // namespace korvane::test
