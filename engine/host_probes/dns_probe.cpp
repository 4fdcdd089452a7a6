// The DNS host type's query. It goes through c-ares, one channel per test
// with the monitor's server as its only server: c-ares reads compressed
// names, refuses pointer loops and repeats a truncated UDP answer over TCP,
// as every resolver does. Only type A with recursion desired is asked, once,
// with no search domain.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "host_type_probes.h"

namespace korvane::host_probes {

namespace {

// True when `answer` holds an A record, for the name asked or the name its
// CNAME records lead to, whose address text is `expected`.
bool DnsAnswerHolds(const unsigned char* answer, int length, const std::string& expected) {
  // Every A record a TCP answer can hold (16 bytes each at the least).
  std::vector<ares_addrttl> records(65535 / 16);
  int count = static_cast<int>(records.size());
  hostent* host = nullptr;
  const int status = ::ares_parse_a_reply(answer, length, &host, records.data(), &count);
  if (host) ::ares_free_hostent(host);
  if (status != ARES_SUCCESS) return false;
  for (int i = 0; i < count; ++i) {
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &records[static_cast<std::size_t>(i)].ipaddr, text, sizeof text) && expected == text)
      return true;
  }
  return false;
}

// The query of `name` to `server`:`port`: true when its answer holds `expected`.
Task<bool> QueryHolds(EventLoop& loop, const std::string& server, int port, const std::string& name,
                      const std::string& expected, Deadline deadline) {
  if (AresLibraryStatus() != ARES_SUCCESS || !UsableHost(name)) co_return false;
  const auto addresses = co_await Resolve(loop, server, port, AF_UNSPEC, SOCK_DGRAM, deadline);
  if (addresses.empty()) co_return false;
  const Address& a = addresses.front();

  ares_options options{};
  options.flags = ARES_FLAG_NOSEARCH;
  options.timeout = std::max(RemainingMs(deadline), 1);
  options.tries = 1;
  co_await OnLoopThread(loop);  // the channel's sockets are the loop's
  // The outcome outlives the channel: destroying a channel with the query
  // still pending calls its callback.
  struct Outcome {
    AresOnLoop* dns;
    bool holds = false;
    const std::string* expected;
  } outcome{nullptr, false, &expected};
  AresOnLoop dns(loop);
  outcome.dns = &dns;
  if (!dns.Init(options, ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES)) co_return false;
  ares_addr_port_node node{};
  node.family = a.family;
  if (a.family == AF_INET)
    node.addr.addr4 = reinterpret_cast<const sockaddr_in*>(&a.storage)->sin_addr;
  else if (a.family == AF_INET6)
    std::memcpy(&node.addr.addr6, &reinterpret_cast<const sockaddr_in6*>(&a.storage)->sin6_addr, 16);
  else
    co_return false;
  node.udp_port = node.tcp_port = port;
  if (::ares_set_servers_ports(dns.Channel(), &node) != ARES_SUCCESS) co_return false;

  if (loop.WaitsEnded()) co_return false;
  ::ares_query(
      dns.Channel(), name.c_str(), 1 /* class IN */, 1 /* type A */,
      [](void* arg, int status, int, unsigned char* answer, int length) noexcept {
        auto* o = static_cast<Outcome*>(arg);
        try {
          o->holds = status == ARES_SUCCESS && DnsAnswerHolds(answer, length, *o->expected);
        } catch (...) {
          o->holds = false;  // no memory to read the answer: the test fails
        }
        o->dns->Finish();
      },
      &outcome);
  co_await dns.Wait(deadline);
  co_return outcome.holds;
}

}  // namespace

Task<HostTestResult> TestDns(const TestContext& t) {
  const bool holds = co_await QueryHolds(t.loop, t.host, t.port, t.values->dnsHost, t.values->dnsResult, t.deadline);
  co_return HostTestResult{holds, {}};
}

}  // namespace korvane::host_probes
