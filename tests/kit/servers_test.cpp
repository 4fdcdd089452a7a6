// The kit's own servers, driven by a raw socket client: what other tests
// rely on when they script a protocol.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "servers/line_server.h"
#include "servers/local_server.h"

namespace korvane::test {
namespace {

// Opens a socket of the given type to the loopback address at `port`. For SOCK_DGRAM the connect
// only fixes the peer, so plain send and recv work on the descriptor afterwards.
int Connect(std::uint16_t port, int type = SOCK_STREAM) {
  const int fd = ::socket(AF_INET, type, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

// Reads until `count` lines have arrived or the peer closes.
std::string ReadLines(int fd, int count) {
  // Newlines are counted over all the text gathered so far, so a line split across two recv calls
  // still counts once. Each wait lasts at most 10 seconds, and on timeout, error or the peer's
  // close it returns whatever came.
  std::string text;
  while (std::count(text.begin(), text.end(), '\n') < count) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    char buffer[512];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// ASSERT_EQ inside a helper only returns from Send on a short or failed send; the calling test
// goes on.
void Send(int fd, const std::string& text) { ASSERT_EQ(::send(fd, text.data(), text.size(), 0), ssize_t(text.size())); }

TEST(LineServer, GreetsOverSeveralLinesAndAnswersByRule) {
  LineScript script;
  script.greeting = {"220-ftp.kit.test", "220 "};
  // The USER rule answers the client's lowercase "user anna", so commands match without regard to
  // case. STAT has no rule and draws the stock 500 reply.
  script.rules = {{"USER", {"331 Password please"}, {}, false}, {"QUIT", {"221 Bye"}, {}, true}};
  LineServer server(script);
  const int fd = Connect(server.Port());
  EXPECT_EQ(ReadLines(fd, 2), "220-ftp.kit.test\r\n220 \r\n");
  Send(fd, "user anna\r\n");
  EXPECT_EQ(ReadLines(fd, 1), "331 Password please\r\n");
  Send(fd, "STAT\r\n");
  EXPECT_EQ(ReadLines(fd, 1), "500 unknown command\r\n");
  Send(fd, "QUIT\r\n");
  // Asking for two lines makes ReadLines wait past the reply, so getting only the one shows the
  // connection ended after it.
  EXPECT_EQ(ReadLines(fd, 2), "221 Bye\r\n") << "closed after the rule";
  ::close(fd);
  EXPECT_TRUE(server.WaitForFinishedConnections(1));
  // Every client line is recorded in order without its CRLF, the unmatched STAT included.
  EXPECT_EQ(server.ClientLines(), (std::vector<std::string>{"user anna", "STAT", "QUIT"}));
}

TEST(LineServer, TaggedRepliesEchoTheTag) {
  LineScript script;
  script.greeting = {"* OK IMAP ready"};
  script.tagged = true;
  script.rules = {{"LOGIN", {"{tag} NO [AUTHENTICATIONFAILED] Invalid"}, {}, false}};
  LineServer server(script);
  const int fd = Connect(server.Port());
  ReadLines(fd, 1);
  // The rule matches the word after the tag, and {tag} in the reply becomes a1.
  Send(fd, "a1 LOGIN \"ann\" \"pw\"\r\n");
  EXPECT_EQ(ReadLines(fd, 1), "a1 NO [AUTHENTICATIONFAILED] Invalid\r\n");
  ::close(fd);
}

TEST(LineServer, RefusesAClientThatTalksBeforeTheGreeting) {
  LineScript script;
  script.greeting = {"220 smtp.kit.test"};
  script.greetingDelay = std::chrono::milliseconds(300);
  script.earlyTalkerReply = "554 SMTP synchronization error";
  LineServer server(script);
  const int fd = Connect(server.Port());
  Send(fd, "EHLO me\r\n");
  // Two lines are asked for but only the refusal comes: no greeting follows it.
  EXPECT_EQ(ReadLines(fd, 2), "554 SMTP synchronization error\r\n");
  ::close(fd);
}

TEST(LineServer, StoppingEndsASilentConnection) {
  LineScript script;  // no greeting: the client waits for nothing
  auto server = std::make_unique<LineServer>(script);
  const int fd = Connect(server->Port());
  server.reset();  // must not hang on the open connection
  EXPECT_EQ(ReadLines(fd, 1), "");
  ::close(fd);
}

class EchoServer : public UdpServer {
 public:
  // Start runs once the override exists, and Stop runs in this destructor while Answer still
  // dispatches here. In UdpServer's own destructor the override is already gone.
  EchoServer() { Start(); }
  ~EchoServer() override { Stop(); }

 protected:
  std::vector<std::string> Answer(const std::string& request) override { return {"echo:" + request}; }
};

TEST(UdpServer, AnswersEachDatagram) {
  EchoServer server;
  const int fd = Connect(server.Port(), SOCK_DGRAM);
  Send(fd, "ping");
  pollfd p{fd, POLLIN, 0};
  ASSERT_GT(::poll(&p, 1, 10000), 0);
  char buffer[64];
  const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), "echo:ping");
  EXPECT_EQ(server.Received(), std::vector<std::string>{"ping"});
  ::close(fd);
}

TEST(Base64, RoundTrips) {
  // Lengths 0 to 3 cover every count of leftover bytes modulo three, and the last text carries
  // non-ASCII bytes.
  for (const std::string text : {"", "a", "ab", "abc", "user:pa:ss", "Größe"})
    EXPECT_EQ(Base64Decode(Base64Encode(text)), text);
  EXPECT_EQ(Base64Encode("Username:"), "VXNlcm5hbWU6");
}

}  // namespace
}  // namespace korvane::test
