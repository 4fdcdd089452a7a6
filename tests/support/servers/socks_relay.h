#pragma once
// A SOCKS 5 relay without authentication: it records each CONNECT request
// ("host:port", the host as the client sent it) and relays the connection to
// that port on 127.0.0.1, line by line. It can instead refuse every method
// ("05 FF", as a relay that wants a password does) or answer garbage.

#include <mutex>
#include <string>
#include <vector>

#include "servers/local_server.h"

namespace korvane::test {

struct SocksScript {
  enum class Mode { Relay, WantsPassword, Garbage };
  Mode mode = Mode::Relay;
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
  SocksScript script_;
  mutable std::mutex connectsMutex_;
  std::vector<std::string> connects_;
};

}  // namespace korvane::test
