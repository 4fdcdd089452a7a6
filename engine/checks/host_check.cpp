// The host check: tests whether a network service of a host answers, by the
// monitor's host type (host_probes.h). The proxy settings come with the
// monitor's load (THostMon::SocksProxy): the engine reads them once per pass
// and its host monitors share that copy, so a change in the options dialog
// takes effect at the next pass; a monitor loaded without them reads them
// at each test. Only a SOCKS proxy is used: an HTTP proxy (ProxyServer)
// alone leaves every host test direct. A test that the engine's stop cuts
// off (or does not let start) gives no result: the check ends with a log
// line and reports no failure. So does an LDAP test that could not begin
// because libldap was not ready by its time-out: nothing went to the
// server. The engine readies libldap when it loads an LDAP monitor
// (PrepareHostTests), so that its tests seldom wait for it.

#include <stdexcept>

#include "korvane/common/paths.h"
#include "korvane/common/settings_keys.h"
#include "korvane/common/texts.h"
#include "korvane/config/monitors.h"
#include "korvane/engine/check_kinds.h"
#include "korvane/engine/engine_state.h"
#include "korvane/engine/host_test_gate.h"
#include "korvane/engine/host_probes.h"
#include "korvane/platform/event_loop.h"
#include "korvane/platform/ini_file.h"

namespace korvane {

namespace {

// The monitor's values that its host type's test uses (HostTestJob keeps no
// other): a TCP test reads no login and no DNS query of the monitor.
HostTestSettings SettingsOf(const THostMon& m) {
  HostTestSettings s;
  s.hostType = m.HostType;
  s.host = m.Host;
  s.port = m.Port;
  s.timeOutSeconds = m.TimeOut;
  s.tcpConnection = m.TCPConnection;
  const HostType* type = FindHostType(m.HostType);
  switch (type ? type->values : HostTestValuesUsed::None) {
    case HostTestValuesUsed::None:
      break;
    case HostTestValuesUsed::DnsQuery:
      s.dnsHost = m.DNSHost;
      s.dnsResult = m.DNSResult;
      break;
    case HostTestValuesUsed::Pop3Login:
      s.pop3Username = m.POP3Username;
      s.pop3Password = m.POP3Password;
      break;
    case HostTestValuesUsed::SmtpLogin:
      s.smtpUseAuthentication = m.SMTPUseAuthentication;
      s.smtpUsername = m.SMTPUsername;
      s.smtpPassword = m.SMTPPassword;
      break;
    case HostTestValuesUsed::ImapLogin:
      s.imapUsername = m.IMAPUsername;
      s.imapPassword = m.IMAPPassword;
      break;
  }
  return s;
}

// The proxy settings of "Korvane.ini": those two keys alone, not the whole
// program settings (with their enciphered values). `registry` names the file.
std::shared_ptr<const SocksProxySetting> ReadProxySettings(RegistryStore& registry) {
  auto proxy = std::make_shared<SocksProxySetting>();
  IniFile(GetIniFileName(registry)).Read([&proxy](const IniDocument& doc) {
    proxy->host = ReadSettingText(doc, settings::kSOCKSProxy);
    proxy->port = ReadSettingText(doc, settings::kSOCKSPort);
  });
  return proxy;
}

// The test of the run's monitor, with the proxy its pass read for every host
// monitor (or, loaded without it, the proxy read now).
HostTestJob JobOf(CheckRun& run) {
  const auto& m = static_cast<const THostMon&>(run.Monitor());
  return HostTestJob(SettingsOf(m),
                     m.SocksProxy ? m.SocksProxy : ReadProxySettings(*run.Engine().RegistryForChecks()));
}

bool GaveNoResult(const HostTestResult& result) { return result.stopped || !result.notBegun.empty(); }

// The log line's reason of a test that gave no result.
std::string NoResultText(const std::string& host, const HostTestResult& result) {
  if (result.stopped) return "the engine is stopping: the test of host " + host + " did not finish";
  return "the test of host " + host + " did not begin: " + result.notBegun;
}

bool TestHost(CheckRun& run) {
  const std::string& host = static_cast<const THostMon&>(run.Monitor()).Host;
  const HostTestResult result = RunHostTest(JobOf(run));
  if (GaveNoResult(result)) throw std::runtime_error(NoResultText(host, result));
  if (!result.problem.empty()) LogLineNoThrow(result.problem, host);
  return result.passed;
}

// The test waits on the engine's loop, so the check's thread is free while
// the server takes its time; without an engine it runs where it is.
void StartTestHost(CheckRun& run, std::function<void(StartedTestEnd end)> done) {
  EngineState& engine = run.Engine();
  if (!engine.loop) {
    done(TestHost(run));
    return;
  }
  // `run` lives until `done` is called: the engine's `done` holds it. Its
  // monitor is its own meanwhile, so a test waiting its turn makes its job
  // only when it starts (and holds nothing of the monitor's until then),
  // unless the job needs the program settings read, which is no work for
  // the loop's thread.
  auto ended = [&run, done = std::move(done)](HostTestResult r) {
    const std::string& host = static_cast<const THostMon&>(run.Monitor()).Host;
    if (GaveNoResult(r)) {
      done(StartedTestEnd::CutOff(NoResultText(host, r)));
      return;
    }
    // A problem is rare (a test that cannot be made as set up): its one log
    // line may be written here, on the loop.
    if (!r.problem.empty()) LogLineNoThrow(r.problem, host);
    done(r.passed);
  };
  if (static_cast<const THostMon&>(run.Monitor()).SocksProxy)
    engine.hostTests.Start(*engine.loop, HostTestGate::JobMaker([&run] { return JobOf(run); }), std::move(ended));
  else
    engine.hostTests.Start(*engine.loop, JobOf(run), std::move(ended));
}

CheckDetails HostDetails(const TMonitoring& monitor) {
  const auto& m = static_cast<const THostMon&>(monitor);
  // The log line leaves the port out for a ping, which has none.
  const std::string message = m.HostType == "Ping"
                                  ? GetResString(203) + m.Host + " " + GetResString(220)
                                  : GetResString(203) + m.Host + GetResString(219) + m.Port + " " + GetResString(220);
  return CheckDetails{m.Host, m.Host + " (" + m.Port + ")", message, m.Host};
}

}  // namespace

const CheckKind& HostCheck() {
  static const CheckKind kind{
      .typeWord = "HOST",
      .className = "THostMon",
      .consoleText = "Checking host at ",
      .counting = PassCounting::PerTest,
      .failedStatus = {0, "Offline"},
      .passedStatus = {0, "OK"},
      .databaseCheckType = "3",
      .noticeTray = NoticeTray::AfterAlert,
      .logLineInNotice = true,
      .failureSteps = {Step::CountFailure, Step::CountAlerts, Step::FailedStatus, Step::FailedRow, Step::Notify},
      .successSteps = {Step::PassedStatus, Step::ResetFailures, Step::PassedRow, Step::NotifyBackOk},
      .test = TestHost,
      .details = HostDetails,
      .run = {},
      // The test waits on the loop, not on the check's thread: the check
      // itself is local work, as the web-site check's is.
      .waits = false,
      .startTest = StartTestHost,
      .prepare = [](const TMonitoring& monitor) {
        PrepareHostTests(static_cast<const THostMon&>(monitor).HostType);
      },
  };
  return kind;
}

}  // namespace korvane
