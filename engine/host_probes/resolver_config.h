#pragma once
// The system resolver's configuration, read as glibc's getaddrinfo reads it,
// for the engine's own name lookups (Resolve, net_on_loop.h): the name
// servers, search list and options of resolv.conf (RES_OPTIONS and
// LOCALDOMAIN of the environment over it), the sources of nsswitch.conf's
// "hosts:" line with their actions, and the hosts file.
//
// The parsers take text and never fail: a line they cannot read is passed
// over, and a missing file reads as glibc reads it missing. ResolverFilesCache
// keeps what one loop read, and reads a file again only when it changed.

#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "korvane/engine/host_probes.h"
#include "korvane/platform/file_io.h"

namespace korvane::host_probes {

// glibc's bounds and defaults (resolv.h: MAXNS, RES_TIMEOUT, RES_MAXRETRANS,
// RES_DFLRETRY, RES_MAXRETRY, RES_MAXNDOTS).
inline constexpr std::size_t kMostNameServers = 3;
inline constexpr int kDefaultTryTimeOutSeconds = 5;
inline constexpr int kMostTryTimeOutSeconds = 30;
inline constexpr int kDefaultAttempts = 2;
inline constexpr int kMostAttempts = 5;
inline constexpr int kMostNdots = 15;

// An IPv4 or IPv6 address of a name server or of a hosts file line.
struct IpAddress {
  int family = AF_INET;
  in_addr v4{};
  in6_addr v6{};
};

// What resolv.conf says, with glibc's defaults where it is silent.
struct ResolvConf {
  // In the file's order, at most kMostNameServers (later lines are passed
  // over, as glibc passes them over); none named: 127.0.0.1.
  std::vector<IpAddress> servers;
  // The search list, without leading or trailing dots ("" stands for the
  // root).
  std::vector<std::string> search;
  int ndots = 1;
  // The try of the first server waits this long (TryTimeOutSeconds).
  int timeOutSeconds = kDefaultTryTimeOutSeconds;
  // Rounds over the servers; at least 1.
  int attempts = kDefaultAttempts;
  bool rotate = false;      // each query starts at the next server
  bool noTldQuery = false;  // a name without a dot is never asked as it is
  bool useTcp = false;      // use-vc: every query over TCP
  bool noAaaa = false;      // no-aaaa: IPv6 addresses are never asked for
};

// `text` (a resolv.conf; empty when there is none) as glibc reads it: the
// last "search" or "domain" line gives the search list, "nameserver" lines
// their servers, "options" lines ndots, timeout, attempts (each clamped to
// glibc's bounds), rotate, no-tld-query, use-vc and no-aaaa (others are
// passed over). Then `resOptions` (RES_OPTIONS) is read as one more options
// line, and `localDomain` (LOCALDOMAIN, when it is set) replaces the search
// list. With no search list from either, it is the domain of `hostName`
// (what follows its first dot), when it has one.
ResolvConf ParseResolvConf(std::string_view text, std::string_view resOptions,
                           std::optional<std::string_view> localDomain, std::string_view hostName);

// The seconds a try of the server at `index` (its place in resolv.conf, not
// in a rotated order) waits for its answer, as glibc's: the first server
// `timeOutSeconds`, a later one `timeOutSeconds` << index divided by the
// number of servers, and never less than 1.
int TryTimeOutSeconds(const ResolvConf& conf, std::size_t index);

// The outcome of a source of nsswitch.conf, as its actions name them.
enum class SourceStatus { Success, NotFound, Unavailable, TryAgain };
inline constexpr std::size_t kSourceStatuses = 4;

// The sources this resolver serves.
enum class HostsSource { Files, Dns };

// One source of the "hosts:" line and its actions.
struct HostsStep {
  HostsSource source = HostsSource::Files;
  // By status (SourceStatus as the index): true when the lookup ends with
  // this source's outcome, false when it goes on to the next source.
  // glibc's defaults: it ends on success only.
  std::array<bool, kSourceStatuses> returns{true, false, false, false};
};

// The sources of `text`'s (an nsswitch.conf's) first "hosts:" line (that
// ends with a line end, as glibc reads only such lines) in their order, with their actions ("[NOTFOUND=return]", "[!UNAVAIL=return]", ...;
// "merge" counts as "continue"; statuses and actions in any letter case,
// the database's and the sources' names as written, as glibc reads them).
// A source this resolver cannot serve (mdns4_minimal, myhostname, resolve
// ...) is passed over with its bracket. "files dns", glibc's default, when
// there is no such line; none at all (every lookup fails, as glibc's do)
// when the line cannot be read (a bracket not closed or before every
// source, an unknown status or action). Also "files dns" when the line
// names no source served here: glibc would serve it by modules this
// resolver lacks, and "files dns" is what such a machine resolves with
// besides (c-ares, too, reads "resolve" as DNS).
std::vector<HostsStep> ParseNsswitchHosts(std::string_view text);

// The names of a hosts file and their addresses.
class HostsTable {
 public:
  HostsTable() = default;
  // The lines of `text`: an address, its canonical name, its aliases; "#"
  // begins a comment. A line whose address is none is passed over.
  explicit HostsTable(std::string_view text);

  // The addresses of `name` (letter case ignored) of `family` (AF_INET,
  // AF_INET6, or AF_UNSPEC for both) from every line that names it, in the
  // file's order, each once. Empty when none.
  std::vector<IpAddress> Find(std::string_view name, int family) const;

 private:
  std::unordered_map<std::string, std::vector<IpAddress>> addresses_;  // by the name in lower case
};

// The three files as one lookup reads them. Immutable and shared: a lookup
// keeps what it began with while the files change under it.
struct ResolverSetup {
  std::shared_ptr<const ResolvConf> conf;
  std::shared_ptr<const std::vector<HostsStep>> steps;
  // nullptr: the hosts file cannot be read (the files source is
  // unavailable, as glibc's is then).
  std::shared_ptr<const HostsTable> hosts;
};

// What one loop read of its files. Invalidation: a file is read again when
// its FileStamp (device, inode, size, modification and change times, in
// nanoseconds; or that it is missing) differs from the one taken before it
// was last read, as glibc tests resolv.conf for a reload; resolv.conf also
// when RES_OPTIONS or LOCALDOMAIN changed. A change that keeps every part
// of the stamp (a rewrite of the same size within the file system's clock
// tick) is not seen, as glibc does not see it. Belongs to one thread (the
// loop's).
class ResolverFilesCache {
 public:
  // The setup of `files` as they are now: three stat calls and two getenv
  // calls, and a read of each file that changed (or of all of them, for
  // other paths than the last call's). Never raises but for want of memory.
  ResolverSetup Current(const ResolverFiles& files);

 private:
  ResolverFiles files_;
  bool read_ = false;
  FileStamp resolvConfStamp_, nsswitchStamp_, hostsStamp_;
  std::optional<std::string> resOptions_, localDomain_;
  ResolverSetup setup_;
};

}  // namespace korvane::host_probes
