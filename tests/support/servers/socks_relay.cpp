#include "servers/socks_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <thread>

namespace korvane::test {

namespace {

// Returns the connected descriptor, or -1 after closing any socket it opened.
int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

}  // namespace

SocksRelay::SocksRelay(SocksScript script) : script_(script) { Start(); }
SocksRelay::~SocksRelay() { Stop(); }

std::vector<std::string> SocksRelay::Connects() const {
  std::lock_guard lock(connectsMutex_);
  return connects_;
}

void SocksRelay::Serve(ServerConnection& connection) {
  const auto version = connection.ReadBytes(1);
  if (!version) return;
  // Any other first byte falls through and the connection ends without a reply.
  if ((*version)[0] == 0x05) ServeSocks5(connection);
  if ((*version)[0] == 0x04) ServeSocks4(connection);
}

void SocksRelay::ServeSocks5(ServerConnection& connection) {
  const auto methods = connection.ReadBytes(1);
  // The count byte says how many method bytes follow; they are read and ignored, as only the
  // script's mode picks the answer.
  if (!methods || !connection.ReadBytes(static_cast<unsigned char>((*methods)[0]))) return;
  connection.Pause(script_.firstAnswerDelay);
  if (script_.mode == SocksScript::Mode::WantsPassword) {
    connection.Write(std::string("\x05\xff", 2));
    return;
  }
  if (script_.mode == SocksScript::Mode::Garbage) {
    connection.Write("HTTP/1.1 400 Bad Request\r\n\r\n");
    return;
  }
  connection.Write(std::string("\x05\x00", 2));
  const auto request = connection.ReadBytes(4);
  if (!request) return;
  std::string host;
  // The fourth byte is the address type: 1 and 4 carry 4 or 16 address bytes, 3 a length byte and
  // that many name bytes; other values end the session silently.
  switch ((*request)[3]) {
    case 0x01:
    case 0x04: {
      const bool v4 = (*request)[3] == 0x01;
      const auto a = connection.ReadBytes(v4 ? 4 : 16);
      if (!a) return;
      char text[INET6_ADDRSTRLEN] = {};
      ::inet_ntop(v4 ? AF_INET : AF_INET6, a->data(), text, sizeof text);
      host = text;
      break;
    }
    case 0x03: {
      const auto length = connection.ReadBytes(1);
      if (!length) return;
      const auto name = connection.ReadBytes(static_cast<unsigned char>((*length)[0]));
      if (!name) return;
      host = *name;
      break;
    }
    default: return;
  }
  const auto portBytes = connection.ReadBytes(2);
  if (!portBytes) return;
  // Ports arrive high byte first: 0x1F then 0x90 give 8080.
  const int port = static_cast<unsigned char>((*portBytes)[0]) << 8 | static_cast<unsigned char>((*portBytes)[1]);
  // The granted reply ends with the relay's own port, high byte first: port 1080 appends 0x04 then
  // 0x38.
  Relay(connection, host, port,
        std::string("\x05\x00\x00\x01\x7f\x00\x00\x01", 8) + std::string(1, static_cast<char>(Port() >> 8)) +
            std::string(1, static_cast<char>(Port() & 0xff)),
        std::string("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10));
}

void SocksRelay::ServeSocks4(ServerConnection& connection) {
  // CONNECT, the port, the address, the user id; SOCKS 4a's address
  // 0.0.0.x (x not 0) says the name follows.
  const auto request = connection.ReadBytes(7);
  // Only command 1, CONNECT, is served; bytes 1 and 2 hold the port, 3 to 6 the IPv4 address.
  if (!request || (*request)[0] != 0x01) return;
  // Reads up to the NUL; more than 255 bytes before it, or a closed connection, gives nullopt.
  const auto nulTerminated = [&connection]() -> std::optional<std::string> {
    std::string text;
    while (const auto byte = connection.ReadBytes(1)) {
      if ((*byte)[0] == '\0') return text;
      if (text.size() == 255) return std::nullopt;
      text += *byte;
    }
    return std::nullopt;
  };
  if (!nulTerminated()) return;
  const int port = static_cast<unsigned char>((*request)[1]) << 8 | static_cast<unsigned char>((*request)[2]);
  std::string host;
  // Address bytes 0, 0, 0 and a nonzero fourth mark SOCKS 4a: a second NUL-terminated string, the
  // name, follows the user id.
  if (request->compare(3, 3, std::string(3, '\0')) == 0 && (*request)[6] != '\0') {
    const auto name = nulTerminated();
    if (!name) return;
    host = *name;
  } else {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, request->data() + 3, text, sizeof text);
    host = text;
  }
  connection.Pause(script_.firstAnswerDelay);
  // Both replies echo the request's port bytes and a loopback address; only their status byte
  // differs.
  const std::string rest = request->substr(1, 2) + std::string("\x7f\x00\x00\x01", 4);
  Relay(connection, host, port, std::string("\x00\x5a", 2) + rest, std::string("\x00\x5b", 2) + rest);
}

void SocksRelay::Relay(ServerConnection& connection, const std::string& host, int port, const std::string& granted,
                       const std::string& refused) {
  {
    std::lock_guard lock(connectsMutex_);
    // Recording comes before the connect attempt, so a refused request still shows in Connects().
    connects_.push_back(host + ":" + std::to_string(port));
  }
  const int target = ConnectLoopback(port);
  if (target < 0) {
    connection.Write(refused);
    return;
  }
  connection.Write(granted);
  // The target's bytes go back to the client from a helper thread; the
  // client's lines go to the target from here.
  std::atomic<bool> done{false};
  std::thread back([&] {
    char chunk[4096];
    // Polling in 50 ms slices lets this thread see done or Stopping() without waiting on target
    // data.
    while (!done.load() && !Stopping()) {
      pollfd p{target, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(target, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      if (!connection.Write(std::string(chunk, static_cast<std::size_t>(n)))) break;
    }
  });
  while (auto line = connection.ReadLine()) {
    const std::string out = *line + "\r\n";
    if (::send(target, out.data(), out.size(), MSG_NOSIGNAL) < 0) break;
  }
  // done is set only after the client stops sending, and the helper is joined before target is
  // closed, so it never polls a closed descriptor.
  done = true;
  back.join();
  ::close(target);
}

}  // namespace korvane::test
