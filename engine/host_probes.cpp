// The host check's network tests. Every socket is non-blocking and every
// test is a coroutine on an event loop (loop_task.h): it holds a descriptor
// and a timer while it waits, never a thread. The protocol clients are small
// and speak only what each test needs, so what goes on the wire is exactly
// the test's exchange. Names are resolved by c-ares on the same loop, the
// DNS query too; only the LDAP bind, which libldap does synchronously, runs
// on a small pool of threads, and the test waits for it on the loop. Every
// wait ends when the loop's waits are ended (the engine stops): a timer that
// ends a wait is an AtDeadline timer of the loop.

#include "korvane/engine/host_probes.h"

#include <arpa/inet.h>
#include <ares.h>
#include <fcntl.h>
#include <ldap.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <nettle/base64.h>

#include "korvane/common/net_client.h"
#include "korvane/engine/engine.h"
#include "korvane/platform/event_loop.h"
#include "korvane/platform/loop_task.h"

namespace korvane {

namespace {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

constexpr std::size_t kMaxLine = 8192;       // longest reply line accepted
constexpr int kMaxReplyLines = 512;          // longest multi-line reply
constexpr std::size_t kMaxHostLength = 253;  // longest DNS name

int RemainingMs(Deadline deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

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
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::string Base64(std::string_view bytes) {
  std::string out(BASE64_ENCODE_RAW_LENGTH(bytes.size()), '\0');
  ::nettle_base64_encode_raw(out.data(), bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()));
  return out;
}

// --- c-ares on the loop ----------------------------------------------------
//
// A channel whose sockets the loop watches and whose time-outs are a loop
// timer: a lookup or a DNS query costs its sockets and one timer while it
// waits. One channel serves one test; all its calls happen on the loop's
// thread. c-ares keeps a socket open for every name server it has tried
// until the request ends, so the channel opens at most kHostTestDescriptors
// at once: a server beyond them is skipped as one that cannot be reached
// (resolv.conf names three at most). Nothing raised here may cross c-ares's
// C frames: a socket the loop cannot watch fails the request instead.

int LibraryStatus() {
  static const int status = ::ares_library_init(ARES_LIB_INIT_ALL);
  return status;
}

class AresOnLoop {
 public:
  explicit AresOnLoop(EventLoop& loop) : loop_(loop) {}
  ~AresOnLoop() {
    // Destroying the channel closes its sockets through CloseSocket, which
    // stops their watches first.
    if (channel_) ::ares_destroy(channel_);
    if (timer_) loop_.Cancel(timer_);
  }
  AresOnLoop(const AresOnLoop&) = delete;
  AresOnLoop& operator=(const AresOnLoop&) = delete;

  // Makes the channel with `options` (`mask` as for ares_init_options);
  // false when c-ares cannot.
  bool Init(ares_options options, int mask) {
    if (LibraryStatus() != ARES_SUCCESS) return false;
    options.sock_state_cb = &AresOnLoop::SocketState;
    options.sock_state_cb_data = this;
    if (::ares_init_options(&channel_, &options, mask | ARES_OPT_SOCK_STATE_CB) != ARES_SUCCESS) {
      channel_ = nullptr;
      return false;
    }
    ::ares_set_socket_functions(channel_, &kSockets, this);
    return true;
  }
  ares_channel Channel() const { return channel_; }

  // Called by the request's callback: the wait ends.
  void Finish() { finished_ = true; }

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
  // The channel's sockets are made close-on-exec from the start, so a
  // program that a check starts meanwhile never inherits one.
  static ares_socket_t OpenSocket(int domain, int type, int protocol, void* data) {
    auto* self = static_cast<AresOnLoop*>(data);
    if (self->openSockets_ >= kHostTestDescriptors) {
      errno = EMFILE;
      return ARES_SOCKET_BAD;
    }
    const int fd = ::socket(domain, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
    if (fd >= 0) ++self->openSockets_;
    return fd;
  }
  static int CloseSocket(ares_socket_t fd, void* data) {
    auto* self = static_cast<AresOnLoop*>(data);
    self->Forget(fd);
    --self->openSockets_;
    return ::close(fd);
  }
  static int ConnectSocket(ares_socket_t fd, const sockaddr* address, ares_socklen_t length, void*) {
    return ::connect(fd, address, length);
  }
  static ares_ssize_t Receive(ares_socket_t fd, void* buffer, std::size_t size, int flags, sockaddr* from,
                              ares_socklen_t* fromLength, void*) {
    return ::recvfrom(fd, buffer, size, flags, from, fromLength);
  }
  static ares_ssize_t Send(ares_socket_t fd, const iovec* pieces, int count, void*) {
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(pieces);
    message.msg_iovlen = static_cast<std::size_t>(count);
    return ::sendmsg(fd, &message, MSG_NOSIGNAL);
  }
  static const ares_socket_functions kSockets;

  static void SocketState(void* data, ares_socket_t fd, int readable, int writable) noexcept {
    auto* self = static_cast<AresOnLoop*>(data);
    const std::uint32_t events = (readable ? EPOLLIN : 0u) | (writable ? EPOLLOUT : 0u);
    if (!events) {
      self->Forget(fd);
      return;
    }
    const auto known = std::find(self->watched_.begin(), self->watched_.end(), fd);
    if (known != self->watched_.end()) {
      self->loop_.Modify(fd, events);
      return;
    }
    try {
      self->watched_.reserve(self->watched_.size() + 1);
      self->loop_.Watch(fd, events, [self, fd](std::uint32_t ready) {
        const bool in = ready & (EPOLLIN | EPOLLERR | EPOLLHUP);
        const bool out = ready & EPOLLOUT;
        self->Process(in ? fd : ARES_SOCKET_BAD, out ? fd : ARES_SOCKET_BAD);
      });
      self->watched_.push_back(fd);
    } catch (...) {
      // The loop cannot watch the socket (epoll refused it, say for want of
      // watches): no answer could ever be seen, so the request fails now,
      // with what it has gathered (nothing), and the channel goes with it.
      self->Finish();
    }
  }

  void Forget(int fd) {
    const auto known = std::find(watched_.begin(), watched_.end(), fd);
    if (known == watched_.end()) return;
    loop_.Unwatch(fd);
    watched_.erase(known);
  }

  // Lets the channel read, write or see its time-outs; then resumes the
  // waiting test when the request finished or its deadline passed, as the
  // last thing done here (the test may destroy this object).
  void Process(ares_socket_t readFd, ares_socket_t writeFd) {
    ::ares_process_fd(channel_, readFd, writeFd);
    if (!finished_ && Clock::now() < deadline_ && !loop_.WaitsEnded()) {
      ArmTimer();
      return;
    }
    if (timer_) loop_.Cancel(timer_);
    timer_ = 0;
    if (const auto waiting = std::exchange(waiting_, {})) waiting.resume();
  }

  void ArmTimer() {
    if (timer_) loop_.Cancel(timer_);
    const int left = std::max(RemainingMs(deadline_), 1);
    timeval longest{left / 1000, (left % 1000) * 1000}, wait{};
    const timeval* next = ::ares_timeout(channel_, &longest, &wait);
    const auto delay = std::chrono::seconds(next->tv_sec) + std::chrono::microseconds(next->tv_usec);
    timer_ = loop_.AtDeadline(Clock::now() + delay, [this] {
      timer_ = 0;
      Process(ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    });
  }

  EventLoop& loop_;
  ares_channel channel_ = nullptr;
  std::vector<int> watched_;
  std::size_t openSockets_ = 0;
  EventLoop::TimerId timer_ = 0;
  Deadline deadline_{};
  std::coroutine_handle<> waiting_;
  bool finished_ = false;
};

const ares_socket_functions AresOnLoop::kSockets = {OpenSocket, CloseSocket, ConnectSocket, Receive, Send};

// --- Name resolution, bounded by the deadline ---------------------------

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_UNSPEC;
};

// `host` as an address when it is the text of one (of `family`, or either
// family for AF_UNSPEC): no lookup is needed for it.
std::optional<Address> LiteralAddress(const std::string& host, int port, int family) {
  Address a;
  if (family != AF_INET6) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
    if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(static_cast<std::uint16_t>(port));
      a.length = sizeof(sockaddr_in);
      a.family = AF_INET;
      return a;
    }
  }
  if (family != AF_INET) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
    if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(static_cast<std::uint16_t>(port));
      a.length = sizeof(sockaddr_in6);
      a.family = AF_INET6;
      return a;
    }
  }
  return std::nullopt;
}

// True when `host` is the text of an address of either family.
bool IsLiteralAddress(const std::string& host) { return LiteralAddress(host, 0, AF_UNSPEC).has_value(); }

// The addresses of `host` in the order to try them: a literal address as it
// is (of `family`, else none), a name as the system's resolver configuration
// says (hosts file, then DNS; sorted as getaddrinfo sorts). Empty when the
// name does not resolve before `deadline` or the loop's waits are ended.
// `port` 0 looks up no service (a ping's name): c-ares refuses "0" as one.
Task<std::vector<Address>> Resolve(EventLoop& loop, std::string host, int port, int family, int socketType,
                                   Deadline deadline) {
  if (const auto literal = LiteralAddress(host, port, family)) co_return std::vector<Address>{*literal};
  if (IsLiteralAddress(host)) co_return std::vector<Address>{};  // an address of the other family
  if (loop.WaitsEnded()) co_return std::vector<Address>{};

  co_await OnLoopThread(loop);  // the channel's sockets are the loop's
  // The outcome outlives the channel: destroying a channel with the lookup
  // still pending calls its callback.
  struct Outcome {
    AresOnLoop* resolver;
    std::vector<Address> addresses;
  } outcome{nullptr, {}};
  AresOnLoop resolver(loop);
  outcome.resolver = &resolver;
  ares_options options{};
  options.timeout = std::max(RemainingMs(deadline), 1);
  if (!resolver.Init(options, ARES_OPT_TIMEOUTMS)) co_return std::vector<Address>{};
  ares_addrinfo_hints hints{};
  hints.ai_family = family;
  hints.ai_socktype = socketType;
  hints.ai_flags = ARES_AI_NUMERICSERV;
  const std::string service = std::to_string(port);
  ::ares_getaddrinfo(
      resolver.Channel(), host.c_str(), port == 0 ? nullptr : service.c_str(), &hints,
      [](void* arg, int status, int, ares_addrinfo* info) noexcept {
        auto* o = static_cast<Outcome*>(arg);
        try {
          if (status == ARES_SUCCESS && info) {
            for (const ares_addrinfo_node* n = info->nodes; n; n = n->ai_next) {
              if (n->ai_addrlen > sizeof(sockaddr_storage)) continue;
              Address address;
              std::memcpy(&address.storage, n->ai_addr, n->ai_addrlen);
              address.length = static_cast<socklen_t>(n->ai_addrlen);
              address.family = n->ai_family;
              o->addresses.push_back(address);
            }
          }
        } catch (...) {
          o->addresses.clear();  // no memory for the list: the lookup fails
        }
        if (info) ::ares_freeaddrinfo(info);
        o->resolver->Finish();
      },
      &outcome);
  if (!co_await resolver.Wait(deadline)) co_return std::vector<Address>{};
  co_return std::move(outcome.addresses);
}

// A non-blocking connect to one of `addresses`, tried in order.
Task<Socket> ConnectAny(EventLoop& loop, const std::vector<Address>& addresses, int socketType, Deadline deadline) {
  for (const Address& a : addresses) {
    if (Clock::now() >= deadline) break;
    Socket s(::socket(a.family, socketType | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!s.Valid()) continue;
    if (::connect(s.Fd(), reinterpret_cast<const sockaddr*>(&a.storage), a.length) == 0) co_return s;
    if (errno != EINPROGRESS) continue;
    if (!co_await Ready(loop, s.Fd(), EPOLLOUT, deadline)) continue;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(s.Fd(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) co_return s;
  }
  co_return Socket();
}

// --- A TCP connection with a bounded reader -----------------------------

class Connection {
 public:
  Connection(EventLoop& loop, Socket socket, Deadline deadline)
      : loop_(&loop), socket_(std::move(socket)), deadline_(deadline) {}

  Task<bool> Send(std::string bytes) {
    std::string_view rest = bytes;
    while (!rest.empty()) {
      const ssize_t n = ::send(socket_.Fd(), rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n > 0) {
        rest.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) co_return false;
      if (!co_await Ready(*loop_, socket_.Fd(), EPOLLOUT, deadline_)) co_return false;
    }
    co_return true;
  }
  Task<bool> SendLine(std::string_view line) { return Send(std::string(line) + "\r\n"); }

  // Exactly `count` bytes; empty when the peer closes or the deadline passes.
  Task<std::optional<std::string>> ReadExact(std::size_t count) {
    while (buffer_.size() < count)
      if (!co_await Fill()) co_return std::nullopt;
    std::string bytes = buffer_.substr(0, count);
    buffer_.erase(0, count);
    co_return bytes;
  }

  // The next line without its CR LF; empty when the peer closes, the
  // deadline passes or the line grows beyond kMaxLine.
  Task<std::optional<std::string>> ReadLine() {
    for (;;) {
      const auto end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        co_return line;
      }
      if (buffer_.size() > kMaxLine) co_return std::nullopt;
      if (!co_await Fill()) co_return std::nullopt;
    }
  }

  // A numbered reply (FTP, SMTP): its lines up to the last one, "NNN text"
  // or "NNN"; continuation lines read "NNN-text". Returns the code, or -1.
  Task<int> ReadNumberedReply() {
    for (int lines = 0; lines < kMaxReplyLines; ++lines) {
      const auto line = co_await ReadLine();
      if (!line) co_return -1;
      if (line->size() < 3 || !std::all_of(line->begin(), line->begin() + 3, [](char c) { return c >= '0' && c <= '9'; }))
        co_return -1;
      if (line->size() == 3 || (*line)[3] == ' ') co_return std::stoi(line->substr(0, 3));
      if ((*line)[3] != '-') co_return -1;
    }
    co_return -1;
  }

 private:
  // Reads what has come; waits only when nothing has.
  Task<bool> Fill() {
    for (;;) {
      char chunk[4096];
      const ssize_t n = ::recv(socket_.Fd(), chunk, sizeof chunk, 0);
      if (n > 0) {
        buffer_.append(chunk, static_cast<std::size_t>(n));
        co_return true;
      }
      if (n == 0) co_return false;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
      if (!co_await Ready(*loop_, socket_.Fd(), EPOLLIN, deadline_)) co_return false;
    }
  }

  EventLoop* loop_;
  Socket socket_;
  Deadline deadline_;
  std::string buffer_;
};

struct SocksProxy {
  std::string host;
  int port = 0;
};

// SOCKS 5, no authentication, CONNECT to `host`:`port`. The target is sent
// as an address when it is one, else as a name the proxy resolves.
Task<bool> SocksConnect(Connection& c, const std::string& host, int port) {
  if (!co_await c.Send(std::string("\x05\x01\x00", 3))) co_return false;
  const auto choice = co_await c.ReadExact(2);
  if (!choice || (*choice)[0] != 0x05 || (*choice)[1] != 0x00) co_return false;
  std::string request("\x05\x01\x00", 3);
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    request += '\x01';
    request.append(reinterpret_cast<const char*>(&v4), 4);
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    request += '\x04';
    request.append(reinterpret_cast<const char*>(&v6), 16);
  } else {
    if (host.size() > 255) co_return false;
    request += '\x03';
    request += static_cast<char>(host.size());
    request += host;
  }
  request += static_cast<char>((port >> 8) & 0xff);
  request += static_cast<char>(port & 0xff);
  if (!co_await c.Send(request)) co_return false;
  // The reply's length depends on its address type; read exactly that much,
  // since the target's greeting may follow in the same packet.
  const auto head = co_await c.ReadExact(4);
  if (!head || (*head)[0] != 0x05 || (*head)[1] != 0x00) co_return false;
  std::size_t rest = 0;
  switch ((*head)[3]) {
    case 0x01: rest = 4 + 2; break;
    case 0x04: rest = 16 + 2; break;
    case 0x03: {
      const auto length = co_await c.ReadExact(1);
      if (!length) co_return false;
      rest = static_cast<unsigned char>((*length)[0]) + 2u;
      break;
    }
    default: co_return false;
  }
  const auto bound = co_await c.ReadExact(rest);
  co_return bound.has_value();
}

// A TCP connection to `host`:`port`, through `proxy` when one is given.
Task<std::optional<Connection>> OpenTcp(EventLoop& loop, const std::string& host, int port,
                                        const std::optional<SocksProxy>& proxy, Deadline deadline) {
  const std::string& first = proxy ? proxy->host : host;
  const int firstPort = proxy ? proxy->port : port;
  const auto addresses = co_await Resolve(loop, first, firstPort, AF_UNSPEC, SOCK_STREAM, deadline);
  Socket s = co_await ConnectAny(loop, addresses, SOCK_STREAM, deadline);
  if (!s.Valid()) co_return std::nullopt;
  Connection c(loop, std::move(s), deadline);
  if (proxy) {
    const bool through = co_await SocksConnect(c, host, port);
    if (!through) co_return std::nullopt;
  }
  co_return std::optional<Connection>(std::move(c));
}

// --- The protocol tests ---------------------------------------------------

Task<bool> TestTcp(EventLoop& loop, const std::string& host, int port, const std::optional<SocksProxy>& proxy,
                   Deadline deadline) {
  const auto c = co_await OpenTcp(loop, host, port, proxy, deadline);
  co_return c.has_value();
}

Task<bool> TestFtp(EventLoop& loop, const std::string& host, int port, Deadline deadline) {
  auto c = co_await OpenTcp(loop, host, port, std::nullopt, deadline);
  if (!c) co_return false;
  const int greeting = co_await c->ReadNumberedReply();
  co_return greeting == 220;
}

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

Task<bool> Pop3Ok(Connection& c) {
  const auto line = co_await c.ReadLine();
  co_return line && StartsWith(*line, "+OK");
}

Task<bool> TestPop3(EventLoop& loop, const std::string& host, int port, const std::string& user,
                    const std::string& password, const std::optional<SocksProxy>& proxy, Deadline deadline) {
  auto c = co_await OpenTcp(loop, host, port, proxy, deadline);
  // The connection is dropped without QUIT, as the monitor always did.
  if (!c) co_return false;
  if (!co_await Pop3Ok(*c)) co_return false;
  if (!co_await c->SendLine("USER " + user)) co_return false;
  if (!co_await Pop3Ok(*c)) co_return false;
  if (!co_await c->SendLine("PASS " + password)) co_return false;
  const bool loggedIn = co_await Pop3Ok(*c);
  co_return loggedIn;
}

std::string LocalHostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || !UsableHost(name)) return "localhost";
  return name;
}

Task<bool> TestSmtp(EventLoop& loop, const std::string& host, int port, bool authenticate, const std::string& user,
                    const std::string& password, const std::optional<SocksProxy>& proxy, Deadline deadline) {
  auto c = co_await OpenTcp(loop, host, port, proxy, deadline);
  if (!c) co_return false;
  // One exchange: the command, then its reply's code (-1 when the command
  // could not be sent).
  const auto exchange = [&c](std::string command) -> Task<int> {
    if (!co_await c->SendLine(command)) co_return -1;
    const int code = co_await c->ReadNumberedReply();
    co_return code;
  };
  if (co_await c->ReadNumberedReply() != 220) co_return false;
  const std::string me = LocalHostName();
  if (co_await exchange("EHLO " + me) != 250) {
    if (co_await exchange("HELO " + me) != 250) co_return false;
  }
  if (authenticate) {
    if (co_await exchange("AUTH LOGIN") != 334) co_return false;
    if (co_await exchange(Base64(user)) != 334) co_return false;
    if (co_await exchange(Base64(password)) != 235) co_return false;
  }
  co_await exchange("QUIT");
  co_return true;
}

Task<bool> TestImap(EventLoop& loop, const std::string& host, int port, const std::string& user,
                    const std::string& password, const std::optional<SocksProxy>& proxy, Deadline deadline) {
  auto c = co_await OpenTcp(loop, host, port, proxy, deadline);
  if (!c) co_return false;
  const auto greeting = co_await c->ReadLine();
  if (!greeting || !StartsWith(*greeting, "* OK")) co_return false;
  if (!co_await c->SendLine("A001 LOGIN " + ImapQuoted(user) + " " + ImapQuoted(password))) co_return false;
  for (int lines = 0; lines < kMaxReplyLines; ++lines) {
    const auto line = co_await c->ReadLine();
    if (!line) co_return false;
    if (StartsWith(*line, "* ")) continue;  // untagged data, such as capabilities
    if (!StartsWith(*line, "A001 OK")) co_return false;
    if (co_await c->SendLine("A002 LOGOUT")) {
      const auto bye = co_await c->ReadLine();
      static_cast<void>(bye);
    }
    co_return true;
  }
  co_return false;
}

std::string NumericHost(const Address& a) {
  char text[INET6_ADDRSTRLEN] = {};
  if (a.family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&a.storage)->sin_addr, text, sizeof text);
  else
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&a.storage)->sin6_addr, text, sizeof text);
  return text;
}

// --- LDAP: a synchronous library on a bounded pool ---------------------------
//
// libldap binds synchronously (its connect and its wait for the answer block
// inside ldap_sasl_bind_s), and its asynchronous calls still connect
// blocking, so an LDAP bind cannot wait on the loop. It runs on a thread of
// the engine's LdapBindPool and hands its result back to the loop; the test
// meanwhile waits on the loop for that result or for its deadline, whichever
// comes first, so a test waiting in line for a thread still ends by its own
// deadline, and the end of the loop's waits ends it at once. A bind that
// comes too late is dropped; one whose test has ended before it began is
// never made.

}  // namespace

// What the pool's threads share with the pool: it outlives whichever of them
// ends last.
struct LdapBindPool::Queue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::function<void()>> jobs;
  std::size_t most = 1;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool closed = false;  // the pool is gone: the threads end
};

void LdapBindPool::Serve(const std::shared_ptr<Queue>& queue) {
  std::unique_lock lock(queue->mutex);
  for (;;) {
    ++queue->idle;
    queue->ready.wait(lock, [&] { return queue->closed || !queue->jobs.empty(); });
    --queue->idle;
    if (queue->closed) break;
    if (queue->threads > queue->most) {
      queue->ready.notify_one();  // the job this thread was woken for goes to another
      break;
    }
    auto job = std::move(queue->jobs.front());
    queue->jobs.pop_front();
    lock.unlock();
    job();  // a bind never raises (BindAnonymously)
    job = nullptr;
    lock.lock();
  }
  --queue->threads;
}

LdapBindPool::LdapBindPool() : queue_(std::make_shared<Queue>()) {}

LdapBindPool::~LdapBindPool() {
  std::deque<std::function<void()>> dropped;  // destroyed with no lock held
  std::lock_guard lock(queue_->mutex);
  queue_->closed = true;
  dropped.swap(queue_->jobs);
  queue_->ready.notify_all();
}

void LdapBindPool::SetThreads(std::size_t threads) {
  std::lock_guard lock(queue_->mutex);
  queue_->most = std::max<std::size_t>(1, threads);
  queue_->ready.notify_all();  // a thread beyond the new most ends
}

void LdapBindPool::Post(std::function<void()> job) {
  std::lock_guard lock(queue_->mutex);
  queue_->jobs.push_back(std::move(job));
  if (queue_->idle > 0) {
    queue_->ready.notify_one();
    return;
  }
  if (queue_->threads >= queue_->most) return;  // a thread that ends its bind takes the next
  try {
    std::thread([queue = queue_] { Serve(queue); }).detach();
    ++queue_->threads;
  } catch (...) {
    if (queue_->threads > 0) return;  // the threads there are take it in turn
    queue_->jobs.pop_back();
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "no thread for the LDAP bind");
  }
}

namespace {

// An anonymous simple bind to `url`, bounded by `deadline`. Never raises.
bool BindAnonymously(const std::string& url, Deadline deadline) noexcept {
  LDAP* ld = nullptr;
  if (::ldap_initialize(&ld, url.c_str()) != LDAP_SUCCESS || !ld) return false;
  const int version = LDAP_VERSION3;
  const int ms = std::max(1, RemainingMs(deadline));
  timeval limit{ms / 1000, (ms % 1000) * 1000};
  ::ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  ::ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &limit);
  ::ldap_set_option(ld, LDAP_OPT_TIMEOUT, &limit);
  ::ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  berval empty{0, nullptr};
  const int rc = ::ldap_sasl_bind_s(ld, "", LDAP_SASL_SIMPLE, &empty, nullptr, nullptr, nullptr);
  ::ldap_unbind_ext_s(ld, nullptr, nullptr);
  return rc == LDAP_SUCCESS;
}

// Awaits BindAnonymously on `pool` until `deadline` or the end of the loop's
// waits, whichever comes first; resumes on the loop's thread. Awaited on
// the loop's thread (every host test runs there).
class BindOnPool {
 public:
  BindOnPool(EventLoop& loop, LdapBindPool& pool, std::string url, Deadline deadline)
      : loop_(loop), pool_(pool), url_(std::move(url)), deadline_(deadline) {}

  bool await_ready() const noexcept { return Clock::now() >= deadline_ || loop_.WaitsEnded(); }

  void await_suspend(std::coroutine_handle<> waiting) {
    auto shared = std::make_shared<Outcome>();
    outcome_ = shared;
    const EventLoop::TimerId timer = loop_.AtDeadline(deadline_, [shared, waiting] {
      if (shared->Claim()) waiting.resume();
    });
    try {
      pool_.Post([shared, loop = &loop_, timer, waiting, url = url_, deadline = deadline_] {
        if (shared->Claimed()) return;  // the test has ended: nobody wants this bind
        const bool bound = BindAnonymously(url, deadline);
        std::lock_guard lock(shared->mutex);
        if (shared->claimed) return;  // too late: the test has ended meanwhile
        shared->claimed = true;
        shared->bound = bound;
        // The test still waits, so its loop is still there.
        loop->Post([loop, timer, waiting] {
          loop->Cancel(timer);
          waiting.resume();
        });
      });
    } catch (...) {
      loop_.Cancel(timer);  // on the loop's thread: it will not run now
      throw;
    }
  }

  bool await_resume() const noexcept {
    if (!outcome_) return false;
    std::lock_guard lock(outcome_->mutex);
    return outcome_->bound;
  }

 private:
  // Who resumes the test: the bind's result or the deadline timer, the first
  // to claim it.
  struct Outcome {
    std::mutex mutex;
    bool claimed = false;
    bool bound = false;
    bool Claim() {
      std::lock_guard lock(mutex);
      return !std::exchange(claimed, true);
    }
    bool Claimed() {
      std::lock_guard lock(mutex);
      return claimed;
    }
  };

  EventLoop& loop_;
  LdapBindPool& pool_;
  std::string url_;
  Deadline deadline_;
  std::shared_ptr<Outcome> outcome_;
};

Task<bool> TestLdap(EventLoop& loop, LdapBindPool& binds, const std::string& host, int port, Deadline deadline) {
  // The name is resolved here, within the time-out; libldap gets the address.
  const auto addresses = co_await Resolve(loop, host, port, AF_UNSPEC, SOCK_STREAM, deadline);
  if (addresses.empty()) co_return false;
  const auto urlHost = HostForUrl(NumericHost(addresses.front()));
  if (!urlHost) co_return false;
  const bool bound = co_await BindOnPool(loop, binds, "ldap://" + *urlHost + ":" + std::to_string(port), deadline);
  co_return bound;
}

Task<bool> TestUdp(EventLoop& loop, const std::string& host, int port, Deadline deadline) {
  const auto addresses = co_await Resolve(loop, host, port, AF_UNSPEC, SOCK_DGRAM, deadline);
  if (addresses.empty()) co_return false;
  const Address& a = addresses.front();
  Socket s(::socket(a.family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s.Valid() || ::connect(s.Fd(), reinterpret_cast<const sockaddr*>(&a.storage), a.length) != 0) co_return false;
  // One empty datagram: a port with nothing behind it answers with an ICMP
  // port unreachable, which the connected socket reports as refused.
  if (::send(s.Fd(), "", 0, 0) < 0) co_return false;
  for (;;) {
    if (!co_await Ready(loop, s.Fd(), EPOLLIN, deadline)) co_return true;  // silence: nothing refused it
    char reply[512];
    const ssize_t n = ::recv(s.Fd(), reply, sizeof reply, 0);
    if (n >= 0) co_return true;
    if (errno == EINTR || errno == EAGAIN) continue;
    co_return false;
  }
}

// --- ICMP echo --------------------------------------------------------------

std::uint16_t InternetChecksum(const unsigned char* data, std::size_t length) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < length; i += 2) sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
  if (length % 2) sum += static_cast<std::uint32_t>(data[length - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

Task<HostTestResult> TestPing(EventLoop& loop, const std::string& host, Deadline deadline) {
  const auto addresses = co_await Resolve(loop, host, 0, AF_INET, SOCK_DGRAM, deadline);
  if (addresses.empty()) {
    // An address of another family (IPv6) cannot be pinged by this test.
    const auto v6 = co_await Resolve(loop, host, 0, AF_INET6, SOCK_DGRAM, deadline);
    if (!v6.empty())
      co_return HostTestResult{false, "Ping of " + host + " failed: only IPv4 hosts can be pinged"};
    co_return HostTestResult{false, {}};
  }
  const auto target = *reinterpret_cast<const sockaddr_in*>(&addresses.front().storage);

  // An unprivileged ping socket where the system allows one, else a raw one.
  bool raw = false;
  Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP));
  const int dgramError = errno;
  if (!s.Valid()) {
    s = Socket(::socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP));
    raw = true;
  }
  if (!s.Valid())
    co_return HostTestResult{false, "Ping of " + host + " failed: no ICMP socket can be opened (ping socket: " +
                                        std::strerror(dgramError) + "; raw socket: " + std::strerror(errno) + ")"};
  const int ttl = 128;
  ::setsockopt(s.Fd(), IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);

  std::mt19937 random(std::random_device{}());
  std::uint16_t id = static_cast<std::uint16_t>(random());
  const std::uint16_t sequence = static_cast<std::uint16_t>(random());
  if (!raw) {
    // The kernel sets the identifier of a ping socket to its local port.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    socklen_t length = sizeof local;
    if (::bind(s.Fd(), reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
        ::getsockname(s.Fd(), reinterpret_cast<sockaddr*>(&local), &length) == 0)
      id = ntohs(local.sin_port);
  }
  static constexpr std::string_view kData = "abcdefghijklmnopqrstuvwabcdefghi";  // 32 bytes
  std::vector<unsigned char> packet(8 + kData.size());
  packet[0] = ICMP_ECHO;
  packet[4] = static_cast<unsigned char>(id >> 8);
  packet[5] = static_cast<unsigned char>(id & 0xff);
  packet[6] = static_cast<unsigned char>(sequence >> 8);
  packet[7] = static_cast<unsigned char>(sequence & 0xff);
  std::memcpy(packet.data() + 8, kData.data(), kData.size());
  const std::uint16_t sum = InternetChecksum(packet.data(), packet.size());
  packet[2] = static_cast<unsigned char>(sum >> 8);
  packet[3] = static_cast<unsigned char>(sum & 0xff);
  if (::sendto(s.Fd(), packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&target), sizeof target) < 0)
    co_return HostTestResult{false, {}};

  for (;;) {
    if (!co_await Ready(loop, s.Fd(), EPOLLIN, deadline)) co_return HostTestResult{false, {}};
    unsigned char reply[1500];
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const ssize_t n = ::recvfrom(s.Fd(), reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      co_return HostTestResult{false, {}};
    }
    std::size_t offset = 0;
    if (raw) {
      // A raw socket hands over the IP header, and every ICMP message of the
      // host: our own echo request on loopback, other programs' replies.
      if (n < 20) continue;
      offset = static_cast<std::size_t>(reply[0] & 0x0f) * 4;
    }
    if (static_cast<std::size_t>(n) < offset + 8) continue;
    const unsigned char* icmp = reply + offset;
    const std::uint16_t replyId = static_cast<std::uint16_t>(icmp[4] << 8 | icmp[5]);
    const std::uint16_t replySequence = static_cast<std::uint16_t>(icmp[6] << 8 | icmp[7]);
    if (from.sin_addr.s_addr != target.sin_addr.s_addr || icmp[0] != ICMP_ECHOREPLY || replyId != id ||
        replySequence != sequence)
      continue;
    co_return HostTestResult{static_cast<std::size_t>(n) > offset + 8, {}};
  }
}

// --- DNS --------------------------------------------------------------------
//
// The query goes through c-ares, one channel per test with the monitor's
// server as its only server: it reads compressed names, refuses pointer
// loops and repeats a truncated UDP answer over TCP, as every resolver does.
// Only type A with recursion desired is asked, once, with no search domain.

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

Task<bool> TestDns(EventLoop& loop, const std::string& server, int port, const std::string& name,
                   const std::string& expected, Deadline deadline) {
  if (LibraryStatus() != ARES_SUCCESS || !UsableHost(name)) co_return false;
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

std::string UpperAscii(std::string_view text) {
  std::string out(text);
  for (char& ch : out)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return out;
}

// The whole test of `s` on `loop`; takes its settings by value, since it
// outlives its caller.
Task<HostTestResult> HostTest(EventLoop& loop, LdapBindPool& binds, HostTestSettings s) {
  const Deadline deadline = Clock::now() + std::chrono::seconds(EffectiveTimeOut(s.timeOutSeconds));
  const std::string type = UpperAscii(s.hostType);
  static const std::vector<std::string> kKnown = {"DNS",  "FTP",  "LDAP", "POP3",  "SMTP",
                                                   "TELNET", "PING", "OTHER", "IMAP"};
  if (std::find(kKnown.begin(), kKnown.end(), type) == kKnown.end())
    co_return HostTestResult{false, "Host " + s.host + ": unknown host type \"" + s.hostType + "\""};

  const auto host = UsableHost(s.host);
  if (!host) co_return HostTestResult{false, {}};
  if (type == "PING") {
    HostTestResult result = co_await TestPing(loop, *host, deadline);
    co_return result;
  }

  const auto port = ParsePortText(s.port);
  if (!port)
    co_return HostTestResult{false, "Host " + *host + ": the port \"" + s.port + "\" is not a number from 1 to 65535"};
  // Each result is taken into a variable first: a co_await inside the
  // braces of an aggregate is not safe with every compiler.
  bool passed = false;
  if (type == "DNS") {
    passed = co_await TestDns(loop, *host, *port, s.dnsHost, s.dnsResult, deadline);
    co_return HostTestResult{passed, {}};
  }
  if (type == "FTP") {
    passed = co_await TestFtp(loop, *host, *port, deadline);
    co_return HostTestResult{passed, {}};
  }
  if (type == "LDAP") {
    passed = co_await TestLdap(loop, binds, *host, *port, deadline);
    co_return HostTestResult{passed, {}};
  }
  if (type == "OTHER" && !s.tcpConnection) {
    passed = co_await TestUdp(loop, *host, *port, deadline);
    co_return HostTestResult{passed, {}};
  }

  // The rest may go through the SOCKS proxy.
  std::optional<SocksProxy> proxy;
  if (!s.socksHost.empty()) {
    const auto proxyPort = ParsePortText(s.socksPort);
    if (!proxyPort)
      co_return HostTestResult{
          false, "Host " + *host + ": the SOCKS port \"" + s.socksPort + "\" is not a number from 1 to 65535"};
    const auto proxyHost = UsableHost(s.socksHost);
    if (!proxyHost)
      co_return HostTestResult{false, "Host " + *host + ": the SOCKS proxy \"" + s.socksHost + "\" is no host name"};
    proxy = SocksProxy{*proxyHost, *proxyPort};
  }
  const auto refuse = [](std::string_view user, std::string_view password) {
    return HoldsLineBreakOrNul(user) || HoldsLineBreakOrNul(password);
  };
  const std::string credentialProblem =
      "Host " + *host + ": the user name or password holds a line break or NUL; nothing was sent";
  if (type == "POP3") {
    if (refuse(s.pop3Username, s.pop3Password)) co_return HostTestResult{false, credentialProblem};
    passed = co_await TestPop3(loop, *host, *port, s.pop3Username, s.pop3Password, proxy, deadline);
  } else if (type == "SMTP") {
    if (s.smtpUseAuthentication && refuse(s.smtpUsername, s.smtpPassword))
      co_return HostTestResult{false, credentialProblem};
    passed = co_await TestSmtp(loop, *host, *port, s.smtpUseAuthentication, s.smtpUsername, s.smtpPassword, proxy,
                               deadline);
  } else if (type == "IMAP") {
    if (refuse(s.imapUsername, s.imapPassword)) co_return HostTestResult{false, credentialProblem};
    passed = co_await TestImap(loop, *host, *port, s.imapUsername, s.imapPassword, proxy, deadline);
  } else {
    passed = co_await TestTcp(loop, *host, *port, proxy, deadline);  // TELNET, OTHER over TCP
  }
  co_return HostTestResult{passed, {}};
}

// The test, and whether the end of the loop's waits cut it off: a test that
// ends after that ended some wait early, or began none, so its result says
// nothing of the host.
Task<HostTestResult> HostTestUntilStopped(EventLoop& loop, LdapBindPool& binds, HostTestSettings s) {
  HostTestResult result = co_await HostTest(loop, binds, std::move(s));
  if (loop.WaitsEnded()) result = HostTestResult{false, {}, true};
  co_return result;
}

}  // namespace

int EffectiveTimeOut(int timeOutSeconds) { return timeOutSeconds > 0 ? timeOutSeconds : 5; }

std::optional<std::string> UsableHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty() || host.size() > kMaxHostLength) return std::nullopt;
  for (char ch : host)
    if (static_cast<unsigned char>(ch) <= 0x20 || ch == 0x7f) return std::nullopt;
  return std::string(host);
}

std::string ImapQuoted(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + '"';
}

void StartHostTest(EventLoop& loop, LdapBindPool& binds, HostTestSettings settings,
                   std::function<void(HostTestResult)> done) {
  // One callback for both ends, so `done` is called once whichever it is.
  auto finish = std::make_shared<std::function<void(HostTestResult)>>(std::move(done));
  const std::string host = settings.host;
  try {
    // The whole test runs on the loop, so the calling check's thread is free
    // at once, and `done` comes from the loop's one thread.
    StartTaskOn(
        loop, HostTestUntilStopped(loop, binds, std::move(settings)),
        [finish](HostTestResult result) { (*finish)(std::move(result)); },
        [finish, host, &loop](std::exception_ptr error) {
          if (loop.WaitsEnded()) {
            (*finish)(HostTestResult{false, {}, true});
            return;
          }
          std::string why = "unknown error";
          try {
            std::rethrow_exception(error);
          } catch (const std::exception& e) {
            why = e.what();
          } catch (...) {
            // Not a std::exception: "unknown error" says all there is.
          }
          (*finish)(HostTestResult{false, "Host " + host + ": the test ended with an error: " + why});
        });
  } catch (const std::exception& e) {
    (*finish)(HostTestResult{false, "Host " + host + ": the test could not start: " + e.what()});
  }
}

HostTestResult RunHostTest(const HostTestSettings& settings) {
  try {
    std::promise<HostTestResult> ended;
    auto result = ended.get_future();
    {
      LdapBindPool binds;
      EventLoop loop;
      StartHostTest(loop, binds, settings, [&ended](HostTestResult r) { ended.set_value(std::move(r)); });
      result.wait();
    }  // the loop's thread ends here, after the test has let go of it
    return result.get();
  } catch (const std::exception& e) {
    return {false, "Host " + settings.host + ": the test could not run: " + e.what()};
  }
}

}  // namespace korvane
