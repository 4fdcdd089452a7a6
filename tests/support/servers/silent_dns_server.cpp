/*
 * Counts and discards every UDP datagram on a worker thread until destruction. The constructor
 * binds, reads back the port the system chose and starts the loop; the destructor wakes the loop
 * through the eventfd, joins it, and only then closes both descriptors, so the socket is never
 * closed under a pending read.
 */
#include "servers/silent_dns_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace korvane::test {

SilentDnsServer::SilentDnsServer(const std::string& address, std::uint16_t port) : address_(address) {
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1)
    throw std::runtime_error("not an IPv4 address: " + address);
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
    const std::string error = std::strerror(errno);
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("silent DNS server on " + address + ":" + std::to_string(port) + ": " + error);
  }
  // With port 0 the kernel picks the port; getsockname reads it back so Port() reports the real
  // number.
  socklen_t length = sizeof where;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&where), &length);
  port_ = ntohs(where.sin_port);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { Loop(); });
}

SilentDnsServer::~SilentDnsServer() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(wakeFd_, &one, sizeof one);
  thread_.join();
  ::close(fd_);
  ::close(wakeFd_);
}

void SilentDnsServer::Loop() {
  for (;;) {
    pollfd waits[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake-up wins: once the destructor writes, the loop ends even with queries waiting.
    if (waits[1].revents != 0) return;
    char query[4096];
    if (::recv(fd_, query, sizeof query, 0) > 0) ++queries_;
  }
}

}  // namespace korvane::test
