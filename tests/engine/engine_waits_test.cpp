// One monitor's wait delays only that monitor. Beside many actions that wait
// for their programs, mails that wait for a name server or an SMTP server
// that never answers, scripts that run to their time limit and SQL checks
// whose connect waits on a locked database, another monitor's action and SMS
// request come within their pause + 3 s of its failure, and a quick monitor
// is checked at least once every two pass periods + 1.5 s.
//
// The engine runs on the system's clock here, so the pause before actions
// and the pass period are real; the waits are scaled down from a minute to
// 10-15 s, longer than each test looks, and the engine's stop ends them.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine_fixture.h"
#include "korvane/common/cipher.h"
#include "korvane/common/paths.h"
#include "korvane/engine/actions.h"
#include "korvane/engine/alert_notifier.h"
#include "korvane/engine/check_programs.h"
#include "korvane/engine/host_probes.h"
#include "resolver_files.h"
#include "servers/silent_dns_server.h"
#include "servers/smtp_server.h"

namespace korvane::test {
namespace {

using namespace std::chrono_literals;
using WallTime = std::chrono::system_clock::time_point;

// Another monitor's action and SMS request come within this of its failure.
constexpr std::chrono::milliseconds kNoticeBound = kActionPause + 3s;
// The pass period of the tests that run passes, and the longest a monitor
// may go unchecked beside the waits: two pass periods + 1.5 s.
constexpr std::chrono::milliseconds kPassPeriod = 1s;
constexpr std::chrono::milliseconds kCheckBound = 2 * kPassPeriod + 1500ms;
// How long the quick monitors are watched: the waits last longer.
constexpr std::chrono::milliseconds kWatchedChecks = 6s;

// The scripts' time limit and the data source's busy time: longer than the
// watch, so the waits hold through it.
constexpr int kScriptLimitSeconds = 10;
constexpr std::chrono::milliseconds kBusyTime = 15s;

// The scripted services, each query of a service's state recorded with its
// time: the checks of the SERVICE monitors.
class TimedServices final : public ScriptedServiceBackend {
 public:
  std::optional<ServiceStatus> QueryStatus(std::string_view name) override {
    {
      std::lock_guard lock(timesMutex_);
      asked_[std::string(name)].push_back(std::chrono::system_clock::now());
    }
    return ScriptedServiceBackend::QueryStatus(name);
  }
  std::vector<WallTime> Asked(const std::string& name) const {
    std::lock_guard lock(timesMutex_);
    const auto it = asked_.find(name);
    return it == asked_.end() ? std::vector<WallTime>{} : it->second;
  }

 private:
  mutable std::mutex timesMutex_;
  std::map<std::string, std::vector<WallTime>> asked_;
};

// A SQLite data source of unixODBC (a DSN file of the test's own, named by
// ODBCINI while it lives) whose database this process holds in an exclusive
// transaction until Release: the driver's connect waits out its busy time
// (the DSN's Timeout) on it. The DSN names the driver by its library:
// unixODBC keeps the folder of odbcinst.ini that the process's first ODBC
// use found (ODBCSYSINI, an earlier test's folder, since deleted), and then
// finds a driver by its name on the thread of that first use alone.
class LockedDataSource {
 public:
  LockedDataSource(const Installation& install, const std::string& name, std::chrono::milliseconds busy) {
    KeepOdbcInstallerLoaded();
    const std::string database = install.File("locked.db");
    WriteFileBytes(install.File("odbc.ini"), "[" + name + "]\nDriver=" KORVANE_ODBC_DRIVER_DIR
                                             "/libsqlite3odbc.so\nDatabase=" + database +
                                                 "\nTimeout=" + std::to_string(busy.count()) + "\n");
    ::setenv("ODBCINI", install.File("odbc.ini").c_str(), 1);
    if (sqlite3_open(database.c_str(), &db_) != SQLITE_OK ||
        sqlite3_exec(db_, "CREATE TABLE t(x INTEGER); BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK)
      ADD_FAILURE() << "the database " << database << " cannot be locked: " << sqlite3_errmsg(db_);
  }
  ~LockedDataSource() {
    Release();
    ::unsetenv("ODBCINI");
  }
  LockedDataSource(const LockedDataSource&) = delete;
  LockedDataSource& operator=(const LockedDataSource&) = delete;

  // Ends the transaction: the connects waiting on it go through.
  void Release() {
    if (!db_) return;
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
    db_ = nullptr;
  }

 private:
  sqlite3* db_ = nullptr;
};

// The longest time within [`from`, `to`] without one of `checks`: before the
// first, between two, after the last.
std::chrono::milliseconds LongestUnchecked(std::vector<WallTime> checks, WallTime from, WallTime to) {
  std::sort(checks.begin(), checks.end());
  std::chrono::milliseconds longest{0};
  WallTime last = from;
  for (WallTime check : checks) {
    if (check < from || check > to) continue;
    longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(check - last));
    last = check;
  }
  return std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(to - last));
}

std::string Seconds(std::chrono::milliseconds duration) {
  std::ostringstream text;
  text << duration.count() / 1000.0 << " s";
  return text.str();
}

class EngineWaitsTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    SetGeneral("EnableDBLogging", "1");
    IniFile(install_.File("Korvane.ini")).WriteString("SMTP", "SenderAddress", "korvane@local");
    std::filesystem::create_directories(install_.File("gateway"));
    install_.SetValue(kTextoraKey, "AppPath", install_.File("gateway/"));
    services_->AddService("svcSMS", "SMS gateway", kServiceRunning);
    WriteProgram("mark.sh", "echo ran > '" + Marker() + "'");
  }

  // The engine as KorvaneEngine makes it (real notices, grouped writes), on
  // the installation, with a pass period of kPassPeriod.
  std::unique_ptr<Engine> StartEngine() {
    EngineOptions options;
    options.passPeriod = kPassPeriod;
    options.reportDelay = 0ms;
    options.notifier = MakeEngineNotifier();
    options.groupStatusWrites = true;
    auto engine = std::make_unique<Engine>(options);
    engine->Initialize();
    return engine;
  }
  // The engine's whole stop, as SIGTERM asks for it: it ends the programs
  // and the mails still under way.
  static void StopEngine(std::unique_ptr<Engine>& engine) {
    std::ostringstream errors;
    engine->Shutdown(errors);
    engine.reset();
  }

  // An executable shell script of the installation running `body`.
  std::string WriteProgram(const std::string& name, const std::string& body) {
    const std::string file = install_.File(name);
    WriteFileBytes(file, "#!/bin/sh\n" + body + "\n");
    EXPECT_EQ(::chmod(file.c_str(), 0700), 0);
    return file;
  }
  // A corrective action that runs `program`, waiting for it or not.
  static std::string ProgramAction(const std::string& program, bool waitFor) {
    return "ACTION1=" +
           EncryptText("PROCESS:" + program + "\xC2\xA4Running:0\xC2\xA4Parameters:\xC2\xA4WaitFor:" +
                       (waitFor ? "1" : "0")) +
           "\r\n";
  }
  std::string Marker() const { return install_.File("other-acted"); }

  // A file monitor that fails at every check (its file is missing), with
  // `keys`.
  std::string FailingMonitor(int index, const std::string& keys) {
    return Section(index, "FILE",
                   "Filename=" + install_.File("missing-" + std::to_string(index)) +
                       "\r\nNotifyFileNotExists=1\r\n" + keys);
  }
  // The other failing monitor, last in the file: its action writes Marker,
  // and its alert is an SMS request.
  std::string OtherMonitor(int index) {
    return FailingMonitor(index, ProgramAction(install_.File("mark.sh"), false) + "SMSRecipients=+4917000001\r\n");
  }

  std::vector<std::string> SmsRequests() const {
    const std::string dir = install_.File("gateway/SMS/Out");
    return std::filesystem::exists(dir) ? ListDir(dir) : std::vector<std::string>{};
  }

  // One pass (every monitor fails in it), then, for at most kNoticeBound,
  // when the other monitor's action began and its SMS request came after
  // the pass began (its failure is decided a few milliseconds after that).
  struct OtherMonitorSeen {
    std::optional<std::chrono::milliseconds> action;
    std::optional<std::chrono::milliseconds> sms;
  };
  OtherMonitorSeen PassAndWatchTheOtherMonitor(Engine& engine) {
    OtherMonitorSeen seen;
    const auto start = std::chrono::steady_clock::now();
    engine.RunPass();
    for (auto now = start; now - start <= kNoticeBound && (!seen.action || !seen.sms);
         now = std::chrono::steady_clock::now()) {
      const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(now - start);
      if (!seen.action && FileExists(Marker())) seen.action = after;
      if (!seen.sms && !SmsRequests().empty()) seen.sms = after;
      std::this_thread::sleep_for(10ms);
    }
    return seen;
  }
  void ExpectWithinTheNoticeBound(const OtherMonitorSeen& seen) {
    EXPECT_TRUE(seen.action.has_value())
        << "the other monitor's action did not start within " << Seconds(kNoticeBound) << " of its failure\n"
        << LogText();
    EXPECT_TRUE(seen.sms.has_value()) << "its SMS request did not come within " << Seconds(kNoticeBound);
  }

  // The SCRIPT monitors' checks: a script host in the test's place that
  // writes the time and the script of each run to a file, then runs the
  // real host, or, for a script named "hung...", waits as a script in an
  // endless loop does (without a processor's worth of work) until the time
  // limit ends it.
  void UseTimedScriptHost() {
    previousHost_ = SetScriptHostProgram(
        WriteProgram("timed-script-host", "echo \"$(date +%s%N) $1\" >> '" + install_.File("script-runs") +
                                              "'\ncase \"$1\" in */hung.js) exec sleep 60 ;; esac\nexec '" +
                                              KORVANE_SCRIPT_HOST + "' \"$@\""));
    SetGeneral("ScriptTimeLimit", std::to_string(kScriptLimitSeconds));
    WriteFileBytes(install_.File("hung.js"), "function CheckFunction() { for (;;) {} }");
    WriteFileBytes(install_.File("quick.js"), "function CheckFunction() { return true; }");
  }
  void TearDown() override {
    if (previousHost_) SetScriptHostProgram(*previousHost_);
    EngineFixture::TearDown();
  }
  // When each script was run, by script file.
  std::map<std::string, std::vector<WallTime>> ScriptRuns() const {
    std::map<std::string, std::vector<WallTime>> runs;
    const std::string file = install_.File("script-runs");
    std::istringstream lines(FileExists(file) ? ReadFileBytes(file) : std::string());
    long long nanoseconds = 0;
    std::string script;
    while (lines >> nanoseconds >> script)
      runs[script].push_back(WallTime(std::chrono::duration_cast<WallTime::duration>(
          std::chrono::nanoseconds(nanoseconds))));
    return runs;
  }

  // `waiting` monitors of the load (their sections given by `section`, from
  // 0 on), then the quick ones, each with its own file: 5 SERVICE monitors
  // (services "quick0" ...) and 5 SCRIPT monitors (quick0.js ...). The
  // engine runs passes for kWatchedChecks, and `beforeTheStop` runs at its
  // end; then the longest time each quick monitor went unchecked, by its
  // service's or script's name.
  std::map<std::string, std::chrono::milliseconds> LongestUncheckedBeside(
      int waiting, const std::function<std::string(int)>& section, const std::function<void()>& beforeTheStop) {
    auto services = std::make_shared<TimedServices>();
    ScopedServiceBackend scope(services);
    std::string monitors;
    for (int i = 0; i < waiting; ++i) monitors += section(i);
    for (int q = 0; q < 5; ++q) {
      const std::string n = std::to_string(q);
      services->AddService("quick" + n, "Quick Service " + n, kServiceRunning);
      monitors += Section(waiting + q, "SERVICE", "DisplayName=Quick Service " + n + "\r\n");
      std::filesystem::copy_file(install_.File("quick.js"), install_.File("quick" + n + ".js"));
      monitors += Section(waiting + 5 + q, "SCRIPT", "ScriptFile=" + install_.File("quick" + n + ".js") + "\r\n");
    }
    WriteFileBytes(MonitorFile(), monitors);

    auto engine = StartEngine();
    const WallTime from = std::chrono::system_clock::now();
    std::thread passes([&] { engine->Run(); });
    std::this_thread::sleep_for(kWatchedChecks);
    const WallTime to = std::chrono::system_clock::now();
    beforeTheStop();
    std::ostringstream errors;
    engine->Shutdown(errors);
    passes.join();
    engine.reset();

    std::map<std::string, std::chrono::milliseconds> longest;
    const auto runs = ScriptRuns();
    for (int q = 0; q < 5; ++q) {
      const std::string n = std::to_string(q);
      longest["service quick" + n] = LongestUnchecked(services->Asked("quick" + n), from, to);
      const auto it = runs.find(install_.File("quick" + n + ".js"));
      longest["script quick" + n + ".js"] =
          LongestUnchecked(it == runs.end() ? std::vector<WallTime>{} : it->second, from, to);
    }
    return longest;
  }
  void ExpectEveryQuickMonitorChecked(const std::map<std::string, std::chrono::milliseconds>& longest) {
    std::string late;
    for (const auto& [name, unchecked] : longest)
      if (unchecked > kCheckBound) late += " " + name + " " + Seconds(unchecked) + ";";
    EXPECT_EQ(late, "") << "the quick monitors that went longer than " << Seconds(kCheckBound) << " without a check in "
                        << Seconds(kWatchedChecks);
  }

  std::optional<std::string> previousHost_;
  // Over the fixture's manual clock: the pause and the pass period are real.
  ScopedClock realTime_{SystemClock()};
};

TEST_F(EngineWaitsTest, TwentyActionsWaitingForTheirProgramsHoldUpNoOtherMonitorsAction) {
  const std::string held = install_.File("held");
  const std::string hold = WriteProgram("hold.sh", "echo started >> '" + held + "'\nexec sleep 15");
  std::string monitors;
  for (int i = 0; i < 20; ++i) monitors += FailingMonitor(i, ProgramAction(hold, true));
  WriteFileBytes(MonitorFile(), monitors + OtherMonitor(20));

  auto engine = StartEngine();
  const OtherMonitorSeen seen = PassAndWatchTheOtherMonitor(*engine);
  const bool programsWaited = FileExists(held);
  StopEngine(engine);

  ASSERT_TRUE(programsWaited) << "no action's program began to wait: " << LogText();
  ExpectWithinTheNoticeBound(seen);
}

TEST_F(EngineWaitsTest, ThirtyMailsWaitingForASilentNameServerHoldUpNoOtherMonitorsNotice) {
  SilentDnsServer names;
  IniFile(install_.File("Korvane.ini")).WriteString("SMTP", "Host", "mail.korvane.test");
  IniFile(install_.File("Korvane.ini")).WriteString("SMTP", "Port", "25");
  std::string monitors;
  for (int i = 0; i < 30; ++i) monitors += FailingMonitor(i, "EMailRecipients=ops@x\r\n");
  WriteFileBytes(MonitorFile(), monitors + OtherMonitor(30));

  auto engine = StartEngine();
  TempDir resolver;
  ASSERT_TRUE(
      SetLoopResolverFiles(*engine->State().loop, WriteResolverFiles(resolver.Path(), {"127.0.0.1"}, names.Port())));
  const OtherMonitorSeen seen = PassAndWatchTheOtherMonitor(*engine);
  const int queries = names.Queries();
  StopEngine(engine);

  ASSERT_GE(queries, 1) << "no mail asked for its server's name: " << LogText();
  ExpectWithinTheNoticeBound(seen);
}

TEST_F(EngineWaitsTest, ThirtyMailsToAServerThatNeverGreetsHoldUpNoOtherMonitorsNotice) {
  SmtpScript script;
  script.greetingDelay = 60s;
  SmtpServer smtp(script);
  IniFile(install_.File("Korvane.ini")).WriteString("SMTP", "Host", "127.0.0.1");
  IniFile(install_.File("Korvane.ini")).WriteString("SMTP", "Port", std::to_string(smtp.Port()));
  std::string monitors;
  for (int i = 0; i < 30; ++i) monitors += FailingMonitor(i, "EMailRecipients=ops@x\r\n");
  WriteFileBytes(MonitorFile(), monitors + OtherMonitor(30));

  auto engine = StartEngine();
  const OtherMonitorSeen seen = PassAndWatchTheOtherMonitor(*engine);
  const int connections = smtp.Connections();
  StopEngine(engine);

  ASSERT_GE(connections, 1) << "no mail reached the server: " << LogText();
  ExpectWithinTheNoticeBound(seen);
  // The storm's mails go to their server a few at a time, as mail servers
  // take them; the rest wait their turn.
  EXPECT_EQ(connections, static_cast<int>(kMailsPerServer));
}

TEST_F(EngineWaitsTest, AQuickMonitorKeepsItsPassBesideFortyScriptsRunningToTheirTimeLimit) {
  UseTimedScriptHost();
  const auto longest = LongestUncheckedBeside(
      40, [&](int i) { return Section(i, "SCRIPT", "ScriptFile=" + install_.File("hung.js") + "\r\n"); }, [] {});

  ASSERT_FALSE(ScriptRuns()[install_.File("hung.js")].empty()) << "no script hung: " << LogText();
  ExpectEveryQuickMonitorChecked(longest);
}

TEST_F(EngineWaitsTest, AQuickMonitorKeepsItsPassBesideFortySqlChecksOnALockedDataSource) {
  UseTimedScriptHost();
  LockedDataSource source(install_, "LockedBooks", kBusyTime);
  std::string sqlStatus, log;
  const auto longest = LongestUncheckedBeside(
      40, [](int i) { return Section(i, "SQL", "UserDSN=LockedBooks\r\n"); },
      [&] {
        // While the lock held, no connect was through, nor failed; then
        // they go through.
        IniFile::ClearCache();
        sqlStatus = Read("0", "Status");
        log = LogText();
        source.Release();
      });

  ASSERT_EQ(sqlStatus, "<missing>") << "a connect did not wait on the locked database: " << log;
  ASSERT_EQ(log.find("Cannot connect"), std::string::npos) << "a connect did not wait on the locked database: " << log;
  ExpectEveryQuickMonitorChecked(longest);
}

}  // namespace
}  // namespace korvane::test
