// Destination address selection, as getaddrinfo makes it. glibc's default
// table (gai.conf with no lines) still gives IPv4 addresses (as
// ::ffff:0:0/96) precedence 10, below every IPv6 one, as RFC 3484 did.

#include "address_order.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace korvane::host_probes {

namespace {

// RFC 6724's scopes.
constexpr int kLinkLocalScope = 2;
constexpr int kSiteLocalScope = 5;
constexpr int kGlobalScope = 14;

struct Policy {
  std::array<unsigned char, 16> prefix;
  int bits;
  int value;
};

// glibc's default precedences and labels, most specific prefix first.
// clang-format off
constexpr Policy kPrecedences[] = {
    {{0,0,0,0, 0,0,0,0, 0,0,0,0, 0,0,0,1},              128, 50},  // ::1/128
    {{0,0,0,0, 0,0,0,0, 0,0,0xff,0xff, 0,0,0,0},         96, 10},  // ::ffff:0:0/96
    {{0,0,0,0, 0,0,0,0, 0,0,0,0, 0,0,0,0},               96, 20},  // ::/96
    {{0x20,0x02},                                         16, 30},  // 2002::/16
    {{},                                                   0, 40},  // ::/0
};
constexpr Policy kLabels[] = {
    {{0,0,0,0, 0,0,0,0, 0,0,0,0, 0,0,0,1},              128, 0},   // ::1/128
    {{0,0,0,0, 0,0,0,0, 0,0,0xff,0xff, 0,0,0,0},         96, 4},   // ::ffff:0:0/96
    {{0,0,0,0, 0,0,0,0, 0,0,0,0, 0,0,0,0},               96, 3},   // ::/96
    {{0x20,0x01,0,0},                                     32, 7},   // 2001:0::/32
    {{0x20,0x02},                                         16, 2},   // 2002::/16
    {{0xfe,0xc0},                                         10, 5},   // fec0::/10
    {{0xfc},                                               7, 6},   // fc00::/7
    {{},                                                   0, 1},   // ::/0
};
// clang-format on

// The bits `a` and `b` share from the first.
int CommonPrefixBits(const in6_addr& a, const in6_addr& b) {
  int bits = 0;
  for (int i = 0; i < 16; ++i) {
    const unsigned differ = static_cast<unsigned>(a.s6_addr[i] ^ b.s6_addr[i]);
    if (differ == 0) {
      bits += 8;
      continue;
    }
    for (unsigned mask = 0x80; (differ & mask) == 0; mask >>= 1) ++bits;
    break;
  }
  return bits;
}

template <std::size_t N>
int PolicyOf(const Policy (&table)[N], const in6_addr& a) {
  for (const Policy& p : table) {
    in6_addr prefix{};
    std::memcpy(prefix.s6_addr, p.prefix.data(), 16);
    if (CommonPrefixBits(a, prefix) >= p.bits) return p.value;
  }
  return table[N - 1].value;
}

// `address` as an IPv6 address (IPv4 as ::ffff:a.b.c.d); nothing else when
// the family is neither.
bool AsIpv6(const sockaddr_storage& address, in6_addr& out) {
  if (address.ss_family == AF_INET6) {
    out = reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr;
    return true;
  }
  if (address.ss_family != AF_INET) return false;
  out = in6_addr{};
  out.s6_addr[10] = out.s6_addr[11] = 0xff;
  std::memcpy(&out.s6_addr[12], &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr, 4);
  return true;
}

int ScopeOf(const in6_addr& a) {
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    // IPv4 loopback and link-local addresses are of link scope.
    if (a.s6_addr[12] == 127 || (a.s6_addr[12] == 169 && a.s6_addr[13] == 254)) return kLinkLocalScope;
    return kGlobalScope;
  }
  if (IN6_IS_ADDR_MULTICAST(&a)) return a.s6_addr[1] & 0x0f;
  if (IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_LINKLOCAL(&a)) return kLinkLocalScope;
  if (IN6_IS_ADDR_SITELOCAL(&a)) return kSiteLocalScope;
  return kGlobalScope;
}

struct Destination {
  Address address;
  bool usable = false;
  bool ipv6 = false;
  int scope = kGlobalScope;
  int sourceScope = 0;
  int label = 0;
  int sourceLabel = -1;
  int precedence = 0;
  int sharedBits = 0;  // with the source
};

// What the routing table picks as the source address for `address`.
Destination Describe(const Address& address) {
  Destination d;
  d.address = address;
  in6_addr destination{};
  if (!AsIpv6(address.storage, destination)) return d;
  d.ipv6 = address.family == AF_INET6;
  d.scope = ScopeOf(destination);
  d.label = PolicyOf(kLabels, destination);
  d.precedence = PolicyOf(kPrecedences, destination);

  const int fd = ::socket(address.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return d;
  sockaddr_storage target = address.storage;
  // A UDP connect to port 0 is refused; the port plays no part in the route.
  auto& port = address.family == AF_INET ? reinterpret_cast<sockaddr_in*>(&target)->sin_port
                                         : reinterpret_cast<sockaddr_in6*>(&target)->sin6_port;
  if (port == 0) port = htons(9);
  sockaddr_storage source{};
  socklen_t length = sizeof source;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), address.length) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&source), &length) == 0) {
    in6_addr from{};
    if (AsIpv6(source, from)) {
      d.usable = true;
      d.sourceScope = ScopeOf(from);
      d.sourceLabel = PolicyOf(kLabels, from);
      d.sharedBits = std::min(CommonPrefixBits(from, destination), 64);
    }
  }
  ::close(fd);
  return d;
}

// RFC 6724's rules 1, 2, 5, 6, 8 and 9 (3, 4 and 7 need what Linux does
// not tell a program), as getaddrinfo applies them; rule 10 is the stable
// sort.
bool Before(const Destination& a, const Destination& b) {
  if (a.usable != b.usable) return a.usable;
  const bool aScope = a.usable && a.scope == a.sourceScope, bScope = b.usable && b.scope == b.sourceScope;
  if (aScope != bScope) return aScope;
  const bool aLabel = a.usable && a.label == a.sourceLabel, bLabel = b.usable && b.label == b.sourceLabel;
  if (aLabel != bLabel) return aLabel;
  if (a.precedence != b.precedence) return a.precedence > b.precedence;
  if (a.scope != b.scope) return a.scope < b.scope;
  if (a.ipv6 && b.ipv6 && a.usable && b.usable && a.sharedBits != b.sharedBits) return a.sharedBits > b.sharedBits;
  return false;
}

}  // namespace

void OrderAsGetaddrinfo(std::vector<Address>& addresses) {
  if (addresses.size() < 2) return;
  try {
    std::vector<Destination> destinations;
    destinations.reserve(addresses.size());
    for (const Address& a : addresses) destinations.push_back(Describe(a));
    std::stable_sort(destinations.begin(), destinations.end(), Before);
    for (std::size_t i = 0; i < addresses.size(); ++i) addresses[i] = destinations[i].address;
  } catch (...) {
    // No memory for the table: the addresses stay in the order found.
  }
}

}  // namespace korvane::host_probes
