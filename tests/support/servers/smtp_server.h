#pragma once
// A scripted SMTP server that records the commands, logins and messages it
// receives. Like real servers it greets (possibly over several lines and
// slowly), drops a client that talks before the greeting or sends several
// commands at once without PIPELINING, and wants EHLO before AUTH.

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "servers/local_server.h"

namespace korvane::test {

struct SmtpScript {
  std::vector<std::string> greeting{"220 mail.kit.test ESMTP ready"};
  std::chrono::milliseconds greetingDelay{0};
  // The EHLO extensions offered, one per reply line.
  std::vector<std::string> extensions{"8BITMIME", "AUTH LOGIN PLAIN"};
  // The login AUTH LOGIN accepts; an empty user accepts any login.
  std::string user;
  std::string password;
  // Replies that replace the normal one, by command word ("MAIL", "RCPT",
  // "DATA", "EHLO", ...; "DATA-END" for the reply after the message).
  std::map<std::string, std::string> replies;
  // How long the server waits before it replies, by the same words.
  std::map<std::string, std::chrono::milliseconds> replyDelays;
};

struct SmtpMessage {
  std::string from;                     // the MAIL FROM address, without "<>"
  std::vector<std::string> recipients;  // the RCPT TO addresses, without "<>"
  std::string data;                     // the message, lines joined with CR LF, dots undone
};

class SmtpServer : public LocalServer {
 public:
  explicit SmtpServer(SmtpScript script = {});
  ~SmtpServer() override;

  // Every command line (message lines and AUTH answers excluded).
  std::vector<std::string> Commands() const;
  // The number of commands that begin with `word`.
  int CountCommands(const std::string& word) const;
  // Every message accepted (DATA ended with the normal reply).
  std::vector<SmtpMessage> Messages() const;
  // The logins received by AUTH LOGIN, as "user:password".
  std::vector<std::string> Logins() const;

 protected:
  void Serve(ServerConnection& connection) override;

 private:
  std::string ReplyFor(const std::string& word, const std::string& normal) const;
  // Waits the script's delay for `word`; false when the server stops meanwhile.
  bool PauseBefore(ServerConnection& connection, const std::string& word) const;

  SmtpScript script_;
  mutable std::mutex dataMutex_;
  std::vector<std::string> commands_;
  std::vector<SmtpMessage> messages_;
  std::vector<std::string> logins_;
};

}  // namespace korvane::test
