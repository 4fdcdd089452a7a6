/*
 * Reads LDAP messages as BER elements and answers bind requests with a scripted result code.
 * ReadElement pulls one whole element from the socket, and Inner walks the nested elements inside
 * its contents. Serve loops message by message, recording each bind under bindsMutex_ before the
 * optional delay and the answer. Any malformed element ends the connection.
 */
#include "servers/ldap_server.h"

#include <optional>

namespace korvane::test {

namespace {

// One BER element: its tag and contents.
struct Element {
  unsigned char tag = 0;
  std::string contents;
};

std::optional<Element> ReadElement(ServerConnection& c) {
  const auto head = c.ReadBytes(2);
  if (!head) return std::nullopt;
  Element e;
  e.tag = static_cast<unsigned char>((*head)[0]);
  std::size_t length = static_cast<unsigned char>((*head)[1]);
  // In the long form the low seven bits count the length bytes that follow, big-endian: 0x82 0x01
  // 0x00 gives 256. One to four length bytes are accepted.
  if (length & 0x80) {
    const std::size_t bytes = length & 0x7f;
    if (bytes == 0 || bytes > 4) return std::nullopt;
    const auto more = c.ReadBytes(bytes);
    if (!more) return std::nullopt;
    length = 0;
    for (char b : *more) length = length << 8 | static_cast<unsigned char>(b);
    // Caps a declared length at 1 MiB, so a bad header cannot make ReadBytes wait for a huge read.
    if (length > (1u << 20)) return std::nullopt;
  }
  const auto contents = c.ReadBytes(length);
  if (!contents) return std::nullopt;
  e.contents = *contents;
  return e;
}

// The element at `at` inside `data`: tag, contents; `at` moves past it.
std::optional<Element> Inner(const std::string& data, std::size_t& at) {
  if (at + 2 > data.size()) return std::nullopt;
  Element e;
  e.tag = static_cast<unsigned char>(data[at]);
  std::size_t length = static_cast<unsigned char>(data[at + 1]);
  at += 2;
  if (length & 0x80) {
    const std::size_t bytes = length & 0x7f;
    if (bytes == 0 || bytes > 4 || at + bytes > data.size()) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < bytes; ++i) length = length << 8 | static_cast<unsigned char>(data[at + i]);
    at += bytes;
  }
  // Contents must fit inside `data`, so a length that runs past the end fails instead of reading
  // beyond it.
  if (at + length > data.size()) return std::nullopt;
  e.contents = data.substr(at, length);
  at += length;
  return e;
}

}  // namespace

LdapServer::LdapServer(LdapScript script) : script_(script) { Start(); }
LdapServer::~LdapServer() { Stop(); }

std::vector<std::string> LdapServer::Binds() const {
  std::lock_guard lock(bindsMutex_);
  return binds_;
}

void LdapServer::Serve(ServerConnection& connection) {
  while (const auto message = ReadElement(connection)) {
    if (message->tag != 0x30) return;
    std::size_t at = 0;
    const auto id = Inner(message->contents, at);
    const auto op = Inner(message->contents, at);
    // The message ID must be an integer element of one to four bytes; it is echoed byte for byte
    // in the answer.
    if (!id || id->tag != 0x02 || id->contents.empty() || id->contents.size() > 4 || !op) return;
    if (op->tag == 0x42) return;  // unbind
    // Requests other than binds and unbinds get no answer, and the loop goes on to the next
    // message.
    if (op->tag != 0x60) continue;
    std::size_t inner = 0;
    const auto version = Inner(op->contents, inner);
    const auto name = Inner(op->contents, inner);
    const auto password = Inner(op->contents, inner);
    if (!version || !name || !password) return;
    {
      std::lock_guard lock(bindsMutex_);
      binds_.push_back("name=" + name->contents + " password=" + std::to_string(password->contents.size()));
    }
    if (script_.silent) continue;
    // A stopping server cuts the delay short and ends the connection without answering.
    if (!connection.Pause(script_.answerDelay)) return;
    // BindResponse: resultCode, matchedDN "", diagnosticMessage "".
    const std::string response = std::string("\x61\x07\x0a\x01", 4) + static_cast<char>(script_.bindResult) +
                                 std::string("\x04\x00\x04\x00", 4);
    const std::string body = "\x02" + std::string(1, static_cast<char>(id->contents.size())) + id->contents + response;
    // The outer length fits in one byte because the body is at most 6 bytes of ID plus 9 of
    // response.
    connection.Write("\x30" + std::string(1, static_cast<char>(body.size())) + body);
  }
}

}  // namespace korvane::test
