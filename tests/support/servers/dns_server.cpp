/*
 * A scripted DNS server on a UDP and a TCP listener that share one port number. Both transports
 * hand each query to Reply, which echoes the ID and question and adds the script's CNAME and A
 * records. UDP passes the size the query offers, so a long answer is cut at a whole record with TC
 * set. TCP passes 0, meaning no limit, and frames each message with a two-byte length. TCP queries
 * are kept under mutex_, and UDP ones are read from the UDP server's Received list.
 */
#include "servers/dns_server.h"

#include <arpa/inet.h>

#include <algorithm>
#include <stdexcept>

namespace korvane::test {

namespace {

constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kClassicUdpSize = 512;

std::string U16(unsigned value) {
  return std::string{static_cast<char>((value >> 8) & 0xff), static_cast<char>(value & 0xff)};
}

unsigned ReadU16(const std::string& m, std::size_t at) {
  return static_cast<unsigned>(static_cast<unsigned char>(m[at]) << 8 | static_cast<unsigned char>(m[at + 1]));
}

std::vector<unsigned> FlagsOf(const std::vector<std::string>& queries) {
  std::vector<unsigned> flags;
  for (const std::string& q : queries)
    if (q.size() >= 4) flags.push_back(ReadU16(q, 2));
  return flags;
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
  // Each label is prefixed with its length, and a zero byte ends the name: "a.example" becomes
  // \1a\7example\0.
  return wire + '\0';
}

// The offset after the (uncompressed) name at `at`; npos past the end.
std::size_t SkipName(const std::string& m, std::size_t at) {
  while (at < m.size() && m[at] != 0) at += 1 + static_cast<unsigned char>(m[at]);
  return at < m.size() ? at + 1 : std::string::npos;
}

// The UDP size a query offers: its EDNS (OPT) record's, else 512.
std::size_t OfferedUdpSize(const std::string& request, std::size_t questionEnd) {
  // A zero additional count at offset 10 means no EDNS. Otherwise the first additional record must
  // have type 41 (OPT), whose class field carries the offered UDP size. Any size below 512 is
  // raised to 512.
  if (ReadU16(request, 10) == 0) return kClassicUdpSize;
  const std::size_t name = SkipName(request, questionEnd);
  if (name == std::string::npos || name + 4 > request.size() || ReadU16(request, name) != 41) return kClassicUdpSize;
  return std::max<std::size_t>(kClassicUdpSize, ReadU16(request, name + 2));
}

}  // namespace

class DnsServer::Udp final : public UdpServer {
 public:
  Udp(DnsServer& owner, std::uint16_t port) : UdpServer(port), owner_(owner) { Start(); }
  ~Udp() override { Stop(); }

 protected:
  std::vector<std::string> Answer(const std::string& request) override {
    // Silent mode and a malformed question both produce no datagram at all.
    if (owner_.script_.mode == DnsScript::Mode::Silent || request.size() < kHeaderSize) return {};
    const std::size_t end = SkipName(request, kHeaderSize);
    if (end == std::string::npos || end + 4 > request.size()) return {};
    const std::string reply = owner_.Reply(request, OfferedUdpSize(request, end + 4));
    return reply.empty() ? std::vector<std::string>{} : std::vector<std::string>{reply};
  }

 private:
  DnsServer& owner_;
};

class DnsServer::Tcp final : public LocalServer {
 public:
  explicit Tcp(DnsServer& owner) : owner_(owner) { Start(); }
  ~Tcp() override { Stop(); }

 protected:
  void Serve(ServerConnection& connection) override {
    for (;;) {
      const auto length = connection.ReadBytes(2);
      if (!length) return;
      const auto request = connection.ReadBytes(ReadU16(*length, 0));
      if (!request) return;
      owner_.RecordTcpQuery(*request);
      // Silent mode still records the query and keeps reading, so only the client's own timeout
      // ends the exchange.
      if (owner_.script_.mode == DnsScript::Mode::Silent) continue;
      const std::string reply = owner_.Reply(*request, 0);
      if (reply.empty()) continue;
      if (!connection.Write(U16(static_cast<unsigned>(reply.size())) + reply)) return;
    }
  }

 private:
  DnsServer& owner_;
};

DnsServer::DnsServer(DnsScript script) : script_(std::move(script)) {
  // A TCP port the system chooses, then the same number on UDP; another
  // pair when that UDP port is taken.
  for (int attempt = 0;; ++attempt) {
    auto tcp = std::make_unique<Tcp>(*this);
    try {
      udp_ = std::make_unique<Udp>(*this, tcp->Port());
      tcp_ = std::move(tcp);
      return;
    } catch (const std::runtime_error&) {
      if (attempt == 50) throw;
    }
  }
}

DnsServer::~DnsServer() {
  udp_.reset();
  tcp_.reset();
}

std::uint16_t DnsServer::Port() const { return tcp_->Port(); }

std::vector<unsigned> DnsServer::QueryFlags() const { return FlagsOf(udp_->Received()); }

std::vector<unsigned> DnsServer::TcpQueryFlags() const {
  std::lock_guard lock(mutex_);
  return FlagsOf(tcpQueries_);
}

void DnsServer::RecordTcpQuery(const std::string& request) {
  std::lock_guard lock(mutex_);
  tcpQueries_.push_back(request);
}

std::string DnsServer::Reply(const std::string& request, std::size_t limit) const {
  if (request.size() < kHeaderSize) return {};
  // The question: its name (uncompressed in a query), type and class.
  const std::size_t end = SkipName(request, kHeaderSize);
  if (end == std::string::npos || end + 4 > request.size()) return {};
  const std::string question = request.substr(kHeaderSize, end + 4 - kHeaderSize);
  const std::size_t firstRecord = kHeaderSize + question.size();

  std::vector<std::string> records;
  // 0xc00c is a compression pointer to offset 12, where the question's name begins.
  std::string owner = U16(0xc00c);  // the question's name
  // In PointerLoop mode, the owner points at the first record's own offset, so a decoder that
  // follows it never leaves that spot.
  if (script_.mode == DnsScript::Mode::PointerLoop) owner = U16(0xc000 | static_cast<unsigned>(firstRecord));
  std::string addressOwner = owner;
  if (!script_.cname.empty()) {
    const std::string target = WireName(script_.cname);
    records.push_back(owner + U16(5) + U16(1) + std::string("\0\0\0\x3c", 4) +
                      U16(static_cast<unsigned>(target.size())) + target);
    // The A records belong to the target: a pointer to the CNAME's data.
    if (script_.mode != DnsScript::Mode::PointerLoop)
      addressOwner = U16(0xc000 | static_cast<unsigned>(firstRecord + owner.size() + 10));
  }
  for (const std::string& text : script_.addresses) {
    in_addr address{};
    ::inet_pton(AF_INET, text.c_str(), &address);
    records.push_back(addressOwner + U16(1) + U16(1) + std::string("\0\0\0\x3c", 4) + U16(4) +
                      std::string(reinterpret_cast<const char*>(&address), 4));
  }

  unsigned flags = 0x8180;  // a reply, recursion desired and available
  std::string body;
  std::size_t count = 0;
  if (script_.mode == DnsScript::Mode::Truncated) {
    flags |= 0x0200;
    for (const std::string& r : records) body += r;
    // The body keeps half the records' bytes, so it ends inside a record while the answer count
    // still claims all of them. The limit is not consulted here.
    body = body.substr(0, body.size() / 2);
    count = records.size();
  } else {
    for (const std::string& r : records) {
      // Only whole records are sent. With a 512-byte limit, a 21-byte header and question, and
      // 16-byte A records, 30 records reach 501 bytes. The 31st would make 517, so 30 go out with
      // TC set.
      if (limit != 0 && firstRecord + body.size() + r.size() > limit) {
        flags |= 0x0200;  // the rest does not fit: truncated
        break;
      }
      body += r;
      ++count;
    }
  }
  // The ID is copied from the query. The question count is 1 and the answer count is the number of
  // records sent, while the authority and additional counts are 0.
  return request.substr(0, 2) + U16(flags) + U16(1) + U16(static_cast<unsigned>(count)) + U16(0) + U16(0) +
         question + body;
}

}  // namespace korvane::test
