// The ICMP echo of the PING host type: one echo request, and a wait for its
// reply until the deadline. IPv4 only.

#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <sys/epoll.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>
#include <string_view>
#include <vector>

#include "host_type_probes.h"

namespace korvane::host_probes {

namespace {

std::uint16_t InternetChecksum(const unsigned char* data, std::size_t length) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < length; i += 2) sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
  if (length % 2) sum += static_cast<std::uint32_t>(data[length - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

}  // namespace

Task<HostTestResult> TestPing(const TestContext& t) {
  const std::string& host = t.host;
  EventLoop& loop = t.loop;
  const Deadline deadline = t.deadline;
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
  if (loop.WaitsEnded()) co_return HostTestResult{false, {}};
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

}  // namespace korvane::host_probes
