#pragma once
// A name server for resolver tests: UDP and TCP on one address (IPv4 or
// IPv6) and one port, answering A and AAAA queries from a small zone, or
// behaving as a broken server does: silent, REFUSED, SERVFAIL, or
// truncated (TC set and no records over UDP, the whole answer over TCP). A
// name outside the zone gets NXDOMAIN; a name of the zone without a record
// of the type asked gets an empty answer (NODATA). The question is echoed
// as it came. Every query is recorded (name, type, transport, time), so a
// test sees which server was asked, and when.
//
// Several of them on addresses of their own (127.0.0.2, 127.0.0.3, ::1)
// and one port are the name servers of a resolv.conf, which names no port:
// a resolver under test is pointed at that port, getaddrinfo (port 53, in a
// mount and network namespace of the test's own) at the files.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvane::test {

enum class NameServerBehaviour { Answer, Silent, Refused, ServerFailure, Truncated };

// Names (lower case, no trailing dot) and their addresses ("192.0.2.1",
// "2001:db8::1").
using NameServerZone = std::map<std::string, std::vector<std::string>>;

struct NameServerQuery {
  std::string name;  // in lower case, without a trailing dot
  int type = 0;      // 1: A, 28: AAAA
  bool tcp = false;
  std::chrono::steady_clock::time_point when;
};

class NameServer {
 public:
  // On `address` (IPv4 or IPv6) and `port`; 0: a port the system chooses,
  // the same for UDP and TCP. Raises std::runtime_error when it cannot bind.
  NameServer(std::string address, std::uint16_t port, NameServerBehaviour behaviour, NameServerZone zone = {});
  ~NameServer();
  NameServer(const NameServer&) = delete;
  NameServer& operator=(const NameServer&) = delete;

  std::uint16_t Port() const { return port_; }
  const std::string& Address() const { return address_; }
  // Every query received so far, in order.
  std::vector<NameServerQuery> Queries() const;

 private:
  struct Client {
    int fd = -1;
    std::string buffer;
  };
  // Binds both sockets to `port` (0: the system's choice); false when taken.
  bool Bind(std::uint16_t port);
  void Loop();
  // The reply to `query` (empty: none), recording it.
  std::string Reply(const std::string& query, bool tcp);

  std::string address_;
  NameServerBehaviour behaviour_;
  NameServerZone zone_;
  int family_ = 0;
  int udp_ = -1;
  int tcp_ = -1;
  int wake_ = -1;
  std::uint16_t port_ = 0;
  std::vector<Client> clients_;  // the thread's own
  mutable std::mutex mutex_;
  std::vector<NameServerQuery> queries_;
  std::thread thread_;
};

}  // namespace korvane::test
