#pragma once
// The network tests of the host check, one per host type: a DNS query, the
// greeting (and login) of an FTP, POP3, SMTP or IMAP server, an LDAP bind, an
// ICMP echo, a TCP connection and a UDP datagram. The TCP, POP3, SMTP and
// IMAP tests go through a SOCKS 5 proxy when one is given.
//
// The host types are one table (HostTypes): a row per type word with whether
// it uses a port and the proxy, the monitor values its test takes, and the
// test. A new host type is a new row and its test (engine/host_probes/).
//
// Every test is bounded by one deadline, TimeOut seconds from its start (an
// LDAP test that waited for libldap's readiness: from that readiness,
// ReadyLdapLibrary): name resolution, connect, proxy handshake, the LDAP
// bind, every reply. The deadline is real time (steady clock), since the
// sockets wait on an event loop. Every wait of a test is one its loop's
// owner can end (EventLoop::EndWaits): the test then ends at once and says
// it was cut off. A test holds at most kHostTestDescriptors descriptors at
// once: its name lookup's sockets, then its connection. Replies are read in
// bounded pieces, so a peer that sends megabytes without a line end fails
// the test and never fills memory. No test raises; credentials never reach
// a result text.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "korvane/config/monitoring.h"
#include "korvane/platform/loop_task.h"

namespace korvane {

class EventLoop;

namespace host_probes {
struct TestContext;
}

// The descriptors one host test holds at most at once (the engine's
// descriptor budget counts them for each test under way).
inline constexpr std::size_t kHostTestDescriptors = 3;

// Everything one host test needs, as the host monitor and the program
// settings give it.
struct HostTestSettings {
  std::string hostType;  // "DNS", "ftp", "Other", ... (letter case ignored)
  std::string host;
  std::string port;     // the monitor's port text
  int timeOutSeconds = 5;  // 0 or less: the default 5 seconds
  bool tcpConnection = true;
  std::string dnsHost, dnsResult;
  std::string pop3Username, pop3Password;
  bool smtpUseAuthentication = false;
  std::string smtpUsername, smtpPassword;
  std::string imapUsername, imapPassword;
  // SOCKS 5 proxy (program settings SOCKSProxy, SOCKSPort); an empty host
  // means no proxy.
  std::string socksHost;
  std::string socksPort;
};

struct HostTestResult {
  bool passed = false;
  // Why the test could not be made as configured (a port that is no number,
  // no ICMP socket, an unknown host type, a credential holding a line
  // break); empty for an ordinary failure of the service. Meant for one log
  // line; it never holds a credential.
  std::string problem;
  // The loop's waits were ended (the engine stops) before the test ended:
  // the test gave no result (`passed` is false, `problem` empty).
  bool stopped = false;
  // The test could not begin for a cause in this process, not in the host
  // (libldap's first use not made by the test's deadline): it gave no
  // result (`passed` is false, `problem` empty), and this says why, for one
  // log line. Empty otherwise.
  std::string notBegun{};
};

// The monitor values a host type's test takes besides its host and port.
enum class HostTestValuesUsed { None, DnsQuery, Pop3Login, SmtpLogin, ImapLogin };

// Those values, for a test of a type that uses them.
struct HostTestValues {
  std::string dnsHost, dnsResult;  // DNS: the name asked, the address it must give
  std::string user, password;      // POP3, SMTP, IMAP: the login
  bool authenticate = true;        // SMTP: SMTPUseAuthentication; the others always log in
};

using HostTypeTest = Task<HostTestResult> (*)(const host_probes::TestContext& test);

// One row of the table of host types.
struct HostType {
  std::string_view word;  // "FTP": the HostType a monitor names it by (letter case ignored)
  bool usesPort = true;   // false: the monitor's port is not read (a ping)
  bool usesProxy = false;  // its TCP test goes through the SOCKS proxy when one is set
  HostTestValuesUsed values = HostTestValuesUsed::None;
  HostTypeTest test = nullptr;
  // The test when the monitor asks for UDP (TCPConnection off), never through
  // the proxy; nullptr: `test` serves either way.
  HostTypeTest udpTest = nullptr;
  // Starts, without waiting for it, what the type's tests need readied once
  // per process before they can begin (PrepareHostTests); nullptr: nothing.
  void (*prepare)() = nullptr;
};

// Every host type, in the order the words are tried.
std::span<const HostType> HostTypes();
// The row of `word`, letter case ignored; nullptr when no type has it.
const HostType* FindHostType(std::string_view word);

// Starts, without waiting for it, what tests of `hostType` need readied
// before they can begin, unless it is started already: libldap's first use
// for "LDAP" (letter case ignored; ReadyLdapLibrary); nothing for the other
// types. The engine calls it for each host monitor it loads, so that in the
// common case no test waits. Never raises.
void PrepareHostTests(std::string_view hostType);

// libldap's first use in the process: it reads the library's configuration,
// loads its SASL plugins and looks this machine's own name up through the
// system resolver, which may block for the resolver's whole time-out (some
// 10 s when the hosts file lacks the name and the name server is silent).
// An LDAP test begins only once it has been made. libldap's state is the
// process's, so this readiness is the process's too, shared by every engine
// and loop in it, and made once.
//
// ReadyLdapLibrary starts the first use on a thread of its own, unless it
// was started already, and returns at once; an LDAP test that finds it not
// started starts it. Never raises: a thread that cannot be made now is
// tried again at the next call.
//
// An LDAP test waits for it on its loop, within its time-out, and the time
// waited is not counted against its server: from the library's readiness
// the connect and the bind get the whole time-out. A test whose time-out
// passes first gives no result (HostTestResult::notBegun), and one whose
// loop's waits end meanwhile ends at once with `stopped`.
void ReadyLdapLibrary();
// True once the first use has been made.
bool LdapLibraryReady();
// The LDAP tests waiting now for the first use to end. A test that gives up
// (its time-out, its loop's waits ended, its loop gone) no longer counts.
std::size_t LdapTestsWaitingForLibrary();

using LdapFirstUseFunction = std::function<void()>;
// The built-in first use: asks libldap for one of its options, which makes
// it ready itself. Never raises.
void MakeLdapFirstUse();
// Sets the first use (an empty function: MakeLdapFirstUse again) and makes
// the library read as not ready again, so that the next readiness is made
// by it; returns the previous one. For tests, which make the first use slow
// or hold it back (a first use of an earlier setting that still runs no
// longer makes the library ready). libldap's own state, once made, stays.
LdapFirstUseFunction SetLdapFirstUse(LdapFirstUseFunction firstUse);

// One host test ready to start, as it waits for its turn and runs: its row
// and, of the monitor's values, only those its type uses (a TCP test carries
// no login and no DNS query).
struct HostTestJob {
  // `settings` as a job. Its proxy, for a type that uses one: `sharedProxy`
  // when given (the host check's, read once per pass), else the SOCKS values
  // of `settings`.
  HostTestJob(HostTestSettings settings, std::shared_ptr<const SocksProxySetting> sharedProxy = nullptr);

  const HostType* type = nullptr;  // nullptr: `typeWord` names no host type
  std::string typeWord;
  std::string host;
  std::string port;
  int timeOutSeconds = 5;
  bool tcpConnection = true;
  // The DNS query or the login of a type that uses one; nullptr otherwise.
  std::unique_ptr<const HostTestValues> values;
  // The SOCKS proxy of a type that uses one; nullptr (or an empty host):
  // direct.
  std::shared_ptr<const SocksProxySetting> proxy;
};

// Starts the test of `job` and returns without waiting for it: its sockets,
// its name lookups and its LDAP bind wait on `loop`, so a silent server
// costs a descriptor and a timer, not a thread. `done` is called once with
// the result, on the loop's thread (on this one only when the test cannot
// even be started there); it must not block. When the loop's waits are
// ended (EventLoop::EndWaits) the test ends at once with `stopped`, and one
// that has not made its first connect, echo or query by then makes none. May
// be called from any thread; the loop must outlive the test. Never raises.
void StartHostTest(EventLoop& loop, HostTestJob job, std::function<void(HostTestResult)> done);

// The same test, waited for: runs it on a loop of its own. Never raises.
HostTestResult RunHostTest(HostTestJob job);

// The seconds a test may take: `timeOutSeconds`, or 5 when it is 0 or less.
int EffectiveTimeOut(int timeOutSeconds);

// A host name or address a test may use: not empty, at most 253 characters,
// no blank or control character. An IPv6 address may stand in brackets.
// Returns the host without brackets.
std::optional<std::string> UsableHost(std::string_view host);

// The IMAP quoted string of `text`: in double quotes, with '"' and '\'
// escaped by '\'.
std::string ImapQuoted(std::string_view text);

// The files a loop's name lookups read as the system resolver reads them,
// and the port its name servers are asked on (UDP and TCP alike): by
// default the system's own. A resolv.conf names no port, so a test's name
// servers share one, on addresses of their own (127.0.0.2, ::1, ...).
struct ResolverFiles {
  std::string resolvConf = "/etc/resolv.conf";
  std::string nsswitchConf = "/etc/nsswitch.conf";
  std::string hosts = "/etc/hosts";
  std::uint16_t port = 53;
};

// Points the name lookups on `loop` (the host tests', the web sites' and
// their proxies', the alert mails' servers') at `files` instead of the
// system's; ResolverFiles{} is the system's again. The lookups read them as
// they read the system's (RES_OPTIONS and LOCALDOMAIN of the environment
// included), from the first lookup that begins after this returns. It is a
// setting of the loop's thread, so it ends with the loop. For tests, which
// give an engine's lookups (EngineState::loop) name servers of their own.
// False, changing nothing, when it cannot be set (no memory). Never raises.
bool SetLoopResolverFiles(EventLoop& loop, ResolverFiles files);

}  // namespace korvane
