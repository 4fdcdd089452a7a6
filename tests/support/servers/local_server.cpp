/*
 * Implements the TCP and UDP test-server bases over POSIX sockets, plus the Base64 and case
 * helpers that protocol servers share. The accept thread waits on the listening socket and on an
 * eventfd; each accepted socket gets its own worker thread, which wraps it in a ServerConnection
 * and calls Serve. Stop writes the eventfd, which wakes every poll in the accept loop and in
 * connection reads and pauses, then shuts down open sockets and joins the workers. The transcript,
 * open sockets, worker list and finished count all share mutex_.
 */
#include "servers/local_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace korvane::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

int RemainingMs(steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now()).count();
  // Clamps the value to poll's timeout range; a deadline already past gives 0, so poll returns at
  // once.
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Waits until `fd` is readable or `wakeFd` signals; True for `fd`.
bool WaitReadable(int fd, int wakeFd, int timeoutMs) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
  for (;;) {
    const int n = ::poll(fds, 2, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // A stop signal wins even when data is also waiting, so readers give up as soon as the server
    // stops.
    if (fds[1].revents != 0) return false;
    return fds[0].revents != 0;
  }
}

}  // namespace

int BindLoopback(int type, std::uint16_t& port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("test server: no socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("test server: cannot bind 127.0.0.1");
  }
  port = ntohs(address.sin_port);
  return fd;
}

int ListenLoopback(int backlog, std::uint16_t& port) {
  port = 0;
  const int fd = BindLoopback(SOCK_STREAM, port);
  if (::listen(fd, backlog) != 0) {
    ::close(fd);
    throw std::runtime_error("test server: cannot listen on 127.0.0.1");
  }
  return fd;
}

// ---------------------------------------------------------------- connection

ServerConnection::ServerConnection(LocalServer& server, int fd, int number)
    : server_(server), fd_(fd), number_(number) {}

ServerConnection::~ServerConnection() {
  {
    std::lock_guard lock(server_.mutex_);
    // The descriptor is removed from openFds_ before it is closed, so Stop never shuts down a
    // descriptor number the system may already have handed out again.
    std::erase(server_.openFds_, fd_);
  }
  ::close(fd_);
}

bool ServerConnection::Fill(steady_clock::time_point deadline) {
  if (!WaitReadable(fd_, server_.wakeFd_, RemainingMs(deadline))) return false;
  char chunk[4096];
  const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  // Zero means the client closed; a negative result also ends reading.
  if (n <= 0) return false;
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

std::optional<std::string> ServerConnection::ReadLine(milliseconds limit) {
  const auto deadline = steady_clock::now() + limit;
  for (;;) {
    const auto end = buffer_.find('\n');
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      // Both CR LF and bare LF endings are accepted, and a line is recorded only once it is
      // complete.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      server_.Record(number_, true, line);
      return line;
    }
    if (!Fill(deadline)) return std::nullopt;
  }
}

std::optional<std::string> ServerConnection::ReadBytes(std::size_t count, milliseconds limit) {
  const auto deadline = steady_clock::now() + limit;
  // Bytes beyond `count` stay buffered for the next read.
  while (buffer_.size() < count) {
    if (!Fill(deadline)) return std::nullopt;
  }
  std::string bytes = buffer_.substr(0, count);
  buffer_.erase(0, count);
  server_.Record(number_, true, bytes);
  return bytes;
}

bool ServerConnection::HasPendingInput(milliseconds wait) {
  if (!buffer_.empty()) return true;
  return WaitReadable(fd_, server_.wakeFd_, static_cast<int>(wait.count()));
}

bool ServerConnection::Write(std::string_view bytes) {
  std::string text(bytes);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  server_.Record(number_, false, text);
  while (!bytes.empty()) {
    // With MSG_NOSIGNAL a closed peer gives an error return instead of SIGPIPE; partial sends loop
    // until everything is sent.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool ServerConnection::Pause(milliseconds duration) {
  pollfd wake{server_.wakeFd_, POLLIN, 0};
  const auto deadline = steady_clock::now() + duration;
  for (;;) {
    const int n = ::poll(&wake, 1, RemainingMs(deadline));
    // A readable eventfd means Stop was called; a poll timeout means the full duration passed.
    if (n > 0) return false;
    if (n == 0) return true;
    if (errno != EINTR) return false;
  }
}

void ServerConnection::WaitUntilClosed() {
  char chunk[4096];
  // Input is read and discarded until end of stream, the stop signal or an error.
  while (WaitReadable(fd_, server_.wakeFd_, -1)) {
    if (::recv(fd_, chunk, sizeof chunk, 0) <= 0) return;
  }
}

// ---------------------------------------------------------------- TCP server

LocalServer::LocalServer() {
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  listenFd_ = BindLoopback(SOCK_STREAM, port_);
  // Listening starts in the constructor, so clients can connect before Start; they wait in the
  // backlog until the accept thread runs.
  if (::listen(listenFd_, 64) != 0) throw std::runtime_error("test server: cannot listen");
}

LocalServer::~LocalServer() {
  Stop();
  ::close(listenFd_);
  ::close(wakeFd_);
}

void LocalServer::Start() { acceptThread_ = std::thread([this] { AcceptLoop(); }); }

std::string LocalServer::Address() const { return "127.0.0.1:" + std::to_string(port_); }

void LocalServer::Stop() {
  // The exchange makes Stop run once, so both the derived and the base destructor can call it.
  if (stopping_.exchange(true)) return;
  const std::uint64_t one = 1;
  // Nothing reads the eventfd, so once written it stays readable and wakes every current and later
  // poll on it.
  [[maybe_unused]] const auto written = ::write(wakeFd_, &one, sizeof one);
  // The accept thread is joined before the worker list is taken, so no new worker can be added
  // afterwards.
  if (acceptThread_.joinable()) acceptThread_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    for (const int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
    // Workers are joined outside the lock because each one takes mutex_ in Run and in the
    // connection destructor.
    workers.swap(workers_);
  }
  for (auto& worker : workers) worker.join();
}

void LocalServer::AcceptLoop() {
  while (WaitReadable(listenFd_, wakeFd_, -1)) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept is skipped and the loop waits again.
    if (fd < 0) continue;
    // Connection numbers start at 1 and follow the order of accepts.
    const int number = ++accepted_;
    std::lock_guard lock(mutex_);
    openFds_.push_back(fd);
    workers_.emplace_back([this, fd, number] { Run(fd, number); });
  }
}

void LocalServer::Run(int fd, int number) {
  {
    // This scope closes the socket and removes it from openFds_ before the connection counts as
    // finished.
    ServerConnection connection(*this, fd, number);
    try {
      Serve(connection);
    } catch (...) {
      // A failing script ends only this connection; the test sees it in the
      // transcript.
    }
  }
  std::lock_guard lock(mutex_);
  ++finished_;
  finishedChanged_.notify_all();
}

bool LocalServer::WaitForFinishedConnections(int count, milliseconds limit) {
  std::unique_lock lock(mutex_);
  // Counts are cumulative: waiting for 2 after three connections have ended returns true at once.
  return finishedChanged_.wait_for(lock, limit, [&] { return finished_ >= count; });
}

void LocalServer::Record(int connection, bool fromClient, std::string text) {
  std::lock_guard lock(mutex_);
  transcript_.push_back({connection, fromClient, std::move(text)});
}

std::vector<TranscriptEntry> LocalServer::Transcript() const {
  std::lock_guard lock(mutex_);
  return transcript_;
}

std::vector<std::string> LocalServer::ClientLines() const {
  std::vector<std::string> lines;
  for (const auto& entry : Transcript())
    if (entry.fromClient) lines.push_back(entry.text);
  return lines;
}

// ---------------------------------------------------------------- UDP server

UdpServer::UdpServer() : UdpServer(0) {}

UdpServer::UdpServer(std::uint16_t port) : port_(port) {
  // Binding happens at construction, so Port() is known before Start; with port 0 it holds the
  // chosen port.
  fd_ = BindLoopback(SOCK_DGRAM, port_);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
}

UdpServer::~UdpServer() {
  Stop();
  ::close(fd_);
  ::close(wakeFd_);
}

void UdpServer::Start() { thread_ = std::thread([this] { Loop(); }); }

// No guard here: a second call writes the eventfd again and finds the thread already joined.
void UdpServer::Stop() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(wakeFd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

std::vector<std::string> UdpServer::Received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

void UdpServer::Loop() {
  while (WaitReadable(fd_, wakeFd_, -1)) {
    char datagram[65536];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t n = ::recvfrom(fd_, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) continue;
    std::string request(datagram, static_cast<std::size_t>(n));
    {
      std::lock_guard lock(mutex_);
      received_.push_back(request);
    }
    std::vector<std::string> replies;
    try {
      replies = Answer(request);
    } catch (...) {
      // A failing script stays silent for this datagram.
    }
    for (const auto& reply : replies)
      ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
  }
}

}  // namespace korvane::test

namespace korvane::test {
namespace {
constexpr std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  // Each full group of three bytes becomes four characters.
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
    out += kBase64[v & 63];
  }
  // One leftover byte gives two characters and "==", two leftover bytes give three characters and
  // "="; "M" encodes as "TQ==".
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kBase64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string Base64Decode(std::string_view text) {
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (const char c : text) {
    const auto position = kBase64.find(c);
    if (position == std::string_view::npos) continue;
    value = (value << 6) | static_cast<unsigned>(position);
    bits += 6;
    // Every complete 8 bits become a byte; bits left over from padding are dropped, and '=' is
    // skipped as outside the alphabet.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((value >> bits) & 0xFF);
    }
  }
  return out;
}

std::string UpperAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace korvane::test
