#pragma once
// The tests of the host types, one function each, as the table of host
// types (host_probes.cpp) names them. Each gets what its row says it uses:
// the host, the port, the proxy, the DNS query or login. The host and the
// port have been checked before (UsableHost, a port number); a test checks
// only what is its own (a login that must not go on the wire).
//
// Where they live: ping_probe.cpp (ICMP echo), dns_probe.cpp (the DNS query),
// ldap_probe.cpp (an anonymous bind), and line_probes.cpp (TCP, FTP, POP3,
// SMTP, IMAP and UDP). What they share is in net_on_loop.h. Each wait of a
// test ends at its deadline or when the loop's waits are ended, whichever
// comes first, and a test makes no first connect, echo or query once the
// loop's waits are ended.

#include "korvane/engine/host_probes.h"
#include "net_on_loop.h"

namespace korvane::host_probes {

// What one test is given. It lives in the frame of the coroutine that awaits
// the test, so every reference stays valid until the test ends.
struct TestContext {
  EventLoop& loop;
  const std::string& host;        // usable (UsableHost): no brackets, no blanks
  int port = 0;                   // 0 for a type without a port
  const SocksProxy* proxy;        // for a type that uses the proxy; nullptr: direct
  const HostTestValues* values;   // the DNS query or login of the types that use one
  Deadline deadline;
};

Task<HostTestResult> TestPing(const TestContext& test);
Task<HostTestResult> TestDns(const TestContext& test);
Task<HostTestResult> TestLdap(const TestContext& test);
Task<HostTestResult> TestTcp(const TestContext& test);
Task<HostTestResult> TestUdp(const TestContext& test);
Task<HostTestResult> TestFtp(const TestContext& test);
Task<HostTestResult> TestPop3(const TestContext& test);
Task<HostTestResult> TestSmtp(const TestContext& test);
Task<HostTestResult> TestImap(const TestContext& test);

}  // namespace korvane::host_probes
