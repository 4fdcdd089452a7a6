// The tests of a connection and of the line protocols: TCP (TELNET, OTHER),
// UDP (OTHER without TCP), FTP, POP3, SMTP and IMAP. The clients speak only
// what each test needs, so what goes on the wire is exactly the test's
// exchange.

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <nettle/base64.h>

#include "host_type_probes.h"
#include "korvane/common/net_client.h"

namespace korvane::host_probes {

namespace {

std::string Base64(std::string_view bytes) {
  std::string out(BASE64_ENCODE_RAW_LENGTH(bytes.size()), '\0');
  ::nettle_base64_encode_raw(out.data(), bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()));
  return out;
}

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// A login that would put a second command on the wire is refused before
// anything is sent.
bool RefusesLogin(const HostTestValues& login) {
  return HoldsLineBreakOrNul(login.user) || HoldsLineBreakOrNul(login.password);
}

HostTestResult LoginRefused(const std::string& host) {
  return HostTestResult{false,
                        "Host " + host + ": the user name or password holds a line break or NUL; nothing was sent"};
}

Task<bool> Pop3Ok(Connection& c) {
  const auto line = co_await c.ReadLine();
  co_return line && StartsWith(*line, "+OK");
}

std::string LocalHostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || !UsableHost(name)) return "localhost";
  return name;
}

}  // namespace

Task<HostTestResult> TestTcp(const TestContext& t) {
  const auto c = co_await OpenTcp(t.loop, t.host, t.port, t.proxy, t.deadline);
  co_return HostTestResult{c.has_value(), {}};
}

Task<HostTestResult> TestUdp(const TestContext& t) {
  const auto addresses = co_await Resolve(t.loop, t.host, t.port, AF_UNSPEC, SOCK_DGRAM, t.deadline);
  if (addresses.empty()) co_return HostTestResult{false, {}};
  if (t.loop.WaitsEnded()) co_return HostTestResult{false, {}};
  const Address& a = addresses.front();
  Socket s(::socket(a.family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s.Valid() || ::connect(s.Fd(), reinterpret_cast<const sockaddr*>(&a.storage), a.length) != 0)
    co_return HostTestResult{false, {}};
  // One empty datagram: a port with nothing behind it answers with an ICMP
  // port unreachable, which the connected socket reports as refused.
  if (::send(s.Fd(), "", 0, 0) < 0) co_return HostTestResult{false, {}};
  for (;;) {
    // Silence passes: nothing refused the datagram.
    if (!co_await Ready(t.loop, s.Fd(), EPOLLIN, t.deadline)) co_return HostTestResult{true, {}};
    char reply[512];
    const ssize_t n = ::recv(s.Fd(), reply, sizeof reply, 0);
    if (n >= 0) co_return HostTestResult{true, {}};
    if (errno == EINTR || errno == EAGAIN) continue;
    co_return HostTestResult{false, {}};
  }
}

Task<HostTestResult> TestFtp(const TestContext& t) {
  auto c = co_await OpenTcp(t.loop, t.host, t.port, nullptr, t.deadline);
  if (!c) co_return HostTestResult{false, {}};
  const int greeting = co_await c->ReadNumberedReply();
  co_return HostTestResult{greeting == 220, {}};
}

Task<HostTestResult> TestPop3(const TestContext& t) {
  const HostTestValues& login = *t.values;
  if (RefusesLogin(login)) co_return LoginRefused(t.host);
  auto c = co_await OpenTcp(t.loop, t.host, t.port, t.proxy, t.deadline);
  // The connection is dropped without QUIT, as the monitor always did.
  if (!c) co_return HostTestResult{false, {}};
  if (!co_await Pop3Ok(*c)) co_return HostTestResult{false, {}};
  if (!co_await c->SendLine("USER " + login.user)) co_return HostTestResult{false, {}};
  if (!co_await Pop3Ok(*c)) co_return HostTestResult{false, {}};
  if (!co_await c->SendLine("PASS " + login.password)) co_return HostTestResult{false, {}};
  const bool loggedIn = co_await Pop3Ok(*c);
  co_return HostTestResult{loggedIn, {}};
}

Task<HostTestResult> TestSmtp(const TestContext& t) {
  const HostTestValues& login = *t.values;
  if (login.authenticate && RefusesLogin(login)) co_return LoginRefused(t.host);
  auto c = co_await OpenTcp(t.loop, t.host, t.port, t.proxy, t.deadline);
  if (!c) co_return HostTestResult{false, {}};
  // One exchange: the command, then its reply's code (-1 when the command
  // could not be sent).
  const auto exchange = [&c](std::string command) -> Task<int> {
    if (!co_await c->SendLine(command)) co_return -1;
    const int code = co_await c->ReadNumberedReply();
    co_return code;
  };
  if (co_await c->ReadNumberedReply() != 220) co_return HostTestResult{false, {}};
  const std::string me = LocalHostName();
  if (co_await exchange("EHLO " + me) != 250) {
    if (co_await exchange("HELO " + me) != 250) co_return HostTestResult{false, {}};
  }
  if (login.authenticate) {
    if (co_await exchange("AUTH LOGIN") != 334) co_return HostTestResult{false, {}};
    if (co_await exchange(Base64(login.user)) != 334) co_return HostTestResult{false, {}};
    if (co_await exchange(Base64(login.password)) != 235) co_return HostTestResult{false, {}};
  }
  co_await exchange("QUIT");
  co_return HostTestResult{true, {}};
}

Task<HostTestResult> TestImap(const TestContext& t) {
  const HostTestValues& login = *t.values;
  if (RefusesLogin(login)) co_return LoginRefused(t.host);
  auto c = co_await OpenTcp(t.loop, t.host, t.port, t.proxy, t.deadline);
  if (!c) co_return HostTestResult{false, {}};
  const auto greeting = co_await c->ReadLine();
  if (!greeting || !StartsWith(*greeting, "* OK")) co_return HostTestResult{false, {}};
  if (!co_await c->SendLine("A001 LOGIN " + ImapQuoted(login.user) + " " + ImapQuoted(login.password)))
    co_return HostTestResult{false, {}};
  for (int lines = 0; lines < kMaxReplyLines; ++lines) {
    const auto line = co_await c->ReadLine();
    if (!line) co_return HostTestResult{false, {}};
    if (StartsWith(*line, "* ")) continue;  // untagged data, such as capabilities
    if (!StartsWith(*line, "A001 OK")) co_return HostTestResult{false, {}};
    if (co_await c->SendLine("A002 LOGOUT")) {
      const auto bye = co_await c->ReadLine();
      static_cast<void>(bye);
    }
    co_return HostTestResult{true, {}};
  }
  co_return HostTestResult{false, {}};
}

}  // namespace korvane::host_probes
