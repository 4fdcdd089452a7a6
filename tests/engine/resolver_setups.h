#pragma once
// The resolver set-ups the engine's name lookups are held to, each with
// what the system resolver (glibc's getaddrinfo) gives on it and how long
// it takes, and the means to run one: its name servers (NameServer), its
// files, the engine's lookups (WebNameLookupOn, on a loop of its own) and
// getaddrinfo's. The name lookup tests, the side-by-side test and
// bench/resolver_bench.cpp share them.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "korvane/engine/host_probes.h"
#include "servers/name_server.h"

namespace korvane::test {

// A name server of a set-up: its address (its port is the set-up's) and
// how it behaves.
struct ResolverServer {
  std::string address;
  NameServerBehaviour behaviour = NameServerBehaviour::Answer;
};

// One set-up. Every server answers from ResolverZone(); the hosts file is
// ResolverHostsFile().
struct ResolverRow {
  std::string setUp;                    // what it is, for a table
  std::vector<ResolverServer> servers;  // resolv.conf's "nameserver" lines, in order
  std::string resolvConf;               // resolv.conf's lines after them
  std::string nsswitch = "hosts: files dns\n";
  std::string resOptions;  // RES_OPTIONS for its lookups; empty: not set
  std::string name;        // looked up
  int lookups = 1;         // one after the other
  // What each lookup gives, as the system resolver gives it: the addresses
  // in text, sorted; empty: the name does not resolve.
  std::vector<std::string> expected;
  // The seconds all its lookups take together, as the system resolver
  // takes them, with room for a loaded machine.
  double least = 0;
  double most = 0;
};

// The names every server of a set-up knows.
NameServerZone ResolverZone();
// The hosts file of every set-up.
std::string ResolverHostsFile();
// Every set-up.
const std::vector<ResolverRow>& ResolverRows();

// A set-up's name servers, running on one port of their addresses.
class RowServers {
 public:
  // `port` 0: one the system chooses, free on every address. Raises
  // std::runtime_error when the servers cannot be bound.
  RowServers(const ResolverRow& row, std::uint16_t port);
  std::uint16_t Port() const { return port_; }
  const std::vector<std::unique_ptr<NameServer>>& Servers() const { return servers_; }

 private:
  std::vector<std::unique_ptr<NameServer>> servers_;
  std::uint16_t port_ = 0;
};

// The set-up's resolv.conf, nsswitch.conf and hosts file, written into
// `folder`, for lookups on `port`.
ResolverFiles WriteRowFiles(const ResolverRow& row, const std::string& folder, std::uint16_t port);

// What a set-up's lookups gave and took.
struct RowOutcome {
  std::vector<std::vector<std::string>> found;  // each lookup's addresses, sorted
  double seconds = 0;                           // all of them together
};

// The row's lookups by the engine (WebNameLookupOn on a loop of its own,
// pointed at `files`; nullptr: the system's files), each within `limit`.
// RES_OPTIONS is set as the row says while they run.
RowOutcome EngineLookups(const ResolverRow& row, const ResolverFiles* files,
                         std::chrono::steady_clock::duration limit = std::chrono::seconds(30));
// The row's lookups by getaddrinfo (AF_UNSPEC, SOCK_STREAM), on the
// system's files.
RowOutcome SystemLookups(const ResolverRow& row);

// "a, b" of `addresses`; "(none)" when empty.
std::string AddressText(const std::vector<std::string>& addresses);

// For the side by side with getaddrinfo: in a mount and network namespace
// of this process's own (unshare -mn), brings the loopback interface up.
// False when it cannot.
bool BringLoopbackUp();
// Mounts `file` over `target` (a bind mount, in this process's mount
// namespace); false when it cannot. UnmountOver takes it off again.
bool MountOver(const std::string& file, const std::string& target);
void UnmountOver(const std::string& target);

}  // namespace korvane::test
