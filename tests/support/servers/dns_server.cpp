#include "servers/dns_server.h"

#include <arpa/inet.h>

namespace korvane::test {

namespace {

std::string U16(unsigned value) {
  return std::string{static_cast<char>((value >> 8) & 0xff), static_cast<char>(value & 0xff)};
}

// The wire form of a dotted name.
std::string WireName(const std::string& name) {
  std::string wire;
  std::size_t start = 0;
  while (start < name.size()) {
    const auto dot = name.find('.', start);
    const std::string label = name.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    wire += static_cast<char>(label.size());
    wire += label;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return wire + '\0';
}

}  // namespace

DnsServer::DnsServer(DnsScript script) : script_(std::move(script)) { Start(); }
DnsServer::~DnsServer() { Stop(); }

std::vector<unsigned> DnsServer::QueryFlags() const {
  std::vector<unsigned> flags;
  for (const std::string& q : Received())
    if (q.size() >= 4) flags.push_back(static_cast<unsigned>(static_cast<unsigned char>(q[2]) << 8 | static_cast<unsigned char>(q[3])));
  return flags;
}

std::vector<std::string> DnsServer::Answer(const std::string& request) {
  if (script_.mode == DnsScript::Mode::Silent || request.size() < 12) return {};
  // The question: its name (uncompressed in a query), type and class.
  std::size_t end = 12;
  while (end < request.size() && request[end] != 0) end += 1 + static_cast<unsigned char>(request[end]);
  if (end + 5 > request.size()) return {};
  const std::string question = request.substr(12, end + 5 - 12);

  std::string records;
  unsigned count = 0;
  std::string owner = U16(0xc00c);  // the question's name
  if (script_.mode == DnsScript::Mode::PointerLoop) {
    // An owner name at offset 12 + question length that points to itself.
    owner = U16(0xc000 | static_cast<unsigned>(12 + question.size()));
  }
  if (!script_.cname.empty()) {
    const std::string target = WireName(script_.cname);
    records += owner + U16(5) + U16(1) + std::string("\0\0\0\x3c", 4) + U16(static_cast<unsigned>(target.size())) + target;
    ++count;
  }
  for (const std::string& text : script_.addresses) {
    in_addr address{};
    ::inet_pton(AF_INET, text.c_str(), &address);
    records += owner + U16(1) + U16(1) + std::string("\0\0\0\x3c", 4) + U16(4) +
               std::string(reinterpret_cast<const char*>(&address), 4);
    ++count;
  }
  unsigned flags = 0x8180;  // a reply, recursion desired and available
  if (script_.mode == DnsScript::Mode::Truncated) {
    flags |= 0x0200;
    records = records.substr(0, records.size() / 2);
  }
  return {request.substr(0, 2) + U16(flags) + U16(1) + U16(count) + U16(0) + U16(0) + question + records};
}

}  // namespace korvane::test
