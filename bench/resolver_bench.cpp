// Each resolver set-up of the engine's name lookup tests, side by side:
// getaddrinfo and the engine's lookup (WebNameLookupOn) on the same files,
// mounted over /etc's, with the set-up's name servers on port 53 of their
// addresses. Prints one line per set-up: what each gave and how long it
// took. Then what one lookup costs, in real and processor time, from the
// hosts file and from a name server that answers at once, beside
// getaddrinfo's cost for the same.
//
//     build/bench/korvane_resolver_bench
//
// Needs root: it runs itself again in a mount and network namespace of its
// own (unshare -mn), so neither the machine's files nor its port 53 are
// touched. Not run by CI.

#include <netdb.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <cstdlib>
#include <string>
#include <vector>

#include "korvane/engine/check_probes.h"
#include "korvane/platform/event_loop.h"
#include "resolver_setups.h"
#include "test_support.h"

namespace {

using korvane::test::AddressText;
using korvane::test::ResolverRow;
using korvane::test::RowOutcome;

std::string Outcome(const RowOutcome& outcome) {
  std::string text;
  for (const auto& found : outcome.found) text += (text.empty() ? "" : " / ") + AddressText(found);
  return text;
}

constexpr int kCostLookups = 5000;

double ProcessorSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Microseconds of real and of processor time per call of `lookUp`, over
// kCostLookups calls one after the other.
template <typename F>
void PrintCost(const char* what, F lookUp) {
  const auto start = std::chrono::steady_clock::now();
  const double processor = ProcessorSeconds();
  std::size_t found = 0;
  for (int i = 0; i < kCostLookups; ++i) found += lookUp() ? 1 : 0;
  const double real = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%-44s %8.1f us real %8.1f us processor (%zu of %d found)\n", what, real / kCostLookups * 1e6,
              (ProcessorSeconds() - processor) / kCostLookups * 1e6, found, kCostLookups);
}

// The cost of one lookup of `name`, by the engine and by getaddrinfo, on
// the files mounted now.
void PrintCosts(const std::string& source, const std::string& name) {
  korvane::EventLoop loop;
  const korvane::WebNameLookup lookUp = korvane::WebNameLookupOn(loop);
  PrintCost(("engine, " + source).c_str(), [&] {
    auto reported = std::make_shared<std::promise<bool>>();
    auto found = reported->get_future();
    lookUp(name, std::chrono::steady_clock::now() + std::chrono::seconds(5),
           [reported](korvane::WebNameLookupResult r) { reported->set_value(!r.addresses.empty()); });
    return found.get();
  });
  PrintCost(("getaddrinfo, " + source).c_str(), [&] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const bool found = ::getaddrinfo(name.c_str(), nullptr, &hints, &list) == 0;
    if (found) ::freeaddrinfo(list);
    return found;
  });
}

int PrintTable() {
  using namespace korvane::test;
  if (!BringLoopbackUp()) {
    std::fprintf(stderr, "the loopback interface cannot be brought up\n");
    return 1;
  }
  std::printf("%-92s | %-24s %7s | %-24s %7s | %s\n", "set-up", "getaddrinfo", "s", "engine", "s", "expected");
  for (const ResolverRow& row : ResolverRows()) {
    RowServers servers(row, 53);
    TempDir folder;
    const auto files = WriteRowFiles(row, folder.Path(), 53);
    if (!MountOver(files.resolvConf, "/etc/resolv.conf") || !MountOver(files.nsswitchConf, "/etc/nsswitch.conf") ||
        !MountOver(files.hosts, "/etc/hosts")) {
      std::fprintf(stderr, "the files cannot be mounted over /etc's\n");
      return 1;
    }
    const RowOutcome system = SystemLookups(row);
    const RowOutcome engine = EngineLookups(row, nullptr);
    for (const char* target : {"/etc/resolv.conf", "/etc/nsswitch.conf", "/etc/hosts"}) UnmountOver(target);
    std::printf("%-92s | %-24s %7.2f | %-24s %7.2f | %s, %.1f-%.1f s\n", row.setUp.c_str(), Outcome(system).c_str(),
                system.seconds, Outcome(engine).c_str(), engine.seconds, AddressText(row.expected).c_str(), row.least,
                row.most);
    std::fflush(stdout);
  }

  // The cost of one lookup: a hosts file of 1,000 names and one answering
  // name server.
  ResolverRow row;
  row.servers = {{"127.0.0.2", NameServerBehaviour::Answer}};
  RowServers servers(row, 53);
  TempDir folder;
  const auto files = WriteRowFiles(row, folder.Path(), 53);
  std::string hosts = ResolverHostsFile();
  for (int i = 0; i < 1000; ++i)
    hosts += "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250) + " host" + std::to_string(i) + ".test\n";
  WriteFileBytes(files.hosts, hosts);
  MountOver(files.resolvConf, "/etc/resolv.conf");
  MountOver(files.nsswitchConf, "/etc/nsswitch.conf");
  MountOver(files.hosts, "/etc/hosts");
  std::printf("\nOne lookup, %d one after the other:\n", kCostLookups);
  PrintCosts("hosts file (1,000 names)", "fileonly.test");
  PrintCosts("name server (A and AAAA)", "good.test");
  return 0;
}

}  // namespace

int main(int, char** argv) {
  if (std::getenv("KORVANE_PRIVATE_RESOLVER") != nullptr) return PrintTable();
  ::setenv("KORVANE_PRIVATE_RESOLVER", "1", 1);
  std::vector<char*> command = {const_cast<char*>("unshare"), const_cast<char*>("-mn"), argv[0], nullptr};
  ::execvp("unshare", command.data());
  std::perror("unshare -mn (needs root)");
  return 1;
}
