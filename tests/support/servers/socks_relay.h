#pragma once
// A SOCKS relay without authentication, for SOCKS 5 and SOCKS 4 (with 4a's
// names): it records each CONNECT request ("host:port", the host as the
// client sent it: an IPv4 or IPv6 address, or a name) and relays the
// connection to that port on 127.0.0.1, line by line. A SOCKS 5 relay can
// instead refuse every method ("05 FF", as a relay that wants a password
// does) or answer garbage.

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "servers/local_server.h"

namespace korvane::test {

struct SocksScript {
  enum class Mode { Relay, WantsPassword, Garbage };
  Mode mode = Mode::Relay;
  // How long the relay holds its first answer (a slow proxy): to SOCKS 5's
  // greeting, or to SOCKS 4's request.
  std::chrono::milliseconds firstAnswerDelay{0};
};

class SocksRelay : public LocalServer {
 public:
  explicit SocksRelay(SocksScript script = {});
  ~SocksRelay() override;

  // The CONNECT requests, as "host:port".
  std::vector<std::string> Connects() const;

 protected:
  void Serve(ServerConnection& connection) override;

 private:
  void ServeSocks5(ServerConnection& connection);
  void ServeSocks4(ServerConnection& connection);
  // Records the request for `host` and `port`, answers it with `granted`
  // or `refused` (the connection to the port then failed), and relays.
  void Relay(ServerConnection& connection, const std::string& host, int port, const std::string& granted,
             const std::string& refused);

  SocksScript script_;
  mutable std::mutex connectsMutex_;
  std::vector<std::string> connects_;
};

}  // namespace korvane::test
