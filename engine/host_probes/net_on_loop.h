#pragma once
// The networking the host tests share, all of it waiting on an event loop:
// sockets that close themselves, name resolution by c-ares on the loop, a
// non-blocking connect, a TCP connection with a bounded line reader, and the
// SOCKS 5 handshake. Nothing here knows a host type; the tests of the types
// (host_type_probes.h) are made of these parts.
//
// Every wait is bounded by the test's one deadline (real time, steady
// clock), and every wait ends when the loop's waits are ended (the engine
// stops): a timer that ends a wait is an AtDeadline timer of the loop. A
// routine here never raises for what the network does; it raises only what
// the loop raises (a descriptor epoll refuses).

#include <sys/socket.h>

#include <ares.h>

#include <chrono>
#include <coroutine>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvane/platform/event_loop.h"
#include "korvane/platform/loop_task.h"

namespace korvane::host_probes {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

inline constexpr std::size_t kMaxLine = 8192;  // longest reply line accepted
inline constexpr int kMaxReplyLines = 512;     // longest multi-line reply

// The milliseconds left until `deadline`: 0 when it has passed, at most a
// minute (what c-ares and libldap are given at once).
int RemainingMs(Deadline deadline);

// A socket descriptor that closes itself.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Socket() { Close(); }
  int Fd() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  void Close();
  // The descriptor, no longer closed by this object.
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// --- c-ares on the loop ------------------------------------------------------

// ARES_SUCCESS when c-ares is ready for use (initialised once per process).
int AresLibraryStatus();

// A c-ares channel whose sockets the loop watches and whose time-outs are a
// loop timer: a lookup or a DNS query costs its sockets and one timer while
// it waits. One channel serves one test; make it, use it and destroy it on
// the loop's thread. The channel opens at most `mostSockets`
// (kHostTestDescriptors unless its owner counts fewer) at once; a socket
// beyond them fails its server's try as a server that cannot be reached. A
// lookup (Resolve) gives its channel one name server at a time, so it holds
// that server's UDP socket, and its TCP one after a truncated answer. Nothing
// raised here may cross c-ares's C frames: a socket the loop cannot watch
// fails the request instead.
class AresOnLoop {
 public:
  explicit AresOnLoop(EventLoop& loop);
  AresOnLoop(EventLoop& loop, std::size_t mostSockets) : loop_(loop), mostSockets_(mostSockets) {}
  ~AresOnLoop();
  AresOnLoop(const AresOnLoop&) = delete;
  AresOnLoop& operator=(const AresOnLoop&) = delete;

  // Makes the channel with `options` (`mask` as for ares_init_options);
  // false when c-ares cannot.
  bool Init(ares_options options, int mask);
  ares_channel Channel() const { return channel_; }

  // Called by the request's callback: the wait ends.
  void Finish() { finished_ = true; }
  // The next request of the channel begins: Wait waits for its Finish.
  void Restart() { finished_ = false; }

  // Awaits Finish() or `deadline`: true when the request finished.
  auto Wait(Deadline deadline) {
    struct Awaiter {
      AresOnLoop& self;
      Deadline deadline;
      bool await_ready() const noexcept {
        return self.finished_ || Clock::now() >= deadline || self.loop_.WaitsEnded();
      }
      void await_suspend(std::coroutine_handle<> waiting) {
        self.waiting_ = waiting;
        self.deadline_ = deadline;
        self.ArmTimer();
      }
      bool await_resume() const noexcept { return self.finished_; }
    };
    return Awaiter{*this, deadline};
  }

 private:
  static ares_socket_t OpenSocket(int domain, int type, int protocol, void* data);
  static int CloseSocket(ares_socket_t fd, void* data);
  static int ConnectSocket(ares_socket_t fd, const sockaddr* address, ares_socklen_t length, void*);
  static ares_ssize_t Receive(ares_socket_t fd, void* buffer, std::size_t size, int flags, sockaddr* from,
                              ares_socklen_t* fromLength, void*);
  static ares_ssize_t Send(ares_socket_t fd, const iovec* pieces, int count, void*);
  static const ares_socket_functions kSockets;
  static void SocketState(void* data, ares_socket_t fd, int readable, int writable) noexcept;

  void Forget(int fd);
  void Process(ares_socket_t readFd, ares_socket_t writeFd);
  void ArmTimer();

  EventLoop& loop_;
  ares_channel channel_ = nullptr;
  std::vector<int> watched_;
  std::size_t mostSockets_;
  std::size_t openSockets_ = 0;
  EventLoop::TimerId timer_ = 0;
  Deadline deadline_{};
  std::coroutine_handle<> waiting_;
  bool finished_ = false;
};

// --- Addresses and name resolution -------------------------------------------

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_UNSPEC;
};

// `host` as an address with `port` when it is the text of one (of `family`,
// or either family for AF_UNSPEC): no lookup is needed for it.
std::optional<Address> LiteralAddress(const std::string& host, int port, int family);

// True when `host` is the text of an address of either family.
bool IsLiteralAddress(const std::string& host);

// The addresses of `host` in the order to try them, as glibc's getaddrinfo
// gives them on the same files (name_lookup.cpp; the loop's files are the
// system's unless SetLoopResolverFiles gave others): a literal address as it
// is (of `family`, else none); a name from the sources of nsswitch.conf's
// "hosts:" line in their order with their actions (the hosts file, DNS as
// resolv.conf says: its servers in order or rotated, each try waiting its
// time-out for its attempts, the search list and ndots; a truncated answer
// asked again over TCP, REFUSED or SERVFAIL passing on to the next server);
// then sorted as getaddrinfo sorts (address_order.h). `deadline` bounds the
// whole lookup, never one try: empty when the name does not resolve before
// it, or when the loop's waits are ended (at once then). `port` 0 gives
// the addresses port 0 (a ping's name). The lookup holds at most
// kHostTestDescriptors sockets at once (AresOnLoop), or `mostSockets`.
Task<std::vector<Address>> Resolve(EventLoop& loop, std::string host, int port, int family, int socketType,
                                   Deadline deadline);
Task<std::vector<Address>> Resolve(EventLoop& loop, std::string host, int port, int family, int socketType,
                                   Deadline deadline, std::size_t mostSockets);

// The numeric text of `address` ("192.0.2.7", "::1").
std::string NumericHost(const Address& address);

// --- Connections ----------------------------------------------------------------

// A TCP connection with a bounded reader: every wait ends at the deadline,
// and a line longer than kMaxLine ends the reading.
class Connection {
 public:
  Connection(EventLoop& loop, Socket socket, Deadline deadline)
      : loop_(&loop), socket_(std::move(socket)), deadline_(deadline) {}

  // Sends all of `bytes`; false when the peer is gone or the deadline passed.
  Task<bool> Send(std::string bytes);
  // `line` and CR LF.
  Task<bool> SendLine(std::string_view line) { return Send(std::string(line) + "\r\n"); }

  // Exactly `count` bytes; empty when the peer closes or the deadline passes.
  Task<std::optional<std::string>> ReadExact(std::size_t count);

  // The next line without its CR LF; empty when the peer closes, the
  // deadline passes or the line grows beyond kMaxLine.
  Task<std::optional<std::string>> ReadLine();

  // A numbered reply (FTP, SMTP): its lines up to the last one, "NNN text"
  // or "NNN"; continuation lines read "NNN-text". Returns the code, or -1.
  Task<int> ReadNumberedReply();

  // The socket, for a client that speaks over it itself (what was read and
  // not taken yet is dropped).
  Socket TakeSocket() { return std::move(socket_); }

 private:
  // Reads what has come; waits only when nothing has.
  Task<bool> Fill();

  EventLoop* loop_;
  Socket socket_;
  Deadline deadline_;
  std::string buffer_;
};

// A SOCKS 5 proxy as a test uses it: a usable host and a port number.
struct SocksProxy {
  std::string host;
  int port = 0;
};

// SOCKS 5, no authentication, CONNECT to `host`:`port` over `connection`.
// The target is sent as an address when it is one, else as a name the proxy
// resolves. False when the proxy refuses or answers garbage.
Task<bool> SocksConnect(Connection& connection, const std::string& host, int port);

// A TCP connection to `host`:`port`, through `proxy` when it is given; empty
// when none can be made before `deadline`. The addresses of a name are tried
// in order; a literal address is connected to without a lookup.
Task<std::optional<Connection>> OpenTcp(EventLoop& loop, const std::string& host, int port, const SocksProxy* proxy,
                                        Deadline deadline);

}  // namespace korvane::host_probes
