// The host tests' networking on the event loop. Every socket is
// non-blocking and every wait a coroutine on the loop (loop_task.h): a test
// holds a descriptor and a timer while it waits, never a thread.

#include "net_on_loop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>

#include "korvane/engine/host_probes.h"

namespace korvane::host_probes {

// Truncates toward zero and clamps to 0..60000: a deadline 90 s away gives 60000, one 999.9 ms
// away gives 999, and one already past gives 0.
int RemainingMs(Deadline deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

// Resetting to -1 makes a second Close, the destructor after a move-assign, or Release after Close
// do nothing.
void Socket::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// --- c-ares on the loop ----------------------------------------------------

int AresLibraryStatus() {
  // The function-local static runs ares_library_init once, on the first call, and keeps its
  // status; a failure is returned to every later caller and never retried.
  static const int status = ::ares_library_init(ARES_LIB_INIT_ALL);
  return status;
}

AresOnLoop::AresOnLoop(EventLoop& loop) : AresOnLoop(loop, kHostTestDescriptors) {}

AresOnLoop::~AresOnLoop() {
  // Destroying the channel closes its sockets through CloseSocket, which
  // stops their watches first.
  if (channel_) ::ares_destroy(channel_);
  // Cancelled after the channel is gone so a pending timer, whose callback calls Process on this
  // object, cannot fire on a destroyed AresOnLoop.
  if (timer_) loop_.Cancel(timer_);
}

// The socket-state callback is added to whatever `mask` the caller gives, so the loop always hears
// of every socket the channel opens.
bool AresOnLoop::Init(ares_options options, int mask) {
  if (AresLibraryStatus() != ARES_SUCCESS) return false;
  options.sock_state_cb = &AresOnLoop::SocketState;
  options.sock_state_cb_data = this;
  if (::ares_init_options(&channel_, &options, mask | ARES_OPT_SOCK_STATE_CB) != ARES_SUCCESS) {
    // A null channel_ lets the destructor skip ares_destroy and lets a later DnsLookup::Ready see
    // the failure through Channel().
    channel_ = nullptr;
    return false;
  }
  ::ares_set_socket_functions(channel_, &kSockets, this);
  return true;
}

// The channel's sockets are made close-on-exec from the start, so a program
// that a check starts meanwhile never inherits one.
ares_socket_t AresOnLoop::OpenSocket(int domain, int type, int protocol, void* data) {
  auto* self = static_cast<AresOnLoop*>(data);
  // At the limit the open fails with EMFILE, which c-ares treats as a server it cannot reach: with
  // mostSockets 1 and a UDP socket open, the TCP retry of a truncated answer fails this way.
  if (self->openSockets_ >= self->mostSockets_) {
    errno = EMFILE;
    return ARES_SOCKET_BAD;
  }
  const int fd = ::socket(domain, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
  // Counted only when the socket exists; CloseSocket decrements it, and c-ares closes only sockets
  // this function gave it.
  if (fd >= 0) ++self->openSockets_;
  return fd;
}

int AresOnLoop::CloseSocket(ares_socket_t fd, void* data) {
  auto* self = static_cast<AresOnLoop*>(data);
  // The watch is removed while the descriptor is still open, so a new socket that reuses the
  // number never meets a stale epoll entry.
  self->Forget(fd);
  --self->openSockets_;
  return ::close(fd);
}

int AresOnLoop::ConnectSocket(ares_socket_t fd, const sockaddr* address, ares_socklen_t length, void*) {
  return ::connect(fd, address, length);
}

ares_ssize_t AresOnLoop::Receive(ares_socket_t fd, void* buffer, std::size_t size, int flags, sockaddr* from,
                                 ares_socklen_t* fromLength, void*) {
  return ::recvfrom(fd, buffer, size, flags, from, fromLength);
}

ares_ssize_t AresOnLoop::Send(ares_socket_t fd, const iovec* pieces, int count, void*) {
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(pieces);
  message.msg_iovlen = static_cast<std::size_t>(count);
  // MSG_NOSIGNAL turns a reset TCP peer into EPIPE instead of SIGPIPE.
  return ::sendmsg(fd, &message, MSG_NOSIGNAL);
}

const ares_socket_functions AresOnLoop::kSockets = {OpenSocket, CloseSocket, ConnectSocket, Receive, Send};

void AresOnLoop::SocketState(void* data, ares_socket_t fd, int readable, int writable) noexcept {
  auto* self = static_cast<AresOnLoop*>(data);
  const std::uint32_t events = (readable ? EPOLLIN : 0u) | (writable ? EPOLLOUT : 0u);
  // Neither direction wanted means c-ares is done with the socket for now, so the loop stops
  // watching it.
  if (!events) {
    self->Forget(fd);
    return;
  }
  const auto known = std::find(self->watched_.begin(), self->watched_.end(), fd);
  // A socket already watched only has its event mask changed.
  if (known != self->watched_.end()) {
    self->loop_.Modify(fd, events);
    return;
  }
  try {
    // Reserving first means the push_back after a successful Watch cannot throw, so no socket is
    // watched without watched_ knowing, which Forget needs to unwatch it.
    self->watched_.reserve(self->watched_.size() + 1);
    self->loop_.Watch(fd, events, [self, fd](std::uint32_t ready) {
      // Errors and hang-ups count as readable so c-ares reads the socket and sees the failure
      // itself.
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

void AresOnLoop::Forget(int fd) {
  const auto known = std::find(watched_.begin(), watched_.end(), fd);
  // An unknown descriptor is ignored, so SocketState and CloseSocket may both call Forget for the
  // same socket.
  if (known == watched_.end()) return;
  loop_.Unwatch(fd);
  watched_.erase(known);
}

// Lets the channel read, write or see its time-outs; then resumes the waiting
// test when the request finished or its deadline passed, as the last thing
// done here (the test may destroy this object).
void AresOnLoop::Process(ares_socket_t readFd, ares_socket_t writeFd) {
  ::ares_process_fd(channel_, readFd, writeFd);
  // Still waiting: the timer is re-armed because processing may have changed c-ares's next
  // time-out.
  if (!finished_ && Clock::now() < deadline_ && !loop_.WaitsEnded()) {
    ArmTimer();
    return;
  }
  if (timer_) loop_.Cancel(timer_);
  timer_ = 0;
  // waiting_ is emptied before resuming so a later Process cannot resume the same coroutine twice.
  if (const auto waiting = std::exchange(waiting_, {})) waiting.resume();
}

void AresOnLoop::ArmTimer() {
  if (timer_) loop_.Cancel(timer_);
  // At least 1 ms, so a deadline that has just passed still fires a timer that ends the wait. With
  // 2500 ms left, longest is {2, 500000}, and ares_timeout returns the earlier of that and the
  // channel's own next time-out.
  const int left = std::max(RemainingMs(deadline_), 1);
  timeval longest{left / 1000, (left % 1000) * 1000}, wait{};
  const timeval* next = ::ares_timeout(channel_, &longest, &wait);
  const auto delay = std::chrono::seconds(next->tv_sec) + std::chrono::microseconds(next->tv_usec);
  timer_ = loop_.AtDeadline(Clock::now() + delay, [this] {
    // Zeroed before Process so neither Process nor ArmTimer cancels a timer that has already
    // fired.
    timer_ = 0;
    Process(ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  });
}

// --- Addresses ------------------------------------------------------------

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

bool IsLiteralAddress(const std::string& host) { return LiteralAddress(host, 0, AF_UNSPEC).has_value(); }

std::string NumericHost(const Address& address) {
  // Zero-filled, so a failed inet_ntop yields an empty string.
  char text[INET6_ADDRSTRLEN] = {};
  if (address.family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&address.storage)->sin_addr, text, sizeof text);
  else
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&address.storage)->sin6_addr, text, sizeof text);
  return text;
}

// --- Connections ------------------------------------------------------------

Task<bool> Connection::Send(std::string bytes) {
  std::string_view rest = bytes;
  while (!rest.empty()) {
    // A partial send only advances `rest`; the loop ends once every byte has gone.
    const ssize_t n = ::send(socket_.Fd(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n > 0) {
      rest.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) co_return false;
    // The socket is full: wait until it is writable, failing once the deadline passes.
    if (!co_await Ready(*loop_, socket_.Fd(), EPOLLOUT, deadline_)) co_return false;
  }
  co_return true;
}

Task<std::optional<std::string>> Connection::ReadExact(std::size_t count) {
  // Each successful Fill adds at least one byte, so the loop ends; bytes beyond `count` stay
  // buffered for the next read.
  while (buffer_.size() < count)
    if (!co_await Fill()) co_return std::nullopt;
  std::string bytes = buffer_.substr(0, count);
  buffer_.erase(0, count);
  co_return bytes;
}

Task<std::optional<std::string>> Connection::ReadLine() {
  for (;;) {
    const auto end = buffer_.find('\n');
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      // A lone LF also ends a line; only a trailing CR is dropped.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      co_return line;
    }
    // Checked only while no newline is buffered: 8193 buffered bytes without one end the reading.
    if (buffer_.size() > kMaxLine) co_return std::nullopt;
    if (!co_await Fill()) co_return std::nullopt;
  }
}

Task<int> Connection::ReadNumberedReply() {
  for (int lines = 0; lines < kMaxReplyLines; ++lines) {
    const auto line = co_await ReadLine();
    if (!line) co_return -1;
    // Every line, continuation lines included, must start with three digits.
    if (line->size() < 3 || !std::all_of(line->begin(), line->begin() + 3, [](char c) { return c >= '0' && c <= '9'; }))
      co_return -1;
    // "220" or "220 ready" ends the reply with 220; "220-" continues it; any other fourth
    // character fails.
    if (line->size() == 3 || (*line)[3] == ' ') co_return std::stoi(line->substr(0, 3));
    if ((*line)[3] != '-') co_return -1;
  }
  // A reply longer than kMaxReplyLines lines gives -1.
  co_return -1;
}

Task<bool> Connection::Fill() {
  for (;;) {
    char chunk[4096];
    // Returns after the first data that comes and never waits for more.
    const ssize_t n = ::recv(socket_.Fd(), chunk, sizeof chunk, 0);
    if (n > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(n));
      co_return true;
    }
    // recv returning 0 means the peer closed its side.
    if (n == 0) co_return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
    if (!co_await Ready(*loop_, socket_.Fd(), EPOLLIN, deadline_)) co_return false;
  }
}

// --- SOCKS 5 ------------------------------------------------------------------

Task<bool> SocksConnect(Connection& c, const std::string& host, int port) {
  // The greeting offers one method, 0 (no authentication), and the proxy's reply must be version 5
  // choosing that method.
  if (!co_await c.Send(std::string("\x05\x01\x00", 3))) co_return false;
  const auto choice = co_await c.ReadExact(2);
  if (!choice || (*choice)[0] != 0x05 || (*choice)[1] != 0x00) co_return false;
  // The request starts with version 5, command 1 (CONNECT) and a reserved zero; address type 1 is
  // IPv4, 4 is IPv6, and 3 is a name with its one-byte length.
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
    // Longer names cannot fit in the one length byte.
    if (host.size() > 255) co_return false;
    request += '\x03';
    request += static_cast<char>(host.size());
    request += host;
  }
  // The port goes in network byte order: 443 is sent as 0x01 0xBB.
  request += static_cast<char>((port >> 8) & 0xff);
  request += static_cast<char>(port & 0xff);
  if (!co_await c.Send(request)) co_return false;
  // The reply's length depends on its address type; read exactly that much,
  // since the target's greeting may follow in the same packet.
  const auto head = co_await c.ReadExact(4);
  // Reply field 0 is success; the fourth byte gives the type of the bound address.
  if (!head || (*head)[0] != 0x05 || (*head)[1] != 0x00) co_return false;
  std::size_t rest = 0;
  switch ((*head)[3]) {
    case 0x01: rest = 4 + 2; break;
    case 0x04: rest = 16 + 2; break;
    case 0x03: {
      const auto length = co_await c.ReadExact(1);
      if (!length) co_return false;
      // A name of 11 bytes leaves 11 + 2 bytes for the name and its port.
      rest = static_cast<unsigned char>((*length)[0]) + 2u;
      break;
    }
    default: co_return false;
  }
  const auto bound = co_await c.ReadExact(rest);
  // The bound address is read only to consume it, then discarded.
  co_return bound.has_value();
}

Task<std::optional<Connection>> OpenTcp(EventLoop& loop, const std::string& host, int port, const SocksProxy* proxy,
                                        Deadline deadline) {
  // With a proxy, the TCP connection goes to the proxy, and `host` is handed to it unresolved in
  // the SOCKS request.
  const std::string& first = proxy ? proxy->host : host;
  const int firstPort = proxy ? proxy->port : port;
  // A literal address, the common case, needs neither a lookup nor a list.
  const std::optional<Address> literal = LiteralAddress(first, firstPort, AF_UNSPEC);
  std::vector<Address> resolved;
  if (!literal) resolved = co_await Resolve(loop, first, firstPort, AF_UNSPEC, SOCK_STREAM, deadline);
  // A span over the single literal gives both cases one loop without copying.
  const std::span<const Address> addresses = literal ? std::span<const Address>(&*literal, 1) : resolved;

  // The addresses in order, each connected to without blocking. (In this
  // frame, not a coroutine of its own: a TCP test is the most common test.)
  Socket s;
  for (const Address& a : addresses) {
    // No connect after the deadline or the end of the loop's waits.
    if (Clock::now() >= deadline || loop.WaitsEnded()) break;
    Socket candidate(::socket(a.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    // A socket that cannot be made moves on to the next address.
    if (!candidate.Valid()) continue;
    if (::connect(candidate.Fd(), reinterpret_cast<const sockaddr*>(&a.storage), a.length) != 0) {
      // An immediate success, such as on loopback, skips the wait.
      if (errno != EINPROGRESS) continue;
      if (!co_await Ready(loop, candidate.Fd(), EPOLLOUT, deadline)) continue;
      int error = 0;
      socklen_t length = sizeof error;
      // SO_ERROR gives the outcome of the non-blocking connect, such as a refusal.
      if (::getsockopt(candidate.Fd(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) continue;
    }
    // A failed candidate closes its descriptor in its destructor when the loop moves on.
    s = std::move(candidate);
    break;
  }
  if (!s.Valid()) co_return std::nullopt;
  // The SOCKS handshake and every later read and write share the one deadline.
  Connection c(loop, std::move(s), deadline);
  if (proxy) {
    const bool through = co_await SocksConnect(c, host, port);
    if (!through) co_return std::nullopt;
  }
  co_return std::optional<Connection>(std::move(c));
}

}  // namespace korvane::host_probes
