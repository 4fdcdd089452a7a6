/*
 * Runs a small DNS server on one address, answering queries over UDP and TCP on the same port from
 * a single thread. The constructor binds both sockets and starts Loop, which polls the eventfd,
 * the UDP socket, the TCP listener and each TCP client. Every query goes through Reply, which logs
 * its name, type and transport under mutex_ and builds the answer that behaviour_ and zone_
 * select. clients_ is touched only by the loop thread, and by the destructor after the join.
 */
#include "servers/name_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace korvane::test {

namespace {

constexpr std::size_t kHeader = 12;
constexpr int kTypeA = 1;
constexpr int kTypeAaaa = 28;

std::string U16(unsigned value) {
  return std::string{static_cast<char>((value >> 8) & 0xff), static_cast<char>(value & 0xff)};
}

unsigned ReadU16(const std::string& m, std::size_t at) {
  return static_cast<unsigned>(static_cast<unsigned char>(m[at]) << 8 | static_cast<unsigned char>(m[at + 1]));
}

// `address`:`port` as a socket address of its family; false when it is no
// address.
bool SocketAddress(const std::string& address, std::uint16_t port, sockaddr_storage& out, socklen_t& length) {
  // IPv4 is tried first, then IPv6: "::1" fails the first and fills a sockaddr_in6.
  out = {};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

}  // namespace

NameServer::NameServer(std::string address, std::uint16_t port, NameServerBehaviour behaviour, NameServerZone zone)
    : address_(std::move(address)), behaviour_(behaviour), zone_(std::move(zone)) {
  sockaddr_storage probe{};
  socklen_t length = 0;
  if (!SocketAddress(address_, 0, probe, length)) throw std::runtime_error("not an address: " + address_);
  family_ = probe.ss_family;
  // A port the system chooses for TCP, then the same on UDP; another when
  // that one is taken on UDP.
  bool bound = false;
  // With port 0 up to 50 system-chosen ports are tried, since the UDP port matching the chosen TCP
  // port may be taken; a fixed port gets a single attempt.
  for (int attempt = 0; attempt < (port == 0 ? 50 : 1) && !bound; ++attempt) bound = Bind(port);
  if (!bound)
    throw std::runtime_error("name server on " + address_ + ":" + std::to_string(port) + ": " + std::strerror(errno));
  wake_ = ::eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { Loop(); });
}

NameServer::~NameServer() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(wake_, &one, sizeof one);
  thread_.join();
  for (const Client& c : clients_) ::close(c.fd);
  ::close(udp_);
  ::close(tcp_);
  ::close(wake_);
}

bool NameServer::Bind(std::uint16_t port) {
  sockaddr_storage where{};
  socklen_t length = 0;
  SocketAddress(address_, port, where, length);
  const int tcp = ::socket(family_, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(tcp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (tcp < 0 || ::bind(tcp, reinterpret_cast<sockaddr*>(&where), length) != 0 || ::listen(tcp, 16) != 0) {
    const int error = errno;
    if (tcp >= 0) ::close(tcp);
    // errno is restored after close, so the constructor's message reports the socket, bind or
    // listen failure.
    errno = error;
    return false;
  }
  socklen_t got = sizeof where;
  ::getsockname(tcp, reinterpret_cast<sockaddr*>(&where), &got);
  const int udp = ::socket(family_, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // The UDP socket binds to the address getsockname reported, so both sockets share the TCP port
  // the system picked.
  if (udp < 0 || ::bind(udp, reinterpret_cast<sockaddr*>(&where), length) != 0) {
    const int error = errno;
    if (udp >= 0) ::close(udp);
    ::close(tcp);
    errno = error;
    return false;
  }
  tcp_ = tcp;
  udp_ = udp;
  port_ = ntohs(family_ == AF_INET ? reinterpret_cast<sockaddr_in*>(&where)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&where)->sin6_port);
  return true;
}

std::vector<NameServerQuery> NameServer::Queries() const {
  std::lock_guard lock(mutex_);
  return queries_;
}

void NameServer::Loop() {
  for (;;) {
    std::vector<pollfd> waits = {{wake_, POLLIN, 0}, {udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
    for (const Client& c : clients_) waits.push_back({c.fd, POLLIN, 0});
    // The poll set is rebuilt every round because clients come and go; entries from index 3 onward
    // map to clients_ in order.
    if (::poll(waits.data(), waits.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A write to the eventfd ends the loop before any other pending socket is served.
    if (waits[0].revents != 0) return;
    if (waits[1].revents != 0) {
      char bytes[4096];
      sockaddr_storage peer{};
      socklen_t peerLength = sizeof peer;
      const ssize_t n = ::recvfrom(udp_, bytes, sizeof bytes, 0, reinterpret_cast<sockaddr*>(&peer), &peerLength);
      if (n > 0) {
        const std::string reply = Reply(std::string(bytes, static_cast<std::size_t>(n)), false);
        if (!reply.empty())
          ::sendto(udp_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&peer), peerLength);
      }
    }
    if (waits[2].revents != 0) {
      const int fd = ::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) clients_.push_back(Client{fd, {}});
    }
    // Each client's messages: a two-byte length, then the message.
    for (std::size_t i = 3; i < waits.size(); ++i) {
      if (waits[i].revents == 0) continue;
      Client& c = clients_[i - 3];
      char bytes[4096];
      const ssize_t n = ::recv(c.fd, bytes, sizeof bytes, 0);
      if (n <= 0) {
        ::close(c.fd);
        // Closed clients are marked with -1 and removed after the loop, so the index mapping stays
        // valid during it.
        c.fd = -1;
        continue;
      }
      c.buffer.append(bytes, static_cast<std::size_t>(n));
      // Only complete frames are handled, and a partial one waits in the buffer for the next read;
      // bytes 0x00 0x1d followed by 29 bytes make one query.
      while (c.buffer.size() >= 2 && c.buffer.size() >= 2 + ReadU16(c.buffer, 0)) {
        const std::string query = c.buffer.substr(2, ReadU16(c.buffer, 0));
        c.buffer.erase(0, 2 + query.size());
        const std::string reply = Reply(query, true);
        // An empty reply, as from Silent, sends nothing for that query but keeps the connection
        // open.
        if (reply.empty()) continue;
        const std::string framed = U16(static_cast<unsigned>(reply.size())) + reply;
        ::send(c.fd, framed.data(), framed.size(), MSG_NOSIGNAL);
      }
    }
    clients_.erase(std::remove_if(clients_.begin(), clients_.end(), [](const Client& c) { return c.fd < 0; }),
                   clients_.end());
  }
}

std::string NameServer::Reply(const std::string& query, bool tcp) {
  // A query shorter than the 12-byte header gets no reply and no record.
  if (query.size() < kHeader) return {};
  // The question: labels (uncompressed in a query), type, class.
  std::size_t at = kHeader;
  std::string name;
  while (at < query.size() && query[at] != 0) {
    const std::size_t label = static_cast<unsigned char>(query[at]);
    if (at + 1 + label > query.size()) return {};
    if (!name.empty()) name += '.';
    name += query.substr(at + 1, label);
    at += 1 + label;
  }
  // After the zero byte there must be four bytes of type and class; questionEnd points just past
  // them.
  if (at + 5 > query.size()) return {};
  const std::size_t questionEnd = at + 5;
  const int type = static_cast<int>(ReadU16(query, at + 1));
  // Names are lowercased before logging and before the zone lookup, so zone keys must be lowercase
  // to match.
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  {
    std::lock_guard lock(mutex_);
    queries_.push_back(NameServerQuery{name, type, tcp, std::chrono::steady_clock::now()});
  }

  unsigned flags = 0x8080 | (ReadU16(query, 2) & 0x7900);  // a reply; opcode and RD echoed; RA
  std::vector<std::string> records;
  switch (behaviour_) {
    case NameServerBehaviour::Silent:
      return {};
    case NameServerBehaviour::Refused:
      flags |= 5;
      break;
    case NameServerBehaviour::ServerFailure:
      flags |= 2;
      break;
    case NameServerBehaviour::Answer:
    case NameServerBehaviour::Truncated: {
      const auto known = zone_.find(name);
      if (known == zone_.end()) {
        // A name missing from the zone gets rcode 3, name error, whatever the transport.
        flags |= 3;
        break;
      }
      if (behaviour_ == NameServerBehaviour::Truncated && !tcp) {
        // Truncated sets TC on UDP only and sends no records, so the client must retry over TCP to
        // get the addresses.
        flags |= 0x0200;
        break;
      }
      // An address is used only when its family matches the queried type, so an A query skips IPv6
      // entries and other types get no records.
      for (const std::string& address : known->second) {
        in_addr v4{};
        in6_addr v6{};
        // 0xc00c points back to the question name at offset 12; inet_pton leaves the address bytes
        // in network order.
        if (type == kTypeA && ::inet_pton(AF_INET, address.c_str(), &v4) == 1)
          records.push_back(U16(0xc00c) + U16(kTypeA) + U16(1) + std::string("\0\0\0\x3c", 4) + U16(4) +
                            std::string(reinterpret_cast<const char*>(&v4), 4));
        if (type == kTypeAaaa && ::inet_pton(AF_INET6, address.c_str(), &v6) == 1)
          records.push_back(U16(0xc00c) + U16(kTypeAaaa) + U16(1) + std::string("\0\0\0\x3c", 4) + U16(16) +
                            std::string(reinterpret_cast<const char*>(&v6), 16));
      }
      break;
    }
  }
  // The reply copies the query ID and question, and counts one question plus the records, with
  // zero authority and additional records.
  std::string reply = query.substr(0, 2) + U16(flags) + U16(1) + U16(static_cast<unsigned>(records.size())) + U16(0) +
                      U16(0) + query.substr(kHeader, questionEnd - kHeader);
  for (const std::string& r : records) reply += r;
  return reply;
}

}  // namespace korvane::test
