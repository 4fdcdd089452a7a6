// The host types and the start of a host test: the table, the checks of a
// job's texts before anything goes on the wire, and the one coroutine that
// carries a test from its start to its result (or to `stopped`, when the
// loop's waits are ended meanwhile). The tests themselves are in
// engine/host_probes/ (host_type_probes.h).

#include "korvane/engine/host_probes.h"

#include <algorithm>
#include <coroutine>
#include <exception>
#include <future>
#include <utility>

#include "host_probes/host_type_probes.h"
#include "korvane/common/net_client.h"
#include "korvane/platform/event_loop.h"

namespace korvane {

namespace {

using namespace host_probes;

constexpr std::size_t kMaxHostLength = 253;  // longest DNS name

// The host types. A new type is a row here and its test in
// engine/host_probes/; every type the host monitor dialog offers has a row
// (a window test holds the two together). TELNET, which the dialog does not
// offer, is still tested for the monitor files that name it.
// clang-format off
constexpr HostType kHostTypes[] = {
    // word      port   proxy  values                           test      over UDP  prepared by
    {"DNS",     true,  false, HostTestValuesUsed::DnsQuery,  TestDns},
    {"FTP",     true,  false, HostTestValuesUsed::None,      TestFtp},
    {"LDAP",    true,  false, HostTestValuesUsed::None,      TestLdap, nullptr,  ReadyLdapLibrary},
    {"POP3",    true,  true,  HostTestValuesUsed::Pop3Login, TestPop3},
    {"SMTP",    true,  true,  HostTestValuesUsed::SmtpLogin, TestSmtp},
    {"TELNET",  true,  true,  HostTestValuesUsed::None,      TestTcp},
    {"PING",    false, false, HostTestValuesUsed::None,      TestPing},
    {"OTHER",   true,  true,  HostTestValuesUsed::None,      TestTcp,  TestUdp},
    {"IMAP",    true,  true,  HostTestValuesUsed::ImapLogin, TestImap},
};
// clang-format on

char UpperAscii(char ch) { return ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch; }

// The words match with the letters a to z in either case (and no other
// letter, whatever the locale).
bool SameWord(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return UpperAscii(x) == UpperAscii(y); });
}

// The values `used` names, moved out of `s`; nullptr for none.
std::unique_ptr<const HostTestValues> ValuesOf(HostTestValuesUsed used, HostTestSettings& s) {
  auto login = [](std::string& user, std::string& password, bool authenticate) {
    auto values = std::make_unique<HostTestValues>();
    values->user = std::move(user);
    values->password = std::move(password);
    values->authenticate = authenticate;
    return values;
  };
  switch (used) {
    case HostTestValuesUsed::None:
      return nullptr;
    case HostTestValuesUsed::DnsQuery: {
      auto values = std::make_unique<HostTestValues>();
      values->dnsHost = std::move(s.dnsHost);
      values->dnsResult = std::move(s.dnsResult);
      return values;
    }
    case HostTestValuesUsed::Pop3Login:
      return login(s.pop3Username, s.pop3Password, true);
    case HostTestValuesUsed::SmtpLogin:
      return login(s.smtpUsername, s.smtpPassword, s.smtpUseAuthentication);
    case HostTestValuesUsed::ImapLogin:
      return login(s.imapUsername, s.imapPassword, true);
  }
  return nullptr;
}

// A job's test as its texts allow it: the values the test is given, or the
// result that ends the test before anything goes on the wire.
struct Plan {
  std::optional<HostTestResult> ended;
  std::string host;
  int port = 0;
  std::optional<SocksProxy> proxy;
  HostTypeTest test = nullptr;
};

Plan PlanOf(const HostTestJob& job) {
  Plan plan;
  if (!job.type) {
    plan.ended = HostTestResult{false, "Host " + job.host + ": unknown host type \"" + job.typeWord + "\""};
    return plan;
  }
  auto host = UsableHost(job.host);
  if (!host) {
    plan.ended = HostTestResult{false, {}};
    return plan;
  }
  plan.host = std::move(*host);
  const HostType& type = *job.type;
  plan.test = type.test;
  if (!type.usesPort) return plan;

  const auto port = ParsePortText(job.port);
  if (!port) {
    plan.ended =
        HostTestResult{false, "Host " + plan.host + ": the port \"" + job.port + "\" is not a number from 1 to 65535"};
    return plan;
  }
  plan.port = *port;
  if (!job.tcpConnection && type.udpTest) {
    plan.test = type.udpTest;
    return plan;
  }
  if (!type.usesProxy || !job.proxy || job.proxy->host.empty()) return plan;
  const auto proxyPort = ParsePortText(job.proxy->port);
  if (!proxyPort) {
    plan.ended = HostTestResult{
        false, "Host " + plan.host + ": the SOCKS port \"" + job.proxy->port + "\" is not a number from 1 to 65535"};
    return plan;
  }
  const auto proxyHost = UsableHost(job.proxy->host);
  if (!proxyHost) {
    plan.ended =
        HostTestResult{false, "Host " + plan.host + ": the SOCKS proxy \"" + job.proxy->host + "\" is no host name"};
    return plan;
  }
  plan.proxy = SocksProxy{*proxyHost, *proxyPort};
  return plan;
}

std::string ReasonOf(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    // Not a std::exception: "unknown error" says all there is.
  }
  return "unknown error";
}

// One test from its start to `done`: its frame holds the job and the plan,
// and awaits the type's test. It takes the job and `done` by reference and
// moves them in before it first suspends, so that a frame that cannot be
// made leaves both to the caller.
DetachedCoroutine RunTest(EventLoop& loop, HostTestJob& jobOfCaller, std::function<void(HostTestResult)>& doneOfCaller) {
  HostTestJob job = std::move(jobOfCaller);
  std::function<void(HostTestResult)> done = std::move(doneOfCaller);
  HostTestResult result;
  bool started = false;
  try {
    // The whole test runs on the loop, so the calling check's thread is free
    // at once, and `done` comes from the loop's one thread.
    co_await OnLoopThread(loop);
    started = true;
    const Deadline deadline = Clock::now() + std::chrono::seconds(EffectiveTimeOut(job.timeOutSeconds));
    Plan plan = PlanOf(job);
    if (loop.WaitsEnded()) {
      // Admitted just before the stop: it makes no first move after it.
    } else if (plan.ended) {
      result = std::move(*plan.ended);
    } else {
      const TestContext context{
          loop, plan.host, plan.port, plan.proxy ? &*plan.proxy : nullptr, job.values.get(), deadline};
      result = co_await plan.test(context);
    }
  } catch (...) {
    result = HostTestResult{false, "Host " + job.host + (started ? ": the test ended with an error: "
                                                                  : ": the test could not start: ") +
                                       ReasonOf(std::current_exception())};
  }
  // A test that ends after the loop's waits were ended had some wait cut
  // short, or began none: its result says nothing of the host.
  if (loop.WaitsEnded()) result = HostTestResult{false, {}, true};
  try {
    done(std::move(result));
  } catch (...) {
    // `done` must not raise; one that does has no one left to tell.
  }
}

}  // namespace

std::span<const HostType> HostTypes() { return kHostTypes; }

const HostType* FindHostType(std::string_view word) {
  for (const HostType& type : kHostTypes)
    if (SameWord(type.word, word)) return &type;
  return nullptr;
}

void PrepareHostTests(std::string_view hostType) {
  const HostType* type = FindHostType(hostType);
  if (type && type->prepare) type->prepare();
}

HostTestJob::HostTestJob(HostTestSettings settings, std::shared_ptr<const SocksProxySetting> sharedProxy)
    : type(FindHostType(settings.hostType)),
      typeWord(std::move(settings.hostType)),
      host(std::move(settings.host)),
      port(std::move(settings.port)),
      timeOutSeconds(settings.timeOutSeconds),
      tcpConnection(settings.tcpConnection) {
  if (!type) return;
  values = ValuesOf(type->values, settings);
  if (!type->usesProxy) return;
  if (sharedProxy)
    proxy = std::move(sharedProxy);
  else if (!settings.socksHost.empty())
    proxy = std::make_shared<const SocksProxySetting>(
        SocksProxySetting{std::move(settings.socksHost), std::move(settings.socksPort)});
}

int EffectiveTimeOut(int timeOutSeconds) { return timeOutSeconds > 0 ? timeOutSeconds : 5; }

std::optional<std::string> UsableHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty() || host.size() > kMaxHostLength) return std::nullopt;
  for (char ch : host)
    if (static_cast<unsigned char>(ch) <= 0x20 || ch == 0x7f) return std::nullopt;
  return std::string(host);
}

std::string ImapQuoted(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + '"';
}

void StartHostTest(EventLoop& loop, HostTestJob job, std::function<void(HostTestResult)> done) {
  try {
    RunTest(loop, job, done);
  } catch (const std::exception& e) {
    // No frame for the test: the job and `done` are still here.
    try {
      if (done) done(HostTestResult{false, "Host " + job.host + ": the test could not start: " + e.what()});
    } catch (...) {
      // `done` must not raise; one that does has no one left to tell.
    }
  }
}

HostTestResult RunHostTest(HostTestJob job) {
  const std::string host = job.host;
  try {
    std::promise<HostTestResult> ended;
    auto result = ended.get_future();
    {
      EventLoop loop;
      StartHostTest(loop, std::move(job), [&ended](HostTestResult r) { ended.set_value(std::move(r)); });
      result.wait();
    }  // the loop's thread ends here, after the test has let go of it
    return result.get();
  } catch (const std::exception& e) {
    return {false, "Host " + host + ": the test could not run: " + e.what()};
  }
}

}  // namespace korvane
