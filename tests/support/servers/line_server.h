#pragma once
// A scripted line server: it greets, then answers each line the client sends
// by the first rule whose command matches. POP3, IMAP and FTP tests build on
// it; a protocol that needs more (SMTP's DATA, HTTP) has a class of its own.

#include <chrono>
#include <string>
#include <vector>

#include "servers/local_server.h"

namespace korvane::test {

struct LineRule {
  // Matches a line that starts with this text, without regard to letter
  // case (with `tagged`, the line after its tag). Empty matches every line.
  std::string command;
  // The reply lines, each sent with CR LF; "{tag}" becomes the line's tag.
  std::vector<std::string> reply;
  // Waits this long before replying (a slow failed login, say).
  std::chrono::milliseconds delay{0};
  // Closes the connection after the reply.
  bool close = false;
};

struct LineScript {
  // Lines sent at connect, after `greetingDelay`. Several lines make a
  // multi-line greeting ("220-..." then "220 ").
  std::vector<std::string> greeting;
  std::chrono::milliseconds greetingDelay{0};
  // The first matching rule answers; none matching: `otherwise`.
  std::vector<LineRule> rules;
  std::vector<std::string> otherwise{"500 unknown command"};
  // IMAP style: every line starts with a tag that replies echo.
  bool tagged = false;
  // Refuses a client that sends before the greeting is complete with this
  // reply and closes (empty: allow).
  std::string earlyTalkerReply;
};

class LineServer : public LocalServer {
 public:
  explicit LineServer(LineScript script);
  ~LineServer() override;

 protected:
  void Serve(ServerConnection& connection) override;

 private:
  LineScript script_;
};

}  // namespace korvane::test
