// The host check's network tests. Every socket is non-blocking and waits in
// poll() against one deadline; the protocol clients are small and speak only
// what each test needs, so what goes on the wire is exactly the test's
// exchange. The LDAP bind uses libldap, the DNS query c-ares.

#include "korvane/engine/host_probes.h"

#include <arpa/inet.h>
#include <ares.h>
#include <fcntl.h>
#include <ldap.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include <nettle/base64.h>

#include "korvane/common/net_client.h"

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

bool WaitFor(int fd, short events, Deadline deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, RemainingMs(deadline));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

std::string Base64(std::string_view bytes) {
  std::string out(BASE64_ENCODE_RAW_LENGTH(bytes.size()), '\0');
  ::nettle_base64_encode_raw(out.data(), bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()));
  return out;
}

// --- Name resolution, bounded by the deadline ---------------------------
//
// getaddrinfo() has no time-out of its own, so it runs on a helper thread;
// when the deadline passes first the test fails and the helper finishes on
// its own, its result dropped.

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_UNSPEC;
};

std::vector<Address> Resolve(const std::string& host, int port, int family, int socketType, Deadline deadline) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::vector<Address> addresses;
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, host, port, family, socketType] {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = socketType;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    std::vector<Address> found;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) == 0) {
      for (addrinfo* a = list; a; a = a->ai_next) {
        if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
        Address address;
        std::memcpy(&address.storage, a->ai_addr, a->ai_addrlen);
        address.length = a->ai_addrlen;
        address.family = a->ai_family;
        found.push_back(address);
      }
      ::freeaddrinfo(list);
    }
    std::lock_guard lock(shared->mutex);
    shared->addresses = std::move(found);
    shared->finished = true;
    shared->done.notify_all();
  }).detach();
  std::unique_lock lock(shared->mutex);
  if (!shared->done.wait_until(lock, deadline, [&] { return shared->finished; })) return {};
  return shared->addresses;
}

// A non-blocking connect to one of `addresses`, tried in order.
Socket ConnectAny(const std::vector<Address>& addresses, int socketType, Deadline deadline) {
  for (const Address& a : addresses) {
    if (Clock::now() >= deadline) break;
    Socket s(::socket(a.family, socketType | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!s.Valid()) continue;
    if (::connect(s.Fd(), reinterpret_cast<const sockaddr*>(&a.storage), a.length) == 0) return s;
    if (errno != EINPROGRESS) continue;
    if (!WaitFor(s.Fd(), POLLOUT, deadline)) continue;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(s.Fd(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) return s;
  }
  return Socket();
}

// --- A TCP connection with a bounded reader -----------------------------

class Connection {
 public:
  Connection(Socket socket, Deadline deadline) : socket_(std::move(socket)), deadline_(deadline) {}

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(socket_.Fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitFor(socket_.Fd(), POLLOUT, deadline_)) continue;
      return false;
    }
    return true;
  }
  bool SendLine(std::string_view line) { return Send(std::string(line) + "\r\n"); }

  // Exactly `count` bytes; empty when the peer closes or the deadline passes.
  std::optional<std::string> ReadExact(std::size_t count) {
    while (buffer_.size() < count)
      if (!Fill()) return std::nullopt;
    std::string bytes = buffer_.substr(0, count);
    buffer_.erase(0, count);
    return bytes;
  }

  // The next line without its CR LF; empty when the peer closes, the
  // deadline passes or the line grows beyond kMaxLine.
  std::optional<std::string> ReadLine() {
    for (;;) {
      const auto end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (buffer_.size() > kMaxLine) return std::nullopt;
      if (!Fill()) return std::nullopt;
    }
  }

  // A numbered reply (FTP, SMTP): its lines up to the last one, "NNN text"
  // or "NNN"; continuation lines read "NNN-text". Returns the code, or -1.
  int ReadNumberedReply() {
    for (int lines = 0; lines < kMaxReplyLines; ++lines) {
      const auto line = ReadLine();
      if (!line) return -1;
      if (line->size() < 3 || !std::all_of(line->begin(), line->begin() + 3, [](char c) { return c >= '0' && c <= '9'; }))
        return -1;
      if (line->size() == 3 || (*line)[3] == ' ') return std::stoi(line->substr(0, 3));
      if ((*line)[3] != '-') return -1;
    }
    return -1;
  }

 private:
  bool Fill() {
    if (!WaitFor(socket_.Fd(), POLLIN, deadline_)) return false;
    char chunk[4096];
    const ssize_t n = ::recv(socket_.Fd(), chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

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
bool SocksConnect(Connection& c, const std::string& host, int port) {
  if (!c.Send(std::string("\x05\x01\x00", 3))) return false;
  const auto choice = c.ReadExact(2);
  if (!choice || (*choice)[0] != 0x05 || (*choice)[1] != 0x00) return false;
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
    if (host.size() > 255) return false;
    request += '\x03';
    request += static_cast<char>(host.size());
    request += host;
  }
  request += static_cast<char>((port >> 8) & 0xff);
  request += static_cast<char>(port & 0xff);
  if (!c.Send(request)) return false;
  // The reply's length depends on its address type; read exactly that much,
  // since the target's greeting may follow in the same packet.
  const auto head = c.ReadExact(4);
  if (!head || (*head)[0] != 0x05 || (*head)[1] != 0x00) return false;
  std::size_t rest = 0;
  switch ((*head)[3]) {
    case 0x01: rest = 4 + 2; break;
    case 0x04: rest = 16 + 2; break;
    case 0x03: {
      const auto length = c.ReadExact(1);
      if (!length) return false;
      rest = static_cast<unsigned char>((*length)[0]) + 2u;
      break;
    }
    default: return false;
  }
  return c.ReadExact(rest).has_value();
}

// A TCP connection to `host`:`port`, through `proxy` when one is given.
std::optional<Connection> OpenTcp(const std::string& host, int port, const std::optional<SocksProxy>& proxy,
                                  Deadline deadline) {
  const std::string& first = proxy ? proxy->host : host;
  const int firstPort = proxy ? proxy->port : port;
  Socket s = ConnectAny(Resolve(first, firstPort, AF_UNSPEC, SOCK_STREAM, deadline), SOCK_STREAM, deadline);
  if (!s.Valid()) return std::nullopt;
  Connection c(std::move(s), deadline);
  if (proxy && !SocksConnect(c, host, port)) return std::nullopt;
  return c;
}

// --- The protocol tests ---------------------------------------------------

bool TestTcp(const std::string& host, int port, const std::optional<SocksProxy>& proxy, Deadline deadline) {
  return OpenTcp(host, port, proxy, deadline).has_value();
}

bool TestFtp(const std::string& host, int port, Deadline deadline) {
  auto c = OpenTcp(host, port, std::nullopt, deadline);
  return c && c->ReadNumberedReply() == 220;
}

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool Pop3Ok(Connection& c) {
  const auto line = c.ReadLine();
  return line && StartsWith(*line, "+OK");
}

bool TestPop3(const std::string& host, int port, const std::string& user, const std::string& password,
              const std::optional<SocksProxy>& proxy, Deadline deadline) {
  auto c = OpenTcp(host, port, proxy, deadline);
  // The connection is dropped without QUIT, as the monitor always did.
  return c && Pop3Ok(*c) && c->SendLine("USER " + user) && Pop3Ok(*c) && c->SendLine("PASS " + password) &&
         Pop3Ok(*c);
}

std::string LocalHostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || !UsableHost(name)) return "localhost";
  return name;
}

bool TestSmtp(const std::string& host, int port, bool authenticate, const std::string& user,
              const std::string& password, const std::optional<SocksProxy>& proxy, Deadline deadline) {
  auto c = OpenTcp(host, port, proxy, deadline);
  if (!c || c->ReadNumberedReply() != 220) return false;
  const std::string me = LocalHostName();
  if (!c->SendLine("EHLO " + me)) return false;
  if (c->ReadNumberedReply() != 250) {
    if (!c->SendLine("HELO " + me) || c->ReadNumberedReply() != 250) return false;
  }
  if (authenticate) {
    if (!c->SendLine("AUTH LOGIN") || c->ReadNumberedReply() != 334) return false;
    if (!c->SendLine(Base64(user)) || c->ReadNumberedReply() != 334) return false;
    if (!c->SendLine(Base64(password)) || c->ReadNumberedReply() != 235) return false;
  }
  if (c->SendLine("QUIT")) c->ReadNumberedReply();
  return true;
}

bool TestImap(const std::string& host, int port, const std::string& user, const std::string& password,
              const std::optional<SocksProxy>& proxy, Deadline deadline) {
  auto c = OpenTcp(host, port, proxy, deadline);
  if (!c) return false;
  const auto greeting = c->ReadLine();
  if (!greeting || !StartsWith(*greeting, "* OK")) return false;
  if (!c->SendLine("A001 LOGIN " + ImapQuoted(user) + " " + ImapQuoted(password))) return false;
  for (int lines = 0; lines < kMaxReplyLines; ++lines) {
    const auto line = c->ReadLine();
    if (!line) return false;
    if (StartsWith(*line, "* ")) continue;  // untagged data, such as capabilities
    if (!StartsWith(*line, "A001 OK")) return false;
    if (c->SendLine("A002 LOGOUT")) c->ReadLine();
    return true;
  }
  return false;
}

std::string NumericHost(const Address& a) {
  char text[INET6_ADDRSTRLEN] = {};
  if (a.family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&a.storage)->sin_addr, text, sizeof text);
  else
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&a.storage)->sin6_addr, text, sizeof text);
  return text;
}

bool TestLdap(const std::string& host, int port, Deadline deadline) {
  // The name is resolved here, within the time-out; libldap gets the address.
  const auto addresses = Resolve(host, port, AF_UNSPEC, SOCK_STREAM, deadline);
  if (addresses.empty()) return false;
  const auto urlHost = HostForUrl(NumericHost(addresses.front()));
  if (!urlHost) return false;
  const std::string url = "ldap://" + *urlHost + ":" + std::to_string(port);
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

bool TestUdp(const std::string& host, int port, Deadline deadline) {
  const auto addresses = Resolve(host, port, AF_UNSPEC, SOCK_DGRAM, deadline);
  if (addresses.empty()) return false;
  const Address& a = addresses.front();
  Socket s(::socket(a.family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s.Valid() || ::connect(s.Fd(), reinterpret_cast<const sockaddr*>(&a.storage), a.length) != 0) return false;
  // One empty datagram: a port with nothing behind it answers with an ICMP
  // port unreachable, which the connected socket reports as refused.
  if (::send(s.Fd(), "", 0, 0) < 0) return false;
  for (;;) {
    if (!WaitFor(s.Fd(), POLLIN, deadline)) return true;  // silence: nothing refused it
    char reply[512];
    const ssize_t n = ::recv(s.Fd(), reply, sizeof reply, 0);
    if (n >= 0) return true;
    if (errno == EINTR || errno == EAGAIN) continue;
    return false;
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

HostTestResult TestPing(const std::string& host, Deadline deadline) {
  const auto addresses = Resolve(host, 0, AF_INET, SOCK_DGRAM, deadline);
  if (addresses.empty()) {
    // An address of another family (IPv6) cannot be pinged by this test.
    if (!Resolve(host, 0, AF_INET6, SOCK_DGRAM, deadline).empty())
      return {false, "Ping of " + host + " failed: only IPv4 hosts can be pinged"};
    return {false, {}};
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
    return {false, "Ping of " + host + " failed: no ICMP socket can be opened (ping socket: " +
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
    return {false, {}};

  for (;;) {
    if (!WaitFor(s.Fd(), POLLIN, deadline)) return {false, {}};
    unsigned char reply[1500];
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const ssize_t n = ::recvfrom(s.Fd(), reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return {false, {}};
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
    return {static_cast<std::size_t>(n) > offset + 8, {}};
  }
}

// --- DNS --------------------------------------------------------------------
//
// The query goes through c-ares, one channel per test with the monitor's
// server as its only server: it reads compressed names, refuses pointer
// loops and repeats a truncated UDP answer over TCP, as every resolver does.
// Only type A with recursion desired is asked, once, with no search domain.

// The channel's sockets are made close-on-exec from the start, so a program
// that another check thread starts meanwhile never inherits one.
ares_socket_t OpenDnsSocket(int domain, int type, int protocol, void*) {
  return ::socket(domain, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
}
int CloseDnsSocket(ares_socket_t fd, void*) { return ::close(fd); }
int ConnectDnsSocket(ares_socket_t fd, const sockaddr* address, ares_socklen_t length, void*) {
  return ::connect(fd, address, length);
}
ares_ssize_t ReceiveDns(ares_socket_t fd, void* buffer, std::size_t size, int flags, sockaddr* from,
                        ares_socklen_t* fromLength, void*) {
  return ::recvfrom(fd, buffer, size, flags, from, fromLength);
}
ares_ssize_t SendDns(ares_socket_t fd, const iovec* pieces, int count, void*) {
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(pieces);
  message.msg_iovlen = static_cast<std::size_t>(count);
  return ::sendmsg(fd, &message, MSG_NOSIGNAL);
}
constexpr ares_socket_functions kDnsSockets = {OpenDnsSocket, CloseDnsSocket, ConnectDnsSocket, ReceiveDns, SendDns};

// A c-ares channel that is destroyed with its owner.
struct DnsChannel {
  ares_channel channel = nullptr;
  ~DnsChannel() {
    if (channel) ::ares_destroy(channel);
  }
};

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

bool TestDns(const std::string& server, int port, const std::string& name, const std::string& expected,
             Deadline deadline) {
  static const int libraryStatus = ::ares_library_init(ARES_LIB_INIT_ALL);
  if (libraryStatus != ARES_SUCCESS || !UsableHost(name)) return false;
  const auto addresses = Resolve(server, port, AF_UNSPEC, SOCK_DGRAM, deadline);
  if (addresses.empty()) return false;
  const Address& a = addresses.front();

  ares_options options{};
  options.flags = ARES_FLAG_NOSEARCH;
  options.timeout = std::max(RemainingMs(deadline), 1);
  options.tries = 1;
  DnsChannel dns;
  if (::ares_init_options(&dns.channel, &options, ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES) !=
      ARES_SUCCESS)
    return false;
  ::ares_set_socket_functions(dns.channel, &kDnsSockets, nullptr);
  ares_addr_port_node node{};
  node.family = a.family;
  if (a.family == AF_INET)
    node.addr.addr4 = reinterpret_cast<const sockaddr_in*>(&a.storage)->sin_addr;
  else if (a.family == AF_INET6)
    std::memcpy(&node.addr.addr6, &reinterpret_cast<const sockaddr_in6*>(&a.storage)->sin6_addr, 16);
  else
    return false;
  node.udp_port = node.tcp_port = port;
  if (::ares_set_servers_ports(dns.channel, &node) != ARES_SUCCESS) return false;

  struct Outcome {
    bool done = false;
    bool holds = false;
    const std::string* expected;
  } outcome{false, false, &expected};
  ::ares_query(
      dns.channel, name.c_str(), 1 /* class IN */, 1 /* type A */,
      [](void* arg, int status, int, unsigned char* answer, int length) {
        auto* o = static_cast<Outcome*>(arg);
        o->done = true;
        o->holds = status == ARES_SUCCESS && DnsAnswerHolds(answer, length, *o->expected);
      },
      &outcome);

  while (!outcome.done) {
    const int left = RemainingMs(deadline);
    if (left == 0) return false;
    ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
    const int wanted = ::ares_getsock(dns.channel, sockets, ARES_GETSOCK_MAXNUM);
    std::vector<pollfd> fds;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(wanted, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(wanted, i)) events |= POLLOUT;
      if (events) fds.push_back(pollfd{sockets[i], events, 0});
    }
    timeval longest{left / 1000, (left % 1000) * 1000}, wait{};
    const timeval* next = ::ares_timeout(dns.channel, &longest, &wait);
    const int waitMs = static_cast<int>(next->tv_sec * 1000 + (next->tv_usec + 999) / 1000);
    const int ready = ::poll(fds.data(), fds.size(), std::min(waitMs, left));
    if (ready < 0 && errno != EINTR) return false;
    bool processed = false;
    for (const pollfd& p : fds) {
      if (!p.revents) continue;
      const bool readable = p.revents & (POLLIN | POLLERR | POLLHUP);
      const bool writable = p.revents & POLLOUT;
      ::ares_process_fd(dns.channel, readable ? p.fd : ARES_SOCKET_BAD, writable ? p.fd : ARES_SOCKET_BAD);
      processed = true;
    }
    // Nothing ready: let the channel see its time-outs.
    if (!processed) ::ares_process_fd(dns.channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  }
  return outcome.holds;
}

std::string UpperAscii(std::string_view text) {
  std::string out(text);
  for (char& ch : out)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return out;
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

HostTestResult RunHostTest(const HostTestSettings& s) {
  const Deadline deadline = Clock::now() + std::chrono::seconds(EffectiveTimeOut(s.timeOutSeconds));
  const std::string type = UpperAscii(s.hostType);
  static const std::vector<std::string> kKnown = {"DNS",  "FTP",  "LDAP", "POP3",  "SMTP",
                                                   "TELNET", "PING", "OTHER", "IMAP"};
  if (std::find(kKnown.begin(), kKnown.end(), type) == kKnown.end())
    return {false, "Host " + s.host + ": unknown host type \"" + s.hostType + "\""};

  const auto host = UsableHost(s.host);
  if (!host) return {false, {}};
  if (type == "PING") return TestPing(*host, deadline);

  const auto port = ParsePortText(s.port);
  if (!port) return {false, "Host " + *host + ": the port \"" + s.port + "\" is not a number from 1 to 65535"};
  if (type == "DNS") return {TestDns(*host, *port, s.dnsHost, s.dnsResult, deadline), {}};
  if (type == "FTP") return {TestFtp(*host, *port, deadline), {}};
  if (type == "LDAP") return {TestLdap(*host, *port, deadline), {}};
  if (type == "OTHER" && !s.tcpConnection) return {TestUdp(*host, *port, deadline), {}};

  // The rest may go through the SOCKS proxy.
  std::optional<SocksProxy> proxy;
  if (!s.socksHost.empty()) {
    const auto proxyPort = ParsePortText(s.socksPort);
    if (!proxyPort)
      return {false, "Host " + *host + ": the SOCKS port \"" + s.socksPort + "\" is not a number from 1 to 65535"};
    const auto proxyHost = UsableHost(s.socksHost);
    if (!proxyHost) return {false, "Host " + *host + ": the SOCKS proxy \"" + s.socksHost + "\" is no host name"};
    proxy = SocksProxy{*proxyHost, *proxyPort};
  }
  const auto refuse = [&](std::string_view user, std::string_view password) {
    return HoldsLineBreakOrNul(user) || HoldsLineBreakOrNul(password);
  };
  const std::string credentialProblem =
      "Host " + *host + ": the user name or password holds a line break or NUL; nothing was sent";
  if (type == "POP3") {
    if (refuse(s.pop3Username, s.pop3Password)) return {false, credentialProblem};
    return {TestPop3(*host, *port, s.pop3Username, s.pop3Password, proxy, deadline), {}};
  }
  if (type == "SMTP") {
    if (s.smtpUseAuthentication && refuse(s.smtpUsername, s.smtpPassword)) return {false, credentialProblem};
    return {TestSmtp(*host, *port, s.smtpUseAuthentication, s.smtpUsername, s.smtpPassword, proxy, deadline), {}};
  }
  if (type == "IMAP") {
    if (refuse(s.imapUsername, s.imapPassword)) return {false, credentialProblem};
    return {TestImap(*host, *port, s.imapUsername, s.imapPassword, proxy, deadline), {}};
  }
  return {TestTcp(*host, *port, proxy, deadline), {}};  // TELNET, OTHER over TCP
}

}  // namespace korvane
