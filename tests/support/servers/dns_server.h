#pragma once
// A scripted DNS server on UDP: answers every query for an A record with the
// canned records of its script, echoing the question. It can also stay
// silent, answer with a truncated message or with a name whose compression
// pointer points at itself, to show that a client survives hostile answers.

#include <string>
#include <vector>

#include "servers/local_server.h"

namespace korvane::test {

struct DnsScript {
  enum class Mode {
    Answer,       // the records below
    Silent,       // no reply at all
    Truncated,    // the reply cut in the middle of its first record
    PointerLoop,  // the answer's name is a compression pointer to itself
  };
  Mode mode = Mode::Answer;
  // A CNAME record first (its target name), before the A records; empty:
  // none.
  std::string cname;
  // The addresses of the A records, such as "192.0.2.7".
  std::vector<std::string> addresses;
};

class DnsServer : public UdpServer {
 public:
  explicit DnsServer(DnsScript script);
  ~DnsServer() override;

  // The flags word of every query received (recursion desired is 0x0100).
  std::vector<unsigned> QueryFlags() const;

 protected:
  std::vector<std::string> Answer(const std::string& request) override;

 private:
  DnsScript script_;
};

}  // namespace korvane::test
