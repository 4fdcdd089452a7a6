// The engine's name lookups held to the system resolver: a table of resolver
// set-ups (resolver_setups.h) against name servers of the test's own, the
// bounds of a lookup (its deadline, the stop, its sockets), files that
// change, a host monitor and an alert mail behind a silent first name
// server, and, where the test can have a mount and network namespace of
// its own, the same set-ups side by side with getaddrinfo.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine_fixture.h"
#include "korvane/engine/alert_notifier.h"
#include "korvane/engine/check_probes.h"
#include "korvane/engine/host_probes.h"
#include "korvane/platform/event_loop.h"
#include "korvane/platform/ini_file.h"
#include "resolver_files.h"
#include "resolver_setups.h"
#include "servers/line_server.h"
#include "servers/name_server.h"
#include "servers/smtp_server.h"
#include "test_support.h"

namespace korvane::test {
namespace {

using namespace std::chrono_literals;
using Behaviour = NameServerBehaviour;

// Each set-up gives what the system resolver gives, in its time.
TEST(EngineNameLookups, EachResolverSetUpGivesWhatTheSystemResolverGives) {
  for (const ResolverRow& row : ResolverRows()) {
    SCOPED_TRACE(row.setUp);
    RowServers servers(row, 0);
    TempDir folder;
    const ResolverFiles files = WriteRowFiles(row, folder.Path(), servers.Port());
    const RowOutcome outcome = EngineLookups(row, &files);
    for (const std::vector<std::string>& found : outcome.found) EXPECT_EQ(AddressText(found), AddressText(row.expected));
    EXPECT_GE(outcome.seconds, row.least);
    EXPECT_LE(outcome.seconds, row.most);
  }
}

// A set-up of `servers` and `resolvConf` (lines after the servers').
ResolverRow SetUpOf(std::vector<ResolverServer> servers, std::string resolvConf = "") {
  ResolverRow row;
  row.servers = std::move(servers);
  row.resolvConf = std::move(resolvConf);
  return row;
}

// A lookup made once a set-up's servers exist (the engine's loop outlives
// the call).
std::future<WebNameLookupResult> LookUp(EventLoop& loop, const std::string& name, std::chrono::steady_clock::duration limit) {
  auto reported = std::make_shared<std::promise<WebNameLookupResult>>();
  auto found = reported->get_future();
  WebNameLookupOn(loop)(name, std::chrono::steady_clock::now() + limit,
                        [reported](WebNameLookupResult result) { reported->set_value(std::move(result)); });
  return found;
}

// resolv.conf's defaults would wait 5 s for each of two silent servers,
// twice: the lookup's own deadline ends it, whatever try is under way.
TEST(EngineNameLookups, TheDeadlineBoundsTheWholeLookupNeverOneTry) {
  const ResolverRow row = SetUpOf({{"127.0.0.2", Behaviour::Silent}, {"127.0.0.3", Behaviour::Silent}});
  RowServers servers(row, 0);
  TempDir folder;
  EventLoop loop;
  ASSERT_TRUE(SetLoopResolverFiles(loop, WriteRowFiles(row, folder.Path(), servers.Port())));
  const auto start = std::chrono::steady_clock::now();
  const WebNameLookupResult result = LookUp(loop, "good.test", 1500ms).get();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(result.addresses.empty());
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 2500ms);
}

// The loop's waits end (the engine stops) 300 ms into a lookup whose server
// never answers: it ends at once, as stopped.
TEST(EngineNameLookups, TheEndOfTheLoopsWaitsEndsALookupAtOnce) {
  const ResolverRow row = SetUpOf({{"127.0.0.2", Behaviour::Silent}});
  RowServers servers(row, 0);
  TempDir folder;
  EventLoop loop;
  ASSERT_TRUE(SetLoopResolverFiles(loop, WriteRowFiles(row, folder.Path(), servers.Port())));
  auto found = LookUp(loop, "good.test", 30s);
  std::this_thread::sleep_for(300ms);
  const auto ended = std::chrono::steady_clock::now();
  loop.EndWaits();
  ASSERT_EQ(found.wait_for(10s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - ended, 300ms);
  const WebNameLookupResult result = found.get();
  EXPECT_TRUE(result.stopped);
  EXPECT_TRUE(result.addresses.empty());
  EXPECT_EQ(servers.Servers()[0]->Queries().size(), 2u) << "A and AAAA, once";
}

// Three servers, the first two silent and the third answering only over
// TCP: every server gets its turn, yet the lookup never holds more than one
// server's sockets (its UDP socket, then its TCP one): a web fetch's two.
TEST(EngineNameLookups, EveryServerGetsItsTurnWithOneServersSocketsAtATime) {
  const ResolverRow row = SetUpOf(
      {{"127.0.0.2", Behaviour::Silent}, {"127.0.0.3", Behaviour::Silent}, {"127.0.0.4", Behaviour::Truncated}},
      "options timeout:1 attempts:1\n");
  RowServers servers(row, 0);
  TempDir folder;
  EventLoop loop;
  ASSERT_TRUE(SetLoopResolverFiles(loop, WriteRowFiles(row, folder.Path(), servers.Port())));
  const std::size_t before = loop.WatchCount();
  std::atomic<bool> done{false};
  std::atomic<std::size_t> most{0};
  std::thread watch([&] {
    while (!done) {
      most = std::max<std::size_t>(most, loop.WatchCount() - before);
      std::this_thread::sleep_for(1ms);
    }
  });
  const WebNameLookupResult result = LookUp(loop, "good.test", 30s).get();
  done = true;
  watch.join();
  EXPECT_EQ(result.addresses, (std::vector<std::string>{"192.0.2.1"}));
  EXPECT_GE(most.load(), 1u) << "the lookup's sockets were seen";
  EXPECT_LE(most.load(), kWebFetchDescriptors);
  for (const auto& server : servers.Servers()) EXPECT_FALSE(server->Queries().empty()) << server->Address();
  bool overTcp = false;
  for (const NameServerQuery& q : servers.Servers()[2]->Queries()) overTcp = overTcp || q.tcp;
  EXPECT_TRUE(overTcp);
  EXPECT_EQ(loop.WatchCount(), before) << "every socket closed";
}

// Replaces `path` whole (a new file under the name), as editors and package
// managers do.
void Replace(const std::string& path, const std::string& bytes) {
  WriteFileBytes(path + ".new", bytes);
  std::filesystem::rename(path + ".new", path);
}

// One loop, three lookups: each file changed between them is read again.
TEST(EngineNameLookups, AChangedFileIsReadAgainByTheNextLookup) {
  const ResolverRow row = SetUpOf({{"127.0.0.2", Behaviour::Silent}, {"127.0.0.3", Behaviour::Answer}},
                                  "options timeout:1 attempts:1\n");
  RowServers servers(row, 0);
  TempDir folder;
  EventLoop loop;
  const ResolverFiles files = WriteRowFiles(row, folder.Path(), servers.Port());
  ASSERT_TRUE(SetLoopResolverFiles(loop, files));
  EXPECT_EQ(LookUp(loop, "both.test", 10s).get().addresses, (std::vector<std::string>{"192.0.2.31"}));

  Replace(files.nsswitchConf, "hosts: dns files\n");
  Replace(files.resolvConf, "nameserver 127.0.0.3\n");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(LookUp(loop, "both.test", 10s).get().addresses, (std::vector<std::string>{"192.0.2.30"}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 800ms) << "the silent server is no longer named";

  Replace(files.hosts, "192.0.2.10 fileonly.test\n");
  EXPECT_EQ(LookUp(loop, "fileonly.test", 10s).get().addresses, (std::vector<std::string>{"192.0.2.10"}));
}

// --- The engine's monitors and mails behind a silent first name server ---

class SilentFirstNameServerTest : public EngineFixture {
 protected:
  // resolv.conf's defaults: the first server (silent) is given its 5 s.
  void PointAt(Engine& engine, std::uint16_t port) {
    const ResolverFiles files = WriteResolverFiles(resolver_.Path(), {"127.0.0.2", "127.0.0.3"}, port);
    ASSERT_TRUE(SetLoopResolverFiles(*engine.State().loop, files));
  }
  // The silent first server and the second one, which knows `name` as
  // 127.0.0.1, on one port.
  void StartNameServers(const std::string& name) {
    for (int attempt = 0; attempt < 20 && !second_; ++attempt) {
      try {
        first_ = std::make_unique<NameServer>("127.0.0.2", 0, Behaviour::Silent);
        second_ = std::make_unique<NameServer>("127.0.0.3", first_->Port(), Behaviour::Answer,
                                               NameServerZone{{name, {"127.0.0.1"}}});
      } catch (const std::runtime_error&) {
        // That port is taken on the second address: another one.
      }
    }
    ASSERT_TRUE(second_);
  }

  TempDir resolver_;
  std::unique_ptr<NameServer> first_, second_;
};

TEST_F(SilentFirstNameServerTest, AHostMonitorByNameReadsOk) {
  LineServer server(LineScript{});
  StartNameServers("server.korvane.test");
  WriteFileBytes(MonitorFile(), Section(0, "HOST",
                                        "HostType=Telnet\r\nHost=server.korvane.test\r\nTimeOut=10\r\nPort=" +
                                            std::to_string(server.Port()) + "\r\n"));
  auto engine = Start();
  PointAt(*engine, first_->Port());
  Pass(*engine);
  EXPECT_EQ(Read("0", "Status"), "OK") << LogText();
  EXPECT_FALSE(first_->Queries().empty());
  EXPECT_EQ(server.Connections(), 1);
}

TEST_F(SilentFirstNameServerTest, AFailureMailToAServerByNameGoesOut) {
  SmtpServer smtp;
  StartNameServers("mail.korvane.test");
  IniFile(install_.File("Korvane.ini")).WriteString("SMTP", "Host", "mail.korvane.test");
  IniFile(install_.File("Korvane.ini")).WriteString("SMTP", "Port", std::to_string(smtp.Port()));
  IniFile(install_.File("Korvane.ini")).WriteString("SMTP", "SenderAddress", "korvane@local");
  WriteFileBytes(install_.File("big.txt"), "more than nothing");
  WriteFileBytes(MonitorFile(), Section(0, "FILE",
                                        "Filename=" + install_.File("big.txt") +
                                            "\r\nNotificationExtends=1\r\nExtSize=0\r\nExtendValue=Bytes\r\n"
                                            "EMailRecipients=ops@example.org\r\n"));
  auto engine = Start(MakeEngineNotifier());
  PointAt(*engine, first_->Port());
  Pass(*engine);
  EXPECT_EQ(smtp.Messages().size(), 1u) << LogText();
  EXPECT_FALSE(first_->Queries().empty());
}

// --- Side by side with getaddrinfo ------------------------------------------

// Each set-up's files over /etc's and its servers on port 53 of their
// addresses, then getaddrinfo and the engine on the system's files: both
// give the row's addresses, in the row's time. Runs only where ctest starts
// it in a mount and network namespace of its own (ResolverSideBySide in
// CMakeLists.txt: unshare -mn, as root, with KORVANE_PRIVATE_RESOLVER set).
TEST(ResolverSideBySide, TheEngineAndGetaddrinfoAgreeOnEverySetUp) {
  if (std::getenv("KORVANE_PRIVATE_RESOLVER") == nullptr)
    GTEST_SKIP() << "runs only in a mount and network namespace of its own";
  ASSERT_TRUE(BringLoopbackUp());
  for (const ResolverRow& row : ResolverRows()) {
    SCOPED_TRACE(row.setUp);
    RowServers servers(row, 53);
    TempDir folder;
    const ResolverFiles files = WriteRowFiles(row, folder.Path(), 53);
    ASSERT_TRUE(MountOver(files.resolvConf, "/etc/resolv.conf"));
    ASSERT_TRUE(MountOver(files.nsswitchConf, "/etc/nsswitch.conf"));
    ASSERT_TRUE(MountOver(files.hosts, "/etc/hosts"));
    const RowOutcome system = SystemLookups(row);
    const RowOutcome engine = EngineLookups(row, nullptr);
    for (const char* target : {"/etc/resolv.conf", "/etc/nsswitch.conf", "/etc/hosts"}) UnmountOver(target);
    for (const auto& found : system.found) EXPECT_EQ(AddressText(found), AddressText(row.expected)) << "getaddrinfo";
    for (const auto& found : engine.found) EXPECT_EQ(AddressText(found), AddressText(row.expected)) << "the engine";
    EXPECT_GE(system.seconds, row.least) << "getaddrinfo";
    EXPECT_LE(system.seconds, row.most) << "getaddrinfo";
    EXPECT_GE(engine.seconds, row.least) << "the engine";
    EXPECT_LE(engine.seconds, row.most) << "the engine";
  }
}

}  // namespace
}  // namespace korvane::test
