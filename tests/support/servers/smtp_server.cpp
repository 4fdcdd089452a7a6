/*
 * Plays the server side of one SMTP session per connection handed to Serve. Each line is recorded
 * under dataMutex_, then the script's delay and any replacement reply for its command word apply
 * before the built-in replies. MAIL, RCPT and DATA build one SmtpMessage, stored only when the
 * final reply starts with "2". The getters copy the vectors under the same mutex, so a test can
 * read them while a session runs.
 */
#include "servers/smtp_server.h"

#include <algorithm>

namespace korvane::test {
namespace {

// The address inside "<...>" of "MAIL FROM:<a@b> SIZE=10".
std::string PathOf(const std::string& line) {
  // Searching for '>' from '<' turns "MAIL FROM:<a@b> SIZE=10" into "a@b"; without both brackets
  // the whole line comes back.
  const auto open = line.find('<');
  const auto close = line.find('>', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || close == std::string::npos) return line;
  return line.substr(open + 1, close - open - 1);
}

bool WriteReply(ServerConnection& connection, const std::string& reply) {
  return connection.WriteLine(reply);
}

}  // namespace

SmtpServer::SmtpServer(SmtpScript script) : script_(std::move(script)) { Start(); }

SmtpServer::~SmtpServer() { Stop(); }

bool SmtpServer::PauseBefore(ServerConnection& connection, const std::string& word) const {
  const auto it = script_.replyDelays.find(word);
  // A word with no scripted delay counts as success; otherwise Pause decides whether the session
  // goes on.
  return it == script_.replyDelays.end() || connection.Pause(it->second);
}

std::string SmtpServer::ReplyFor(const std::string& word, const std::string& normal) const {
  const auto it = script_.replies.find(word);
  return it == script_.replies.end() ? normal : it->second;
}

void SmtpServer::Serve(ServerConnection& connection) {
  // Input already waiting after the greeting delay means the client spoke first, so it is dropped.
  if (!connection.Pause(script_.greetingDelay)) return;
  if (connection.HasPendingInput()) {
    WriteReply(connection, "554 SMTP synchronization error");
    return;
  }
  for (const auto& line : script_.greeting)
    if (!connection.WriteLine(line)) return;

  const bool pipelining = std::ranges::any_of(script_.extensions, [](const std::string& e) {
    return UpperAscii(e) == "PIPELINING";
  });
  bool greeted = false;
  SmtpMessage message;
  while (const auto line = connection.ReadLine()) {
    const std::string upper = UpperAscii(*line);
    // The word is the upper-cased text up to the first space, so "mail from:<x>" gives "MAIL"; a
    // line without a space is its own word.
    const std::string word = upper.substr(0, upper.find(' '));
    {
      std::lock_guard lock(dataMutex_);
      commands_.push_back(*line);
    }
    // Without PIPELINING, a second command already buffered behind this one ends the session.
    if (!pipelining && connection.HasPendingInput()) {
      WriteReply(connection, "554 SMTP synchronization error");
      return;
    }
    if (!PauseBefore(connection, word)) return;
    const std::string custom = ReplyFor(word, "");
    // A scripted reply replaces all built-in handling, state changes included (greeted, the
    // message); QUIT still closes after it.
    if (!custom.empty()) {
      if (!WriteReply(connection, custom)) return;
      if (word == "QUIT") return;
      continue;
    }
    if (word == "EHLO") {
      greeted = true;
      std::vector<std::string> lines{"mail.kit.test greets you"};
      lines.insert(lines.end(), script_.extensions.begin(), script_.extensions.end());
      // Every line but the last gets "250-": the default two extensions make three lines, the last
      // "250 AUTH LOGIN PLAIN".
      for (std::size_t i = 0; i < lines.size(); ++i)
        if (!connection.WriteLine((i + 1 < lines.size() ? "250-" : "250 ") + lines[i])) return;
    } else if (word == "HELO") {
      greeted = true;
      WriteReply(connection, "250 mail.kit.test");
    } else if (word == "AUTH") {
      if (!greeted) {
        WriteReply(connection, "503 5.5.1 EHLO first");
        continue;
      }
      if (!upper.starts_with("AUTH LOGIN")) {
        WriteReply(connection, "504 5.5.4 mechanism not offered");
        continue;
      }
      std::string user;
      // "AUTH LOGIN " is eleven characters, so text after it is the Base64 user name sent with the
      // command.
      const std::string initial = line->size() > 11 ? line->substr(11) : std::string();
      if (!initial.empty()) {
        user = Base64Decode(initial);
      } else {
        if (!WriteReply(connection, "334 VXNlcm5hbWU6")) return;
        const auto answer = connection.ReadLine();
        if (!answer) return;
        user = Base64Decode(*answer);
      }
      if (!WriteReply(connection, "334 UGFzc3dvcmQ6")) return;
      const auto answer = connection.ReadLine();
      if (!answer) return;
      const std::string password = Base64Decode(*answer);
      {
        std::lock_guard lock(dataMutex_);
        logins_.push_back(user + ":" + password);
      }
      // An empty scripted user accepts any credentials; the login was recorded either way.
      const bool accepted = script_.user.empty() || (user == script_.user && password == script_.password);
      WriteReply(connection, accepted ? "235 2.7.0 Authentication successful"
                                      : "535 5.7.8 Authentication credentials invalid");
    } else if (word == "MAIL") {
      // MAIL starts a new message, dropping recipients gathered before it.
      message = SmtpMessage{PathOf(*line), {}, {}};
      WriteReply(connection, "250 2.1.0 OK");
    } else if (word == "RCPT") {
      message.recipients.push_back(PathOf(*line));
      WriteReply(connection, "250 2.1.5 OK");
    } else if (word == "DATA") {
      if (!WriteReply(connection, "354 End data with <CR><LF>.<CR><LF>")) return;
      std::vector<std::string> lines;
      for (;;) {
        auto data = connection.ReadLine();
        if (!data) return;
        if (*data == ".") break;
        // A leading dot is removed, so a data line ".." is stored as ".".
        if (data->starts_with(".")) data->erase(0, 1);
        lines.push_back(*data);
      }
      // Lines are joined with CR LF between them, none after the last.
      for (std::size_t i = 0; i < lines.size(); ++i) message.data += (i ? "\r\n" : "") + lines[i];
      if (!PauseBefore(connection, "DATA-END")) return;
      const std::string reply = ReplyFor("DATA-END", "250 2.0.0 queued");
      if (reply.starts_with("2")) {
        std::lock_guard lock(dataMutex_);
        messages_.push_back(message);
      }
      WriteReply(connection, reply);
    } else if (word == "RSET") {
      message = {};
      WriteReply(connection, "250 2.0.0 OK");
    } else if (word == "NOOP") {
      WriteReply(connection, "250 2.0.0 OK");
    } else if (word == "QUIT") {
      WriteReply(connection, "221 2.0.0 Bye");
      return;
    } else {
      WriteReply(connection, "500 5.5.2 unrecognized command");
    }
  }
}

std::vector<std::string> SmtpServer::Commands() const {
  std::lock_guard lock(dataMutex_);
  return commands_;
}

int SmtpServer::CountCommands(const std::string& word) const {
  const std::string upper = UpperAscii(word);
  int count = 0;
  for (const auto& command : Commands())
    if (UpperAscii(command).starts_with(upper)) ++count;
  return count;
}

std::vector<SmtpMessage> SmtpServer::Messages() const {
  std::lock_guard lock(dataMutex_);
  return messages_;
}

std::vector<std::string> SmtpServer::Logins() const {
  std::lock_guard lock(dataMutex_);
  return logins_;
}

}  // namespace korvane::test
