#pragma once
// The base of the kit of local test servers: a TCP server on 127.0.0.1 with
// an ephemeral port, one thread per accepted connection, and a transcript of
// what clients sent and what the server answered.
//
// A protocol server derives from LocalServer and implements Serve(), which
// talks to one client through a ServerConnection: read lines or bytes, write
// replies, pause. Every read and pause ends early when the server stops, so
// a test never hangs on a server that keeps silent. Servers start in their
// constructor and stop in their destructor.
//
// To add a protocol (POP3, FTP, SOCKS 5, LDAP, ...): derive from LocalServer,
// hold a small script struct of replies, and record what matters with
// Record(). UDP protocols (DNS) derive from UdpServer below.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace korvane::test {

// One entry of a server's transcript.
struct TranscriptEntry {
  int connection = 0;  // 1 for the first accepted connection
  bool fromClient = false;
  std::string text;  // a line without its line end, or raw bytes
};

class LocalServer;

// A socket of `type` (SOCK_STREAM, SOCK_DGRAM) bound to 127.0.0.1 on `port`,
// or, when it is 0, on a port the system chooses, which `port` then holds.
// Raises when it cannot be made.
int BindLoopback(int type, std::uint16_t& port);
// A TCP socket listening on 127.0.0.1 on a port the system chooses (`port`
// holds it), with a queue of `backlog` finished connections that nobody
// answers until they are accepted. Raises when it cannot be made.
int ListenLoopback(int backlog, std::uint16_t& port);

// One accepted client, as Serve() sees it.
class ServerConnection {
 public:
  ServerConnection(LocalServer& server, int fd, int number);
  ~ServerConnection();
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;

  int Number() const { return number_; }

  // The next line, without CR LF or LF; empty when the client closed the
  // connection, the server stops or `limit` passes. Recorded as from the
  // client.
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Exactly `count` bytes, recorded as one entry; empty as for ReadLine.
  std::optional<std::string> ReadBytes(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // True when the client has sent bytes that were not read yet (waits up to
  // `wait` for them). Servers use it to catch clients that talk too early.
  bool HasPendingInput(std::chrono::milliseconds wait = std::chrono::milliseconds(0));

  // Sends `bytes` as they stand, recorded as from the server. False when the
  // client is gone.
  bool Write(std::string_view bytes);
  // Sends `line` + CR LF.
  bool WriteLine(std::string_view line) { return Write(std::string(line) + "\r\n"); }

  // Waits `duration`, or less when the server stops. True when it waited
  // the whole time.
  bool Pause(std::chrono::milliseconds duration);
  // Waits until the client closes the connection or the server stops.
  void WaitUntilClosed();

 private:
  bool Fill(std::chrono::steady_clock::time_point deadline);

  LocalServer& server_;
  int fd_;
  int number_;
  std::string buffer_;
};

class LocalServer {
 public:
  LocalServer();
  virtual ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  // The port on 127.0.0.1.
  std::uint16_t Port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string Address() const;

  // Number of connections accepted so far.
  int Connections() const { return accepted_.load(); }
  // The whole transcript so far.
  std::vector<TranscriptEntry> Transcript() const;
  // The texts that clients sent, in order.
  std::vector<std::string> ClientLines() const;

  // Waits until `count` connections have ended (Serve returned), at most
  // `limit`. True when they have.
  bool WaitForFinishedConnections(int count, std::chrono::milliseconds limit = std::chrono::seconds(30));

  // Closes the listening socket and every connection and joins the threads.
  // Derived classes call it first in their destructor, so that no Serve()
  // runs on a half-destroyed object.
  void Stop();
  bool Stopping() const { return stopping_.load(); }

  void Record(int connection, bool fromClient, std::string text);

 protected:
  // Opens the listening socket and starts accepting. Derived classes call it
  // at the end of their constructor.
  void Start();
  // Talks to one client; the connection closes when it returns.
  virtual void Serve(ServerConnection& connection) = 0;

 private:
  friend class ServerConnection;
  void AcceptLoop();
  void Run(int fd, int number);

  int listenFd_ = -1;
  int wakeFd_ = -1;  // an eventfd, readable once the server stops
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptThread_;
  mutable std::mutex mutex_;
  std::condition_variable finishedChanged_;
  int finished_ = 0;
  std::vector<std::thread> workers_;
  std::vector<int> openFds_;
  std::vector<TranscriptEntry> transcript_;
};

// A datagram server on 127.0.0.1 with an ephemeral port: every datagram
// goes to Answer(), whose replies are sent back to the sender. The base of a
// DNS server.
class UdpServer {
 public:
  UdpServer();
  // On the port `port` of 127.0.0.1 (0: one the system chooses). Raises
  // std::runtime_error when it is taken.
  explicit UdpServer(std::uint16_t port);
  virtual ~UdpServer();
  UdpServer(const UdpServer&) = delete;
  UdpServer& operator=(const UdpServer&) = delete;

  std::uint16_t Port() const { return port_; }
  // Every datagram received, in order.
  std::vector<std::string> Received() const;
  void Stop();

 protected:
  void Start();
  // The datagrams to send back for `request` (none: stay silent).
  virtual std::vector<std::string> Answer(const std::string& request) = 0;

 private:
  void Loop();

  int fd_ = -1;
  int wakeFd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> received_;
};

}  // namespace korvane::test

namespace korvane::test {

// Base64 of `bytes` (standard alphabet, padded), for servers that speak it.
std::string Base64Encode(std::string_view bytes);
// The bytes of a Base64 text; characters outside the alphabet are skipped.
std::string Base64Decode(std::string_view text);
// `text` in upper case (ASCII letters), for matching commands.
std::string UpperAscii(std::string_view text);

}  // namespace korvane::test
