#pragma once
// A DNS server that never answers: a UDP socket that reads every query and
// drops it, as a name server behind a dead link looks to a resolver. A
// resolver pointed at it waits for its whole time-out on every lookup.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace korvane::test {

class SilentDnsServer {
 public:
  // On `address` (an IPv4 address of the loopback range) and `port` (0: one
  // the system chooses; 53 for a server named in a resolv.conf, which takes
  // no port, and needs root). Raises std::runtime_error when it cannot bind.
  explicit SilentDnsServer(const std::string& address = "127.0.0.1", std::uint16_t port = 0);
  ~SilentDnsServer();
  SilentDnsServer(const SilentDnsServer&) = delete;
  SilentDnsServer& operator=(const SilentDnsServer&) = delete;

  std::uint16_t Port() const { return port_; }
  // "127.0.0.1:<port>", as a resolver's server list names it.
  std::string Address() const { return address_ + ":" + std::to_string(port_); }
  // Queries read (and dropped) so far.
  int Queries() const { return queries_.load(); }

 private:
  void Loop();

  std::string address_;
  int fd_ = -1;
  int wakeFd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> queries_{0};
  std::thread thread_;
};

}  // namespace korvane::test
