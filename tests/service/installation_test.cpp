// The whole suite: `cmake --install` into a temporary folder, the host
// installed as "KvMon" under the built-in supervisor, started and stopped.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "child.h"
#include "korvane/common/cipher.h"
#include "korvane/common/paths.h"
#include "korvane/delivery/simulated_modem.h"
#include "korvane/platform/event_log.h"
#include "korvane/platform/ini_file.h"
#include "korvane/platform/process.h"
#include "korvane/platform/service_backend.h"
#include "korvane/platform/process_table.h"
#include "test_support.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Takes the parent pid from /proc/<pid>/stat. The search starts after the last ')' because the
// command name in parentheses may itself hold spaces or parentheses. After it come the state and
// then the parent pid. Returns 0 when the file cannot be read or holds no ')', e.g. once the
// process has gone.
pid_t ParentOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  // close + 2 skips the ')' and the single space after it, so the stream begins at the state
  // field.
  std::istringstream fields(line.substr(close + 2));
  std::string state;
  pid_t parent = 0;
  fields >> state >> parent;
  return parent;
}

// Finds a process named KorvaneEngine whose parent is the given host, so that an engine of some
// other host is not taken for this one. The first match in listing order is returned.
std::optional<pid_t> EngineOf(pid_t host) {
  for (const auto& p : ProcProcessTable().List().processes)
    if (p.name == "KorvaneEngine" && ParentOf(p.pid) == host) return p.pid;
  return std::nullopt;
}

// Installs into a folder whose name holds a space, checks the installed layout, then registers,
// starts and stops the host as "KvMon" under the built-in supervisor and finally removes it again.
TEST(Installation, CmakeInstallGivesAWorkingMonitoringService) {
  test::TempDir dir;
  const std::string prefix = dir.File("Korvane Inst");
  std::string output;
  // cmake installs the build tree into the temporary prefix, so the test runs the installed layout
  // and not the programs in the build folder.
  const auto installed = test::RunToEnd({KORVANE_CMAKE, "--install", KORVANE_BINARY_DIR, "--prefix", prefix}, {}, &output);
  ASSERT_EQ(installed.exitCode, 0) << output;
  for (const char* file : {"bin/KorvaneHost", "bin/KorvaneSentry", "bin/KorvaneLogon", "bin/KorvaneDigest",
                           "Localization/Language_en.txt", "Localization/Language_de.txt", "Log/log_template.db",
                           "Log/log.db"})
    EXPECT_TRUE(fs::is_regular_file(prefix + "/" + file)) << file;
  for (const char* folder : {"Log", "Temp", "ev", "Addressbook", "Localization", "bin"})
    EXPECT_TRUE(fs::is_directory(prefix + "/" + folder)) << folder;
  EXPECT_TRUE(fs::is_regular_file(prefix + "/bin/KorvaneEngine"));

  // The installation's own registry store; the supervisor's programs get it
  // through the environment.
  const std::string registryFile = dir.File("registry.ini");
  // A file-backed registry holds the values the installed programs read. CreateKey comes first so
  // the later writes have a key to land in.
  auto registry = std::make_shared<FileRegistry>(registryFile);
  registry->CreateKey(RegRoot::LocalMachine, kKorvaneKey);
  auto set = [&](const char* name, const std::string& value) {
    registry->WriteValue(RegRoot::LocalMachine, kKorvaneKey, name, RegValue::String(value));
  };
  set("AppPath", prefix + "/");
  set("ServiceManager", "builtin");
  test::WriteFileBytes(prefix + "/Monitors.ini", "");
  set("MonFile", prefix + "/Monitors.ini");
  // ScopedRegistry serves this store to the test's own calls. The environment variable set next
  // points every child process, the host, the engine and the supervisor's programs, at the same
  // file.
  ScopedRegistry scope(registry);
  ::setenv("KORVANE_REGISTRY", registryFile.c_str(), 1);

  // The host accepts its command words without a leading dash here, and as "-UNINSTALL -SILENT"
  // further down.
  ASSERT_EQ(test::RunToEnd({prefix + "/bin/KorvaneHost", "INSTALL", "SILENT"}, {}, &output).exitCode, 0) << output;
  auto services = CurrentServiceBackend();
  // With ServiceManager=builtin the current backend must be the built-in supervisor. The cast
  // gives access to its pid and definition queries, and the assert guards the dereferences below.
  auto* builtin = dynamic_cast<BuiltinServiceBackend*>(services.get());
  ASSERT_NE(builtin, nullptr);
  // The supervisor keeps its service definitions under <prefix>/services.
  EXPECT_EQ(builtin->Folder(), prefix + "/services");

  // An old counter, Count=3, is seeded so the test can see the host clear Temp.ini when the
  // service starts.
  test::WriteFileBytes(prefix + "/Temp.ini", "[0]\r\nCount=3\r\n");
  const auto start = services->Start("KvMon");
  ASSERT_TRUE(start.accepted) << start.error;
  // RunningPid has a value only while the supervisor runs the service. The assert is needed before
  // *host is used.
  const auto host = builtin->RunningPid("KvMon");
  ASSERT_TRUE(host);
  std::optional<pid_t> engine;
  // The assignment inside the lambda keeps the engine's pid so the test can later check that it
  // ended.
  ASSERT_TRUE(test::WaitFor([&] { return (engine = EngineOf(*host)).has_value(); })) << "the engine runs";
  // The host deleted the old counters; the engine starts them anew at 0.
  EXPECT_EQ(test::ReadFileBytes(prefix + "/Temp.ini").find("Count=3"), std::string::npos);
  EXPECT_EQ(services->QueryStatus("KvMon")->state, kServiceRunning);

  // The stop is reported as accepted and the status as stopped at once. The processes are polled
  // for afterwards because they may take a moment to exit.
  const auto stop = services->Stop("KvMon");
  EXPECT_TRUE(stop.accepted) << stop.error;
  EXPECT_EQ(services->QueryStatus("KvMon")->state, kServiceStopped);
  EXPECT_TRUE(test::WaitFor([&] { return !ProcessAlive(*engine) && !ProcessAlive(*host); })) << "no process left";

  EXPECT_EQ(test::RunToEnd({prefix + "/bin/KorvaneHost", "-UNINSTALL", "-SILENT"}, {}, &output).exitCode, 0) << output;
  // After uninstalling, no definition for KvMon is left in the supervisor's folder.
  EXPECT_FALSE(builtin->ReadDefinition("KvMon"));
  ::unsetenv("KORVANE_REGISTRY");
}

// The whole road of a failure on an installation: the monitoring service runs
// the real engine, whose alert starts the SMS gateway service and reaches the
// simulated modem through the sender, whose event-log action becomes a record
// through HalvikJournal; the watchdog restarts the service over its limit;
// UNINSTALL removes both services and leaves no process behind.
TEST(Installation, AFailureTravelsFromTheInstalledEngineToTheModemAndTheEventLog) {
  test::TempDir dir;
  const std::string prefix = dir.File("inst");
  std::string output;
  ASSERT_EQ(test::RunToEnd({KORVANE_CMAKE, "--install", KORVANE_BINARY_DIR, "--prefix", prefix}, {}, &output).exitCode,
            0)
      << output;
  // These files are needed on the path from the alert to the modem and to the event log: the
  // gateway daemon, the journal, the panel and the WMI library.
  for (const char* file : {"bin/TextoraDaemon", "bin/HalvikJournal", "SMS/TextoraPanel", "bin/libKorvaneWmi.so"})
    EXPECT_TRUE(fs::is_regular_file(prefix + "/" + file)) << file;

  sim::SimulatedModem modem;
  // The simulated modem offers a device path. SMS.ini points the gateway's serial port at it at
  // 9600 baud.
  ASSERT_TRUE(modem.Start()) << modem.Error();
  test::WriteFileBytes(prefix + "/SMS/SMS.ini", "[SMS]\r\nPort=" + modem.SlavePath() + "\r\nBaudRate=9600\r\n");

  const std::string registryFile = dir.File("registry.ini");
  auto registry = std::make_shared<FileRegistry>(registryFile);
  // Each call creates its key first because values go to two keys here, kKorvaneKey and
  // kTextoraKey.
  auto set = [&](std::string_view key, const char* name, const std::string& value) {
    registry->CreateKey(RegRoot::LocalMachine, key);
    registry->WriteValue(RegRoot::LocalMachine, key, name, RegValue::String(value));
  };
  set(kKorvaneKey, "AppPath", prefix);
  set(kKorvaneKey, "MonFile", prefix + "/Monitors.ini");
  set(kKorvaneKey, "Language", "english");
  set(kKorvaneKey, "ServiceManager", "builtin");
  set(kKorvaneKey, "EventLog", "builtin");
  set(kKorvaneKey, "PassPeriod", "200");
  set(kTextoraKey, "AppPath", prefix);
  ScopedRegistry scope(registry);
  ::setenv("KORVANE_REGISTRY", registryFile.c_str(), 1);

  // One file monitor that fails while its file holds "ERROR": one alert by
  // SMS and one event-log action per failure.
  const std::string watched = dir.File("app.log");
  test::WriteFileBytes(watched, "ERROR: disk full\n");
  // The mark separates the name:value fields of the action. The whole action text is stored
  // encrypted as the ACTION1 value, and the assert shows that encryption produced something.
  const std::string mark = "\xC2\xA4";  // the field mark, as UTF-8
  const std::string action = EncryptText("EVENTLOG:disk full" + mark + "Log:0" + mark + "Type:2" + mark + "ID:17" + mark +
                                         "Category:2" + mark + "Host:" + mark + "Username:" + mark + "Password:");
  ASSERT_FALSE(action.empty());
  // Section 0 defines a file monitor on the watched file, with SMS to one recipient and ACTION1 as
  // its action. The schedule section lets it run from 00:00 to 23:59.
  test::WriteFileBytes(prefix + "/Monitors.ini",
                       "[0]\r\nMonitoryType=FILE\r\nFilename=" + watched +
                           "\r\nCheckInterval=1 minute(s)\r\nScheduleMonitoring=1\r\nNotifyContainsString=1\r\n"
                           "AlertString=ERROR\r\nCaseSensitive=1\r\nAlertType=1\r\nActionType=1\r\n"
                           "SMSRecipients=+4917012345\r\nACTION1=" +
                           action + "\r\n[0Schedule]\r\n0=7, 00:00 - 23:59\r\n");
  // Opens Monitors.ini anew on each call, so it reads the Status the engine last wrote into
  // section 0.
  const auto status = [&] { return IniFile(prefix + "/Monitors.ini").ReadString("0", "Status", ""); };

  ASSERT_EQ(test::RunToEnd({prefix + "/bin/KorvaneHost", "/INSTALL", "SILENT"}, {}, &output).exitCode, 0) << output;
  // svcSMS is expected to stay stopped after installing. Its later running state therefore proves
  // that the alert started it.
  ASSERT_EQ(test::RunToEnd({prefix + "/bin/TextoraDaemon", "install", "silent"}, {}, &output).exitCode, 0) << output;
  auto services = CurrentServiceBackend();
  auto* builtin = dynamic_cast<BuiltinServiceBackend*>(services.get());
  ASSERT_NE(builtin, nullptr);
  EXPECT_EQ(services->QueryStatus("svcSMS")->state, kServiceStopped);

  const auto start = services->Start("KvMon");
  ASSERT_TRUE(start.accepted) << start.error;
  const auto host = builtin->RunningPid("KvMon");
  ASSERT_TRUE(host);
  std::optional<pid_t> engine;
  ASSERT_TRUE(test::WaitFor([&] { return (engine = EngineOf(*host)).has_value(); })) << "the engine runs";
  // The wait allows up to 60 s, the monitor's one-minute check interval.
  ASSERT_TRUE(test::WaitFor([&] { return status() == "Failed"; }, 60s)) << "status: " << status();

  // The alert started the stopped gateway service, which handed the request
  // to the sender, which sent it to the modem and deleted it.
  const std::string smsLog = prefix + "/SMS/sms.log";
  ASSERT_TRUE(test::WaitFor(
      [&] { return test::ReadFileBytes(smsLog).find("SendSMSSuccess event triggered") != std::string::npos; }, 60s))
      << test::ReadFileBytes(smsLog);
  EXPECT_TRUE(builtin->RunningPid("svcSMS")) << "started by the engine's alerter";
  // The Out folder empties once the sender has handled the request. OutError must stay empty,
  // meaning nothing failed there.
  EXPECT_TRUE(test::WaitFor([&] { return test::ListDir(prefix + "/SMS/Out").empty(); }));
  EXPECT_TRUE(test::ListDir(prefix + "/SMS/OutError").empty());
  std::string pdu;
  // A command ending in Ctrl-Z (0x1A) submits a message text to the modem. The last such command
  // wins and is kept as the PDU.
  for (const auto& c : modem.Commands())
    if (!c.empty() && c.back() == '\x1A') pdu = c;
  EXPECT_NE(pdu.find("0C810094711032540000"), std::string::npos) << "the number, \"+\" as \"00\": " << pdu;
  // The text "Resource string" would appear in the gateway's log in place of a localized text.
  EXPECT_EQ(test::ReadFileBytes(smsLog).find("Resource string"), std::string::npos) << "the catalogues were found";

  // The event-log action's request, written by HalvikJournal into the store.
  ASSERT_TRUE(test::WaitFor([&] { return !test::ListDir(prefix + "/ev").empty(); }));
  // The store is opened on the same database file the journal writes to.
  BuiltinEventLog store(prefix + "/Log/eventlog.db");
  {
    // The journal runs only within this block. It is stopped with SIGTERM and must exit with code
    // 0.
    test::Child journal({prefix + "/bin/HalvikJournal"});
    ASSERT_TRUE(journal.Started());
    std::vector<EventRecord> records;
    ASSERT_TRUE(test::WaitFor([&] {
      // An empty position reads the Application log from its start, at most 100 records, until at
      // least one record arrives.
      records = store.ReadAfter("Application", "", 100).records;
      return !records.empty();
    })) << journal.Output();
    EXPECT_EQ(records[0].message, "disk full");
    EXPECT_EQ(records[0].eventId, 17u);
    EXPECT_EQ(records[0].type, EventRecordType::Error);
    journal.Signal(SIGTERM);
    const auto end = journal.Wait(20s);
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->exited && end->exitCode == 0) << journal.Output();
    // The journal removes each request file it has turned into a record.
    EXPECT_TRUE(test::ListDir(prefix + "/ev").empty());
  }

  // The check passes again before the watchdog restarts the service, so the
  // new engine sends nothing more.
  test::WriteFileBytes(watched, "all well\n");
  // The status must be back to OK before the watchdog runs, so the restarted engine finds no
  // failure to alert on.
  ASSERT_TRUE(test::WaitFor([&] { return status() == "OK"; }, 60s)) << "status: " << status();
  set(kKorvaneKey, "HandleMax", "0");
  set(kKorvaneKey, "MemoryMax", "2000000000");
  {
    test::Child sentry({prefix + "/bin/KorvaneSentry"});
    ASSERT_TRUE(sentry.Started());
    std::optional<pid_t> newHost;
    const bool restarted = test::WaitFor(
        [&] {
          newHost = builtin->RunningPid("KvMon");
          // A restart is seen as a running KvMon with a new host pid that already has its own
          // engine.
          return newHost && *newHost != *host && EngineOf(*newHost);
        },
        60s);
    // No second restart: the limit is lifted before the next cycle.
    set(kKorvaneKey, "HandleMax", "2000000000");
    ASSERT_TRUE(restarted) << sentry.Output();
    // The old engine ended with the restart of its host.
    EXPECT_FALSE(ProcessAlive(*engine)) << "the old engine ended";
    // The new engine's pid replaces the old one for the check that no process is left at the end.
    engine = EngineOf(*newHost);
    sentry.Signal(SIGTERM);
    ASSERT_TRUE(sentry.Wait(20s));
    // rfind(..., 0) == 0 tests that the sentry's output begins with its startup and first-cycle
    // banner.
    EXPECT_EQ(sentry.Output().rfind("Starting worker thread...\nworker thread started...\n\nProcessing worker thread...\n", 0),
              0u)
        << sentry.Output();
  }

  // The gateway, the current host and its engine are all recorded before uninstalling, to confirm
  // afterwards that none of them survives.
  const auto gateway = builtin->RunningPid("svcSMS");
  const auto currentHost = builtin->RunningPid("KvMon");
  ASSERT_TRUE(gateway && currentHost && engine);
  // Without SILENT the host prints its confirmation, which the next line looks for in the output.
  EXPECT_EQ(test::RunToEnd({prefix + "/bin/KorvaneHost", "UNINSTALL"}, {}, &output).exitCode, 0) << output;
  EXPECT_NE(output.find("Service uninstalled successfully"), std::string::npos) << output;
  EXPECT_EQ(test::RunToEnd({prefix + "/bin/TextoraDaemon", "-Uninstall", "/SILENT"}, {}, &output).exitCode, 0) << output;
  EXPECT_FALSE(builtin->ReadDefinition("KvMon"));
  EXPECT_FALSE(builtin->ReadDefinition("svcSMS"));
  // Uninstalling both services must also end all three processes.
  EXPECT_TRUE(test::WaitFor(
      [&] { return !ProcessAlive(*engine) && !ProcessAlive(*currentHost) && !ProcessAlive(*gateway); }))
      << "no process left";
  ::unsetenv("KORVANE_REGISTRY");
}

}  // namespace
}  // namespace korvane
