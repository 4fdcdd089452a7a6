/*
 * Sets up the resolver test rows and runs them. Each row lists its name servers, its resolv.conf
 * and nsswitch.conf text, the name to look up and the addresses and seconds glibc gives.
 * RowServers starts a row's servers on one shared port, and WriteRowFiles needs that port, so
 * servers come first. EngineLookups runs the row through the engine on a loop pointed at those
 * files; SystemLookups asks getaddrinfo, which reads the system's own files. MountOver can lay the
 * written files over the system paths inside a private mount namespace, where BringLoopbackUp
 * makes the servers reachable.
 */
#include "resolver_setups.h"

#include <net/if.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <stdexcept>

#include "korvane/engine/check_probes.h"
#include "korvane/platform/event_loop.h"
#include "resolver_files.h"

namespace korvane::test {

using Behaviour = NameServerBehaviour;

NameServerZone ResolverZone() {
  return {{"good.test", {"192.0.2.1"}},
          {"v6only.test", {"2001:db8::1"}},
          {"host.example.com", {"192.0.2.5"}},
          {"www.corp.example.com", {"192.0.2.20"}},
          {"www.corp", {"192.0.2.21"}},
          {"both.test", {"192.0.2.30"}}};
}

// fileonly.test exists only here, so finding it proves the files source was consulted.
std::string ResolverHostsFile() { return "127.0.0.1 localhost\n192.0.2.9 fileonly.test\n192.0.2.31 both.test\n"; }

// The static table is built on the first call only; later calls rebuild the small server locals
// but return the same vector.
const std::vector<ResolverRow>& ResolverRows() {
  const ResolverServer silent2{"127.0.0.2", Behaviour::Silent};
  const ResolverServer silent3{"127.0.0.3", Behaviour::Silent};
  const ResolverServer silent4{"127.0.0.4", Behaviour::Silent};
  const ResolverServer good2{"127.0.0.2", Behaviour::Answer};
  const ResolverServer good3{"127.0.0.3", Behaviour::Answer};
  const ResolverServer good4{"127.0.0.4", Behaviour::Answer};
  const std::vector<std::string> none;
  // Fields in order: label, servers, resolv.conf tail, nsswitch.conf, RES_OPTIONS, name, lookup
  // count, expected addresses, least and most seconds. In the first row, the silent first server
  // costs the default 5 s time-out before the second answers, hence 4.9 to 6.5 s. Immediate
  // answers get 0 to 0.5 s.
  static const std::vector<ResolverRow> rows = {
      // The servers in order, each try its time-out, for its attempts.
      {"two servers, the first silent (resolv.conf's defaults: timeout 5, attempts 2)", {silent2, good3}, "",
       "hosts: files dns\n", "", "good.test", 1, {"192.0.2.1"}, 4.9, 6.5},
      {"two servers, the first silent, timeout:1", {silent2, good3}, "options timeout:1\n", "hosts: files dns\n", "",
       "good.test", 1, {"192.0.2.1"}, 0.9, 2.0},
      {"three servers, timeout:1 attempts:1, the first two silent", {silent2, silent3, good4},
       "options timeout:1 attempts:1\n", "hosts: files dns\n", "", "good.test", 1, {"192.0.2.1"}, 1.9, 3.0},
      {"three servers silent, timeout:2 attempts:1 (each its own time-out: 2, 1, 2 s)", {silent2, silent3, silent4},
       "options timeout:2 attempts:1\n", "hosts: files dns\n", "", "good.test", 1, none, 4.9, 6.0},
      {"one server silent, timeout:1 (attempts 2, each 1 s)", {silent2}, "options timeout:1\n", "hosts: files dns\n",
       "", "good.test", 1, none, 1.9, 2.8},
      {"rotate timeout:1, the first of two servers silent, two lookups", {silent2, good3},
       "options rotate timeout:1\n", "hosts: files dns\n", "", "good.test", 2, {"192.0.2.1"}, 0.9, 1.8},
      {"RES_OPTIONS timeout:1 over resolv.conf's timeout:5, the first server silent", {silent2, good3},
       "options timeout:5\n", "hosts: files dns\n", "timeout:1", "good.test", 1, {"192.0.2.1"}, 0.9, 2.0},
      // Servers that answer at once but not for the name.
      {"REFUSED from the first server", {{"127.0.0.2", Behaviour::Refused}, good3}, "options timeout:1\n",
       "hosts: files dns\n", "", "good.test", 1, {"192.0.2.1"}, 0, 0.5},
      {"SERVFAIL from the first server", {{"127.0.0.2", Behaviour::ServerFailure}, good3}, "options timeout:1\n",
       "hosts: files dns\n", "", "good.test", 1, {"192.0.2.1"}, 0, 0.5},
      {"NXDOMAIN", {good2}, "options timeout:1\n", "hosts: files dns\n", "", "nosuch.test", 1, none, 0, 0.5},
      {"a truncated answer (TC), asked again over TCP", {{"127.0.0.2", Behaviour::Truncated}}, "options timeout:1\n",
       "hosts: files dns\n", "", "good.test", 1, {"192.0.2.1"}, 0, 0.5},
      {"a name server at ::1", {{"::1", Behaviour::Answer}}, "options timeout:1\n", "hosts: files dns\n", "",
       "good.test", 1, {"192.0.2.1"}, 0, 0.5},
      {"an AAAA-only name", {good2}, "options timeout:1\n", "hosts: files dns\n", "", "v6only.test", 1,
       {"2001:db8::1"}, 0, 0.5},
      // The search list and ndots.
      {"search nope.test example.com, a name without a dot", {good2}, "search nope.test example.com\n",
       "hosts: files dns\n", "", "host", 1, {"192.0.2.5"}, 0, 0.5},
      {"ndots:2, a name of one dot: the search list first", {good2}, "search example.com\noptions ndots:2\n",
       "hosts: files dns\n", "", "www.corp", 1, {"192.0.2.20"}, 0, 0.5},
      {"search example.com, then domain nope.test: the last line wins", {good2},
       "search example.com\ndomain nope.test\n", "hosts: files dns\n", "", "host", 1, none, 0, 0.5},
      {"ndots 1, a name of one dot: as it is first", {good2}, "search example.com\n", "hosts: files dns\n", "",
       "www.corp", 1, {"192.0.2.21"}, 0, 0.5},
      {"search a.test b.test, the server silent: the search ends, the name as it is is still asked", {silent2},
       "search a.test b.test\noptions timeout:1 attempts:1\n", "hosts: files dns\n", "", "xyz", 1, none, 1.9, 2.8},
      // The hosts file and nsswitch.conf.
      {"hosts: files dns, a name in both", {good2}, "", "hosts: files dns\n", "", "both.test", 1, {"192.0.2.31"}, 0,
       0.5},
      {"hosts: dns files, a name in both", {good2}, "", "hosts: dns files\n", "", "both.test", 1, {"192.0.2.30"}, 0,
       0.5},
      {"hosts: dns files, the server silent, a name only in the hosts file", {silent2}, "options timeout:1\n",
       "hosts: dns files\n", "", "fileonly.test", 1, {"192.0.2.9"}, 1.9, 2.8},
      {"hosts: dns [NOTFOUND=return] files, NXDOMAIN, a name only in the hosts file", {good2}, "",
       "hosts: dns [NOTFOUND=return] files\n", "", "fileonly.test", 1, none, 0, 0.5},
      {"hosts: dns [UNAVAIL=return] files, the server silent, a name only in the hosts file", {silent2},
       "options timeout:1 attempts:1\n", "hosts: dns [UNAVAIL=return] files\n", "", "fileonly.test", 1, none, 0.9,
       1.8},
      {"hosts: dns [!UNAVAIL=return] files, NXDOMAIN, a name only in the hosts file", {good2}, "",
       "hosts: dns [!UNAVAIL=return] files\n", "", "fileonly.test", 1, none, 0, 0.5},
      {"hosts: dns [NOTFOUND=maybe] files: a line that cannot be read leaves no source", {good2}, "",
       "hosts: dns [NOTFOUND=maybe] files\n", "", "good.test", 1, none, 0, 0.5},
      {"nsswitch.conf's last line without a line end is not read (hosts: dns [NOTFOUND=return] files)", {good2}, "",
       "hosts: dns [NOTFOUND=return] files", "", "fileonly.test", 1, {"192.0.2.9"}, 0, 0.5},
      {"hosts: mdns4_minimal [NOTFOUND=return] dns files, a name only in the hosts file", {good2}, "",
       "hosts: mdns4_minimal [NOTFOUND=return] dns files\n", "", "fileonly.test", 1, {"192.0.2.9"}, 0, 0.5},
  };
  return rows;
}

// Each server after the first is asked for the port the one before it bound, so all share the
// first server's port. With `port` 0, a port the system picks for the first address may be taken
// on a later one. That bind throws, and the whole set is started again, for 21 attempts in all. A
// nonzero `port` is not retried.
RowServers::RowServers(const ResolverRow& row, std::uint16_t port) {
  // The first server's port must be free on every address of the row: a
  // taken one starts them all again on another.
  for (int attempt = 0;; ++attempt) {
    // Destroys the servers of a failed attempt so their ports are released before binding again.
    servers_.clear();
    std::uint16_t chosen = port;
    try {
      for (const ResolverServer& s : row.servers) {
        servers_.push_back(std::make_unique<NameServer>(s.address, chosen, s.behaviour, ResolverZone()));
        chosen = servers_.back()->Port();
      }
      // Set only once every server is bound, so Port() never names a partly started set.
      port_ = chosen;
      return;
    } catch (const std::runtime_error&) {
      if (port != 0 || attempt == 20) throw;
    }
  }
}

// The addresses become resolv.conf's nameserver lines in row order, all on the single `port`. The
// server order in the row therefore decides which server is asked first.
ResolverFiles WriteRowFiles(const ResolverRow& row, const std::string& folder, std::uint16_t port) {
  std::vector<std::string> addresses;
  for (const ResolverServer& s : row.servers) addresses.push_back(s.address);
  return WriteResolverFiles(folder, addresses, port, row.resolvConf, ResolverHostsFile(), row.nsswitch);
}

namespace {

// RES_OPTIONS as `value` while it lives (empty: left as it is).
class ResOptions {
 public:
  // set_ records whether this object set the variable, so the destructor unsets only what it set.
  // An empty value leaves any existing RES_OPTIONS untouched.
  explicit ResOptions(const std::string& value) : set_(!value.empty()) {
    if (set_) ::setenv("RES_OPTIONS", value.c_str(), 1);
  }
  ~ResOptions() {
    if (set_) ::unsetenv("RES_OPTIONS");
  }
  // Copying is deleted so exactly one destructor unsets the variable.
  ResOptions(const ResOptions&) = delete;
  ResOptions& operator=(const ResOptions&) = delete;

 private:
  bool set_;
};

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// A fresh loop per call keeps rows apart. Its files are set before the lookup function is made
// from it. The timer starts after setup, so only the lookups are measured.
RowOutcome EngineLookups(const ResolverRow& row, const ResolverFiles* files, std::chrono::steady_clock::duration limit) {
  EventLoop loop;
  if (files && !SetLoopResolverFiles(loop, *files)) throw std::runtime_error("the loop's resolver files were not set");
  // Lives until the function returns, so RES_OPTIONS covers every lookup of the row.
  const ResOptions options(row.resOptions);
  const WebNameLookup lookUp = WebNameLookupOn(loop);
  RowOutcome outcome;
  const auto start = std::chrono::steady_clock::now();
  // Each lookup waits on its future before the next starts, so lookups run one after another, as
  // the row's timing bounds assume.
  for (int i = 0; i < row.lookups; ++i) {
    // The promise is shared so the callback, which may be copied or outlive this iteration, keeps
    // it alive until it reports.
    auto reported = std::make_shared<std::promise<std::vector<std::string>>>();
    auto found = reported->get_future();
    // The deadline is taken per lookup: with two lookups and a 30 s limit, each gets its own 30 s.
    lookUp(row.name, std::chrono::steady_clock::now() + limit,
           [reported](WebNameLookupResult result) { reported->set_value(std::move(result.addresses)); });
    std::vector<std::string> addresses = found.get();
    // Sorted to match the row's sorted expected list.
    std::sort(addresses.begin(), addresses.end());
    outcome.found.push_back(std::move(addresses));
  }
  outcome.seconds = SecondsSince(start);
  return outcome;
}

RowOutcome SystemLookups(const ResolverRow& row) {
  const ResOptions options(row.resOptions);
  RowOutcome outcome;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < row.lookups; ++i) {
    addrinfo hints{};
    // AF_UNSPEC returns both IPv4 and IPv6 answers. SOCK_STREAM keeps one entry per address
    // instead of one per socket type.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    std::vector<std::string> addresses;
    // On failure the row gets an empty list, meaning the name does not resolve. freeaddrinfo runs
    // only on success, the only case where getaddrinfo fills `list`.
    if (::getaddrinfo(row.name.c_str(), nullptr, &hints, &list) == 0) {
      for (const addrinfo* a = list; a; a = a->ai_next) {
        char text[NI_MAXHOST] = {};
        // NI_NUMERICHOST turns the address into text without a reverse lookup. Entries that cannot
        // be converted are skipped.
        if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) continue;
        // Drops repeats, since one address may come back in more than one entry.
        if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) addresses.emplace_back(text);
      }
      ::freeaddrinfo(list);
    }
    std::sort(addresses.begin(), addresses.end());
    outcome.found.push_back(std::move(addresses));
  }
  outcome.seconds = SecondsSince(start);
  return outcome;
}

std::string AddressText(const std::vector<std::string>& addresses) {
  if (addresses.empty()) return "(none)";
  std::string text;
  for (const std::string& a : addresses) text += (text.empty() ? "" : ", ") + a;
  return text;
}

// The interface flags are read first and IFF_UP is added to them, so the other flags are kept. An
// interface already up returns true without a second ioctl.
bool BringLoopbackUp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  // Copies at most IFNAMSIZ-1 bytes, so the zeroed request keeps a terminating null.
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (up && !(request.ifr_flags & IFF_UP)) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  ::close(fd);
  return up;
}

// With MS_BIND, the file-system type and data arguments are ignored, so both are null.
bool MountOver(const std::string& file, const std::string& target) {
  return ::mount(file.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

// MNT_DETACH detaches the mount at once, even while it is still in use. The result is ignored.
void UnmountOver(const std::string& target) { ::umount2(target.c_str(), MNT_DETACH); }

}  // namespace korvane::test
