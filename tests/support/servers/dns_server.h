#pragma once
// A scripted DNS server on UDP and TCP, on the same port number of each:
// answers every query for an A record with the canned records of its script,
// echoing the question. Over UDP an answer that does not fit the query's
// size (512 bytes, or the size its EDNS record offers) comes back truncated,
// with the TC bit set and only the records that fit, as real servers send it;
// over TCP (each message after its two-byte length) the whole answer comes.
// It can also stay silent, answer with a message cut in the middle or with a
// name whose compression pointer points at itself, to show that a client
// survives hostile answers.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "servers/local_server.h"

namespace korvane::test {

struct DnsScript {
  enum class Mode {
    Answer,       // the records below
    Silent,       // no reply at all, on either transport
    Truncated,    // the reply cut in the middle of its first record, TC set, on both transports
    PointerLoop,  // the answer's name is a compression pointer to itself
  };
  Mode mode = Mode::Answer;
  // A CNAME record first (its target name), before the A records, which
  // then belong to the target; empty: none.
  std::string cname;
  // The addresses of the A records, such as "192.0.2.7".
  std::vector<std::string> addresses;
};

class DnsServer {
 public:
  explicit DnsServer(DnsScript script);
  ~DnsServer();
  DnsServer(const DnsServer&) = delete;
  DnsServer& operator=(const DnsServer&) = delete;

  // The port on 127.0.0.1, the same for UDP and TCP.
  std::uint16_t Port() const;
  // The flags word of every query received over UDP (recursion desired is
  // 0x0100), and over TCP.
  std::vector<unsigned> QueryFlags() const;
  std::vector<unsigned> TcpQueryFlags() const;

 private:
  class Udp;
  class Tcp;
  // The reply to `request`; `limit` is the largest size allowed (0: any).
  std::string Reply(const std::string& request, std::size_t limit) const;
  void RecordTcpQuery(const std::string& request);

  DnsScript script_;
  mutable std::mutex mutex_;
  std::vector<std::string> tcpQueries_;
  std::unique_ptr<Tcp> tcp_;
  std::unique_ptr<Udp> udp_;
};

}  // namespace korvane::test
