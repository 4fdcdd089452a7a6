// KorvaneEngine as a process: a real service of the built-in supervisor, a
// short pass period, statuses in the monitor file, and an end on SIGTERM.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include <sqlite3.h>

#include "korvane/common/cipher.h"
#include "korvane/common/database_log.h"
#include "korvane/common/paths.h"
#include "korvane/engine/engine.h"
#include "korvane/platform/process.h"
#include "korvane/platform/ini_file.h"
#include "korvane/platform/service_backend.h"
#include "servers/http_server.h"
#include "servers/silent_dns_server.h"
#include "test_support.h"

extern char** environ;

namespace korvane::test {
namespace {

// Waits (real time, generously) until Condition holds.
template <typename F>
bool Eventually(F condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    IniFile::ClearCache();
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Starts KorvaneEngine on the installation, its console into "console.txt"
// and its standard error into "errors.txt";
// with `openFileLimit` the engine may open no more descriptors than that
// (soft and hard limit, so it cannot raise them); with `resolvConf` it runs
// in a mount namespace of its own where that file is /etc/resolv.conf
// (NameServerNamespaceWorks tells whether this machine allows it).
pid_t SpawnEngine(Installation& install, int openFileLimit = 0, const std::string& resolvConf = "") {
  const std::string registry = install.File("registry.ini");
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).rfind("KORVANE_REGISTRY=", 0) != 0) env.emplace_back(*e);
  env.push_back("KORVANE_REGISTRY=" + registry);
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string program = KORVANE_ENGINE_PROGRAM;
  // The shell sets the limit and becomes the engine (same pid).
  std::string shell = "/bin/sh", dashC = "-c", limited = "ulimit -n " + std::to_string(openFileLimit) + " && exec \"$0\"";
  std::vector<char*> argv{program.data(), nullptr};
  if (openFileLimit > 0) argv = {shell.data(), dashC.data(), limited.data(), program.data(), nullptr};
  std::string unshare = "/usr/bin/unshare", dashM = "-m", file = resolvConf, limit = std::to_string(openFileLimit);
  std::string mounted = "mount --bind \"$1\" /etc/resolv.conf || exit 97; [ \"$2\" = 0 ] || ulimit -n \"$2\" || exit 98; exec \"$0\"";
  if (!resolvConf.empty())
    argv = {unshare.data(), dashM.data(), shell.data(), dashC.data(), mounted.data(), program.data(), file.data(),
            limit.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, install.File("console.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, install.File("errors.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return error == 0 ? pid : -1;
}

// An installation for the engine: log folder, catalogue, database log, a
// pass every 100 ms, and the given monitor sections.
std::string PrepareInstallation(Installation& install, const std::string& sections) {
  std::filesystem::create_directories(install.File("Log"));
  std::filesystem::create_directories(install.File("services"));
  std::filesystem::create_directories(install.File("Localization"));
  std::filesystem::copy_file(std::string(KORVANE_LOCALIZATION_DIR) + "/Language_en.txt",
                             install.File("Localization/Language_en.txt"));
  CreateLogDatabase(install.File("Log/log.db"));
  const std::string monitors = install.File("monitors.ini");
  install.SetValue("MonFile", monitors);
  install.SetValue("ServiceManager", "builtin");
  install.SetValue("ServiceFolder", install.File("services"));
  install.SetValue("PassPeriod", "100");
  WriteFileBytes(install.File("Korvane.ini"),
                 "[General]\r\nUseLog=1\r\nLogFileSize=100000\r\nEnableDBLogging=1\r\nScriptTimeLimit=600\r\n");
  WriteFileBytes(monitors, sections);
  return monitors;
}

// Calls `visit` with the pid and the "/proc/<pid>/stat" line of every
// process, and the positions of the parentheses around its command name.
void ForEachProcess(const std::function<void(pid_t pid, const std::string& stat, std::size_t open,
                                             std::size_t close)>& visit) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pidText = entry.path().filename();
    if (pidText.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadFileBytes(entry.path().string() + "/stat");
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
    visit(std::stoi(pidText), stat, open, close);
  }
}

// The children of `parent` whose command name is `name`.
std::vector<pid_t> ChildrenNamed(pid_t parent, const std::string& name) {
  std::vector<pid_t> found;
  ForEachProcess([&](pid_t pid, const std::string& stat, std::size_t open, std::size_t close) {
    const std::string comm = stat.substr(open + 1, close - open - 1);
    const pid_t ppid = std::atoi(stat.c_str() + stat.find(' ', close + 3) + 1);
    if (ppid == parent && name.rfind(comm, 0) == 0) found.push_back(pid);
  });
  return found;
}

// Whether an engine can be given a resolv.conf of its own (a mount
// namespace: root, and a system that allows one).
bool NameServerNamespaceWorks() {
  static const bool works =
      std::system("unshare -m sh -c 'mount --bind /etc/resolv.conf /etc/resolv.conf' >/dev/null 2>&1") == 0;
  return works;
}

// A name server that never answers, at port 53 of an address of the
// loopback range of its own (a resolv.conf names no port), and the
// resolv.conf in `install` that names it, with the options the lookups of a
// real stalled resolver would have. Empty `server` when port 53 cannot be
// had (not root).
struct SilentNameServer {
  explicit SilentNameServer(Installation& install) {
    for (int attempt = 0; attempt < 20 && !server; ++attempt) {
      const unsigned seed = static_cast<unsigned>(::getpid()) * 7919u + static_cast<unsigned>(attempt) * 104729u +
                            static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
      const std::string address = "127." + std::to_string(20 + seed % 200) + "." + std::to_string(seed / 200 % 250) +
                                  "." + std::to_string(1 + seed / 50000 % 250);
      try {
        server = std::make_unique<SilentDnsServer>(address, 53);
      } catch (const std::runtime_error&) {
      }
    }
    if (!server) return;
    resolvConf = install.File("resolv.conf");
    WriteFileBytes(resolvConf, "nameserver " + server->Address().substr(0, server->Address().find(':')) +
                                   "\noptions timeout:15 attempts:1\n");
  }
  std::unique_ptr<SilentDnsServer> server;
  std::string resolvConf;
};

int StopEngine(pid_t pid) {
  ::kill(pid, SIGTERM);
  int wstatus = 0;
  if (::waitpid(pid, &wstatus, 0) != pid || !WIFEXITED(wstatus)) return -1;
  return WEXITSTATUS(wstatus);
}

// The processes of the machine whose command name begins `name` and whose
// command line holds `needle` (a folder of the test, so a pid the system
// has handed on to another program never counts).
std::vector<pid_t> ProcessesWith(const std::string& name, const std::string& needle) {
  std::vector<pid_t> found;
  ForEachProcess([&](pid_t pid, const std::string& stat, std::size_t open, std::size_t close) {
    if (stat[close + 2] == 'Z' || name.compare(0, close - open - 1, stat, open + 1, close - open - 1) != 0) return;
    if (ReadFileBytes("/proc/" + std::to_string(pid) + "/cmdline").find(needle) != std::string::npos)
      found.push_back(pid);
  });
  return found;
}

// Whether `pid` still runs a program whose command line holds `needle`.
bool StillRuns(pid_t pid, const std::string& needle) {
  return ProcessAlive(pid) && ReadFileBytes("/proc/" + std::to_string(pid) + "/cmdline").find(needle) != std::string::npos;
}

// The time since boot in clock ticks, as /proc/<pid>/stat gives a
// process's start.
std::int64_t TicksSinceBoot() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  const std::int64_t perSecond = ::sysconf(_SC_CLK_TCK);
  return now.tv_sec * perSecond + now.tv_nsec / (1000000000 / perSecond);
}

// The start time (field 22) of a line of /proc/<pid>/stat; -1 for none.
std::int64_t StartTicks(const std::string& stat) {
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i)
    if (i == 22) return std::stoll(field);
  return -1;
}

int CountRows(const std::string& database, const std::string& where) {
  sqlite3* db = nullptr;
  if (sqlite3_open(database.c_str(), &db) != SQLITE_OK) return -1;
  sqlite3_stmt* st = nullptr;
  int rows = -1;
  if (sqlite3_prepare_v2(db, ("SELECT COUNT(*) FROM Log WHERE " + where).c_str(), -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW)
    rows = sqlite3_column_int(st, 0);
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

int Occurrences(const std::string& text, const std::string& part) {
  int count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

std::string ScriptSection(const std::string& scriptFile, const std::string& extra = "") {
  return "[0]\r\nMonitoryType=SCRIPT\r\nScriptFile=" + scriptFile +
         "\r\nCheckInterval=1 minute(s)\r\nScheduleMonitoring=1\r\n" + extra + "[0Schedule]\r\n0=7, 00:00 - 23:59\r\n";
}

TEST(EngineProcess, ChecksARealServiceAndEndsOnSigterm) {
  Installation install;
  std::filesystem::create_directories(install.File("Log"));
  std::filesystem::create_directories(install.File("services"));
  std::filesystem::create_directories(install.File("Localization"));
  std::filesystem::copy_file(std::string(KORVANE_LOCALIZATION_DIR) + "/Language_en.txt",
                             install.File("Localization/Language_en.txt"));
  // Its rows have a database to go to: a row that cannot be saved makes the
  // stop's exit code 1.
  CreateLogDatabase(install.File("Log/log.db"));
  const std::string monitors = install.File("monitors.ini");
  install.SetValue("MonFile", monitors);
  install.SetValue("ServiceManager", "builtin");
  install.SetValue("ServiceFolder", install.File("services"));
  install.SetValue("PassPeriod", "100");
  WriteFileBytes(install.File("Korvane.ini"), "[General]\r\nUseLog=1\r\nLogFileSize=1000\r\n");
  WriteFileBytes(monitors,
                 "[0]\r\nMonitoryType=SERVICE\r\nDisplayName=Engine Test Sleeper\r\nCheckInterval=1 minute(s)\r\n"
                 "ScheduleMonitoring=1\r\n[0Schedule]\r\n0=7, 00:00 - 23:59\r\n");
  BuiltinServiceBackend services({install.File("services"), std::chrono::milliseconds(5000)});
  services.DefineService({"sleeper", "Engine Test Sleeper", "/bin/sleep", {"300"}, kServiceDemandStart, ""});
  ASSERT_TRUE(services.Start("sleeper").accepted);

  const pid_t pid = SpawnEngine(install);
  ASSERT_GT(pid, 0);

  const auto status = [&] { return IniFile(monitors).ReadString("0", "Status", ""); };
  EXPECT_TRUE(Eventually([&] { return status() == "OK"; })) << status();
  services.Stop("sleeper");
  EXPECT_TRUE(Eventually([&] { return status() == "Not running"; }))
      << status();
  EXPECT_TRUE(Eventually([&] { return IniFile(monitors).ReadInteger("0", "Alerts", 0) >= 1; }));

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int wstatus = 0;
  ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
  EXPECT_TRUE(WIFEXITED(wstatus));
  EXPECT_EQ(WEXITSTATUS(wstatus), 0) << ReadFileBytes(install.File("errors.txt"));
  const std::string console = ReadFileBytes(install.File("console.txt"));
  EXPECT_NE(console.find("Checking service at "), std::string::npos) << console;
}

// A stop ends the programs that running checks wait for (an endless
// script), so no helper outlives the engine; the check it cut short reports
// no failure, only why it has no result.
TEST(EngineProcess, StopEndsTheProgramsChecksWaitFor) {
  Installation install;
  WriteFileBytes(install.File("endless.js"), "function CheckFunction() { for (;;) {} }");
  const std::string monitors = PrepareInstallation(install, ScriptSection(install.File("endless.js")));
  const pid_t pid = SpawnEngine(install);
  ASSERT_GT(pid, 0);
  std::vector<pid_t> helpers;
  EXPECT_TRUE(Eventually([&] {
    helpers = ChildrenNamed(pid, "KorvaneScriptHost");
    return !helpers.empty();
  }));
  EXPECT_EQ(StopEngine(pid), 0);
  for (const pid_t helper : helpers)
    EXPECT_TRUE(Eventually([&] { return !ProcessAlive(helper); })) << "script host " << helper << " still runs";
  IniFile::ClearCache();
  EXPECT_EQ(IniFile(monitors).ReadInteger("0", "Alerts", 0), 0);
  EXPECT_EQ(IniFile(monitors).ReadString("0", "Status", ""), "");
  const std::string log = ReadFileBytes(install.File("Log/Kv_LogFile.log"));
  EXPECT_NE(log.find("Check of monitor 0 (SCRIPT) ended: the engine is stopping"), std::string::npos) << log;
}

// A check running when the stop comes (here in the pause before its
// corrective actions) finishes its frame: the alert count and the failure
// rows agree.
TEST(EngineProcess, ACheckRunningAtTheStopFinishesItsFrame) {
  Installation install;
  WriteFileBytes(install.File("failing.js"), "function CheckFunction() { return false; }");
  const std::string monitors = PrepareInstallation(install, ScriptSection(install.File("failing.js")));
  const pid_t pid = SpawnEngine(install);
  ASSERT_GT(pid, 0);
  // The first failure is counted at once; its row follows the pause.
  EXPECT_TRUE(Eventually([&] { return IniFile(monitors).ReadInteger("0", "Alerts", 0) >= 1; }));
  EXPECT_EQ(StopEngine(pid), 0);
  IniFile::ClearCache();
  const int alerts = IniFile(monitors).ReadInteger("0", "Alerts", 0);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(install.File("Log/log.db").c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM Log WHERE CheckStatus='2'", -1, &st, nullptr);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  const int rows = sqlite3_column_int(st, 0);
  sqlite3_finalize(st);
  sqlite3_close(db);
  EXPECT_GE(alerts, 1);
  EXPECT_EQ(rows, alerts);
}

// A storm of failing file checks whose corrective actions start programs
// the engine waits for (two each: the second starts when the first has
// ended), and SIGTERM once the first program runs, while the other checks
// are in their pause or their first program. The stop starts no program,
// ends every one it waits for with what it forked, and every counted alert
// keeps its status, database row, log line and a line per action (its
// result, or that it was skipped).
TEST(EngineProcess, AStopInAStormOfFailuresStartsNothingAndLosesNoResult) {
  struct Case {
    const char* why;
    const char* program;
  } cases[] = {
      {"programs that end on SIGTERM",
       "read -r s < /proc/$$/stat\necho \"$s\" > started/$$\nsleep 287\n"},
      {"programs that ignore SIGTERM and fork children that do too",
       "trap '' TERM\nread -r s < /proc/$$/stat\necho \"$s\" > started/$$\n"
       "sleep 287 &\necho \"$s\" > started/$!\nsleep 287 &\necho \"$s\" > started/$!\nwait\n"},
  };
  constexpr int kMonitors = 24;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Installation install;
    std::filesystem::create_directories(install.File("started"));
    std::string sections;
    for (int i = 0; i < kMonitors; ++i) {
      const std::string n = std::to_string(i);
      WriteFileBytes(install.File("f" + n + ".txt"), "more than nothing");
      WriteFileBytes(install.File("prog" + n + ".sh"), c.program);
      const std::string action = "PROCESS:" + install.File("prog" + n + ".sh") + "\xC2\xA4Running:0\xC2\xA4Parameters:\xC2\xA4WaitFor:1";
      sections += "[" + n + "]\r\nMonitoryType=FILE\r\nFilename=" + install.File("f" + n + ".txt") +
                  "\r\nNotificationExtends=1\r\nExtSize=0\r\nExtendValue=Bytes\r\nCheckInterval=1 minute(s)\r\n"
                  "ScheduleMonitoring=1\r\nACTION1=" + EncryptText(action) + "\r\nACTION2=" + EncryptText(action) +
                  "\r\n[" + n + "Schedule]\r\n0=7, 00:00 - 23:59\r\n";
    }
    const std::string monitors = PrepareInstallation(install, sections);
    const pid_t pid = SpawnEngine(install);
    ASSERT_GT(pid, 0);
    // Each program's record: its line of /proc/<pid>/stat, which holds when
    // it was forked (a child's record is its parent's).
    const auto started = [&] {
      std::map<pid_t, std::int64_t> records;
      for (const auto& entry : std::filesystem::directory_iterator(install.File("started")))
        records[std::stoi(entry.path().filename().string())] = StartTicks(ReadFileBytes(entry.path().string()));
      return records;
    };
    ASSERT_TRUE(Eventually([&] { return !started().empty(); }));
    const std::int64_t signalled = TicksSinceBoot();
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(StopEngine(pid), 0);
    const auto took = std::chrono::steady_clock::now() - before;
    // The documented bound is about 5 s; the rest is room for a loaded machine.
    EXPECT_LT(took, std::chrono::seconds(10));

    // Two seconds of room, for a loaded machine that lets the engine see the
    // signal late (without the stop the second programs start four seconds
    // after it at the earliest).
    const auto records = started();
    int startedLate = 0;
    for (const auto& record : records) startedLate += record.second > signalled + 2 * ::sysconf(_SC_CLK_TCK);
    EXPECT_EQ(startedLate, 0) << "of " << records.size() << " programs";
    std::vector<pid_t> left;
    EXPECT_TRUE(Eventually([&] {
      left.clear();
      for (const auto& record : started())
        if (StillRuns(record.first, install.AppPath()) || StillRuns(record.first, "287")) left.push_back(record.first);
      return left.empty();
    })) << left.size() << " programs still run";
    for (const pid_t program : left) ::kill(program, SIGKILL);

    IniFile::ClearCache();
    const std::string log = ReadFileBytes(install.File("Log/Kv_LogFile.log"));
    int alerts = 0;
    for (int i = 0; i < kMonitors; ++i) {
      const std::string n = std::to_string(i);
      const int counted = IniFile(monitors).ReadInteger(n, "Alerts", 0);
      alerts += counted;
      if (counted == 0) continue;
      EXPECT_NE(IniFile(monitors).ReadString(n, "Status", "OK"), "OK") << "monitor " << n;
      EXPECT_EQ(Occurrences(log, "/f" + n + ".txt "), counted) << "failure log lines of monitor " << n;
      EXPECT_EQ(Occurrences(log, "prog" + n + ".sh\""), 2 * counted) << "action lines of monitor " << n;
    }
    EXPECT_GE(alerts, 1);
    EXPECT_EQ(IniFile(install.File("Temp.ini")).ReadInteger("Temp", "Alerts", 0), alerts);
    EXPECT_EQ(CountRows(install.File("Log/log.db"), "CheckStatus='2' AND CheckType='6'"), alerts);
  }
}

// Script checks waiting for their turn when the stop comes never start
// their script: with few descriptors a few script hosts run at once (the
// budget's check programs) and the rest wait at the gate; the stop ends the
// running script hosts and starts no other.
TEST(EngineProcess, AStopUnderALowDescriptorLimitStartsNoQueuedScript) {
  Installation install;
  WriteFileBytes(install.File("endless.js"), "function CheckFunction() { for (;;) {} }");
  std::string sections;
  for (int i = 0; i < 24; ++i) {
    std::string section = ScriptSection(install.File("endless.js"));
    const std::string n = std::to_string(i);
    section.replace(section.find("[0]"), 3, "[" + n + "]");
    section.replace(section.find("[0Schedule]"), 11, "[" + n + "Schedule]");
    sections += section;
  }
  PrepareInstallation(install, sections);
  const pid_t pid = SpawnEngine(install, 150);
  ASSERT_GT(pid, 0);
  const auto hosts = [&] { return ProcessesWith("KorvaneScriptHost", install.File("endless.js")); };
  std::vector<pid_t> running;
  const std::size_t atOnce = CheckBudgetFor(150, std::thread::hardware_concurrency()).checkPrograms;
  ASSERT_TRUE(Eventually([&] { return (running = hosts()).size() >= atOnce; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(hosts().size(), atOnce) << "no more script hosts than the gate lets run";
  ::kill(pid, SIGTERM);
  // Every script host seen from the signal until the engine has ended.
  std::vector<pid_t> later;
  int wstatus = 0;
  pid_t ended = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((ended = ::waitpid(pid, &wstatus, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
    for (const pid_t host : hosts())
      if (std::find(running.begin(), running.end(), host) == running.end() &&
          std::find(later.begin(), later.end(), host) == later.end())
        later.push_back(host);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(ended, pid);
  ASSERT_TRUE(WIFEXITED(wstatus));
  EXPECT_EQ(WEXITSTATUS(wstatus), 0);
  EXPECT_TRUE(later.empty()) << later.size() << " script hosts started after the signal";
  EXPECT_TRUE(Eventually([&] { return hosts().empty(); })) << hosts().size() << " script hosts left running";
  for (const pid_t host : hosts()) ::kill(host, SIGKILL);
}

// A listening socket on a free port of 127.0.0.1, and that port: the system
// takes up to `backlog` connections that nobody answers until accepted.
std::pair<int, int> LoopbackListener(int backlog) {
  std::uint16_t port = 0;
  const int fd = test::ListenLoopback(backlog, port);
  return {fd, port};
}

// Few descriptors and a storm of host tests that wait for silent servers:
// the tests queue for the descriptors they are counted for, so the hosts
// that answer never fail for want of one, and the stop still ends at once.
TEST(EngineProcess, SilentHostsUnderFewDescriptorsBringNoFalseFailure) {
  Installation install;
  // A port whose connections are taken by the system and never answered.
  const auto [silent, silentPort] = LoopbackListener(4096);
  // A port that answers: every connection is taken and closed at once.
  const auto [open, openPort] = LoopbackListener(256);
  std::atomic<bool> serving{true};
  std::thread server([&, fd = open] {
    while (serving) {
      pollfd ready{fd, POLLIN, 0};
      if (::poll(&ready, 1, 50) == 1) {
        const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) ::close(client);
      }
    }
  });
  constexpr int kSilent = 64, kAnswering = 16;
  std::string sections;
  for (int i = 0; i < kSilent + kAnswering; ++i) {
    const std::string n = std::to_string(i);
    const bool answering = i >= kSilent;
    sections += "[" + n + "]\r\nMonitoryType=HOST\r\nHost=127.0.0.1\r\nHostType=" + (answering ? "Other" : "ftp") +
                "\r\nTCPConnection=1\r\nPort=" + std::to_string(answering ? openPort : silentPort) +
                "\r\nTimeOut=2\r\nCheckInterval=1 minute(s)\r\nScheduleMonitoring=1\r\n[" + n +
                "Schedule]\r\n0=7, 00:00 - 23:59\r\n";
  }
  PrepareInstallation(install, sections);
  const pid_t pid = SpawnEngine(install, 128);
  ASSERT_GT(pid, 0);
  // Every silent host has failed once (each waited its whole time-out), so
  // the storm has passed through the descriptors at least once.
  auto statusOf = [&](int i) { return IniFile(install.File("monitors.ini")).ReadString(std::to_string(i), "Status", ""); };
  EXPECT_TRUE(Eventually([&] {
    for (int i = 0; i < kSilent; ++i)
      if (statusOf(i) != "Offline") return false;
    return true;
  })) << ReadFileBytes(install.File("Log/Kv_LogFile.log"));
  EXPECT_EQ(StopEngine(pid), 0) << ReadFileBytes(install.File("errors.txt"));
  serving = false;
  server.join();
  ::close(silent);
  ::close(open);
  IniFile::ClearCache();
  for (int i = kSilent; i < kSilent + kAnswering; ++i) EXPECT_EQ(statusOf(i), "OK") << "monitor " << i;
  EXPECT_EQ(CountRows(install.File("Log/log.db"),
                      "Ressource = '127.0.0.1 (" + std::to_string(openPort) + ")' AND CheckStatus = '2'"),
            0)
      << "an answering host failed";
  EXPECT_GT(CountRows(install.File("Log/log.db"),
                      "Ressource = '127.0.0.1 (" + std::to_string(openPort) + ")' AND CheckStatus = '1'"),
            0);
  const std::string log = ReadFileBytes(install.File("Log/Kv_LogFile.log"));
  EXPECT_EQ(log.find("Too many open files"), std::string::npos) << log;
}

// A check that cannot end within the stop's bound (the digest of a file of
// four terabytes, nearly all of it a hole, which takes far longer than the
// bound to read): the engine does not wait for it, and says so in one line
// and its exit code.
TEST(EngineProcess, ACheckStillRunningAfterTheBoundIsNamedAndTheExitCodeIsOne) {
  Installation install;
  const std::string huge = install.File("huge.bin");
  WriteFileBytes(huge, "");
  std::filesystem::resize_file(huge, std::uintmax_t{1} << 42);
  PrepareInstallation(install, "[0]\r\nMonitoryType=FILE\r\nFilename=" + huge +
                                   "\r\nNotificationFileSize=1\r\nCheckInterval=1 minute(s)\r\nScheduleMonitoring=1\r\n"
                                   "[0Schedule]\r\n0=7, 00:00 - 23:59\r\n");
  const pid_t pid = SpawnEngine(install);
  ASSERT_GT(pid, 0);
  // The check reads the file.
  const auto reading = [&] {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error))
      if (std::filesystem::read_symlink(entry.path(), error) == huge) return true;
    return false;
  };
  EXPECT_TRUE(Eventually(reading)) << "the check never opened the file";
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(StopEngine(pid), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
  const std::string errors = ReadFileBytes(install.File("errors.txt"));
  EXPECT_EQ(Occurrences(errors, "\n"), 1) << errors;
  EXPECT_NE(errors.find("monitor 0 (FILE)"), std::string::npos) << errors;
}

// A web page under way when the stop comes (a server that takes the
// connection and never answers, a minute's time-out) is cut off at once:
// the engine ends with 0, and the monitor gets no status, only the line
// that says why.
TEST(EngineProcess, AWebFetchUnderWayAtTheStopEndsAtOnceWithoutAResult) {
  Installation install;
  // Connections are taken by the system, never answered.
  const auto [server, port] = LoopbackListener(8);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  const std::string monitors = PrepareInstallation(
      install, "[0]\r\nMonitoryType=WEBSITE\r\nURL=" + url +
                   "\r\nTimeOut=60\r\nCheckInterval=1 minute(s)\r\nScheduleMonitoring=1\r\n"
                   "[0Schedule]\r\n0=7, 00:00 - 23:59\r\n");
  const pid_t pid = SpawnEngine(install);
  ASSERT_GT(pid, 0);
  pollfd waiting{server, POLLIN, 0};
  EXPECT_EQ(::poll(&waiting, 1, 60000), 1) << "the check never connected";
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(StopEngine(pid), 0) << ReadFileBytes(install.File("errors.txt"));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
  ::close(server);
  IniFile::ClearCache();
  EXPECT_EQ(IniFile(monitors).ReadString("0", "Status", ""), "");
  EXPECT_EQ(CountRows(install.File("Log/log.db"), "1=1"), 0);
  const std::string log = ReadFileBytes(install.File("Log/Kv_LogFile.log"));
  EXPECT_NE(log.find("Check of monitor 0 (WEBSITE) ended: the engine is stopping"), std::string::npos) << log;
}

// A web site on a name whose name server never answers (a resolv.conf that
// names a silent server, waiting 15 s): its check fails at its own
// time-out, and the page on 127.0.0.1 beside it is fetched pass after pass
// meanwhile, never waiting for the lookup.
TEST(EngineProcess, AWebSiteWhoseNameIsNeverAnsweredStallsNoOtherPage) {
  if (!NameServerNamespaceWorks()) GTEST_SKIP() << "no mount namespace for a resolv.conf of the engine's own";
  Installation install;
  SilentNameServer names(install);
  if (!names.server) GTEST_SKIP() << "port 53 cannot be had";
  HttpServer page;
  const std::string monitors = PrepareInstallation(
      install, "[0]\r\nMonitoryType=WEBSITE\r\nURL=http://silent.korvane.test/\r\nTimeOut=1\r\n"
               "CheckInterval=1 minute(s)\r\nScheduleMonitoring=1\r\n[0Schedule]\r\n0=7, 00:00 - 23:59\r\n"
               "[1]\r\nMonitoryType=WEBSITE\r\nURL=" +
                   page.Url("/") +
                   "\r\nTimeOut=10\r\nCheckInterval=1 minute(s)\r\nScheduleMonitoring=1\r\n[1Schedule]\r\n"
                   "0=7, 00:00 - 23:59\r\n");
  const pid_t pid = SpawnEngine(install, 0, names.resolvConf);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(Eventually([&] { return names.server->Queries() >= 1 && !page.Requests().empty(); }))
      << ReadFileBytes(install.File("errors.txt"));
  // Past the first lookup's time-out: libcurl's own lookup would now hold
  // the fetches of every page until its name server gave up.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  const std::size_t fetched = page.Requests().size();
  const auto more = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  while (page.Requests().size() < fetched + 5 && std::chrono::steady_clock::now() < more)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_GE(page.Requests().size(), fetched + 5) << "the page was not fetched while a name was looked up";
  EXPECT_TRUE(Eventually([&] { return IniFile(monitors).ReadString("0", "Status", "") == "Offline"; }));
  EXPECT_EQ(StopEngine(pid), 0) << ReadFileBytes(install.File("errors.txt"));
  EXPECT_EQ(IniFile(monitors).ReadString("1", "Status", ""), "OK");
}

// SIGTERM 1.5 s into a lookup that is never answered, while FTP tests of a
// silent server queue at the gate for their descriptors: the engine ends at
// once with 0, the web monitor gets no status (only the line that says why),
// and no FTP test reaches the server after the signal.
TEST(EngineProcess, AStopDuringAHangingLookupEndsAtOnceAndStartsNoHostTest) {
  if (!NameServerNamespaceWorks()) GTEST_SKIP() << "no mount namespace for a resolv.conf of the engine's own";
  Installation install;
  SilentNameServer names(install);
  if (!names.server) GTEST_SKIP() << "port 53 cannot be had";
  // An FTP server that takes every connection and never greets.
  const auto [silent, silentPort] = LoopbackListener(4096);
  ASSERT_GE(silent, 0);
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> connected;
  std::vector<int> clients;
  std::atomic<bool> serving{true};
  std::thread server([&] {
    while (serving) {
      pollfd ready{silent, POLLIN, 0};
      if (::poll(&ready, 1, 50) != 1) continue;
      const int client = ::accept4(silent, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::lock_guard lock(mutex);
      connected.push_back(std::chrono::steady_clock::now());
      clients.push_back(client);
    }
  });
  std::string sections =
      "[0]\r\nMonitoryType=WEBSITE\r\nURL=http://silent.korvane.test/\r\nTimeOut=60\r\n"
      "CheckInterval=1 minute(s)\r\nScheduleMonitoring=1\r\n[0Schedule]\r\n0=7, 00:00 - 23:59\r\n";
  constexpr int kFtp = 100;
  for (int i = 1; i <= kFtp; ++i) {
    const std::string n = std::to_string(i);
    sections += "[" + n + "]\r\nMonitoryType=HOST\r\nHost=127.0.0.1\r\nHostType=ftp\r\nTCPConnection=1\r\nPort=" +
                std::to_string(silentPort) +
                "\r\nTimeOut=1\r\nCheckInterval=1 minute(s)\r\nScheduleMonitoring=1\r\n[" + n +
                "Schedule]\r\n0=7, 00:00 - 23:59\r\n";
  }
  const std::string monitors = PrepareInstallation(install, sections);
  const pid_t pid = SpawnEngine(install, 256, names.resolvConf);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(Eventually([&] { return names.server->Queries() >= 1; })) << ReadFileBytes(install.File("errors.txt"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));

  const auto signalled = std::chrono::steady_clock::now();
  EXPECT_EQ(StopEngine(pid), 0) << ReadFileBytes(install.File("errors.txt"));
  const auto stopped = std::chrono::steady_clock::now();
  EXPECT_LT(stopped - signalled, std::chrono::seconds(3)) << "the stop waited for the lookup";
  // Room for a connection still on its way from a test that started late.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  serving = false;
  server.join();
  // A test already under way at the signal may still be connecting in its
  // first moments; one that the gate starts later comes a time-out after.
  int late = 0;
  for (const auto at : connected)
    if (at > signalled + std::chrono::milliseconds(300)) ++late;
  for (const int client : clients) ::close(client);
  ::close(silent);
  EXPECT_GT(connected.size(), 0u) << "no FTP test ran";
  EXPECT_EQ(late, 0) << "FTP tests reached the server after the signal";
  IniFile::ClearCache();
  EXPECT_EQ(IniFile(monitors).ReadString("0", "Status", ""), "");
  const std::string log = ReadFileBytes(install.File("Log/Kv_LogFile.log"));
  EXPECT_NE(log.find("Check of monitor 0 (WEBSITE) ended: the engine is stopping"), std::string::npos) << log;
}

// A file monitor fails and its mail goes to a server given by a name whose
// name server never answers (waiting 15 s); SIGTERM comes 1.5 s into the
// lookup. The stop reaches the lookup: the engine exits with 0 within the
// bound, the mail given up with its line, and the decided status on disk.
TEST(EngineProcess, AStopDuringTheLookupOfAMailServersNameExitsZeroWithTheStatusOnDisk) {
  if (!NameServerNamespaceWorks()) GTEST_SKIP() << "no mount namespace for a resolv.conf of the engine's own";
  Installation install;
  SilentNameServer names(install);
  if (!names.server) GTEST_SKIP() << "port 53 cannot be had";
  WriteFileBytes(install.File("big.txt"), "more than nothing");
  const std::string monitors = PrepareInstallation(
      install, "[0]\r\nMonitoryType=FILE\r\nFilename=" + install.File("big.txt") +
                   "\r\nNotificationExtends=1\r\nExtSize=0\r\nExtendValue=Bytes\r\nEMailRecipients=ops@x\r\n"
                   "CheckInterval=1 minute(s)\r\nScheduleMonitoring=1\r\n[0Schedule]\r\n0=7, 00:00 - 23:59\r\n");
  IniFile(install.File("Korvane.ini")).WriteString("SMTP", "Host", "mail.korvane.test");
  IniFile(install.File("Korvane.ini")).WriteString("SMTP", "Port", "25");
  IniFile(install.File("Korvane.ini")).WriteString("SMTP", "SenderAddress", "korvane@local");
  const pid_t pid = SpawnEngine(install, 0, names.resolvConf);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(Eventually([&] { return names.server->Queries() >= 1; })) << ReadFileBytes(install.File("errors.txt"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));

  const auto signalled = std::chrono::steady_clock::now();
  EXPECT_EQ(StopEngine(pid), 0) << ReadFileBytes(install.File("errors.txt"));
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, kStopCheckBound) << "the stop waited for the lookup";
  IniFile::ClearCache();
  const std::string status = IniFile(monitors).ReadString("0", "Status", "");
  EXPECT_NE(status, "");
  EXPECT_NE(status, "OK");
  EXPECT_EQ(IniFile(monitors).ReadInteger("0", "Alerts", 0), 1);
  const std::string log = ReadFileBytes(install.File("Log/Kv_LogFile.log"));
  EXPECT_NE(log.find("E-mail alert of monitor 0 to ops@x not sent: the engine is stopping (given up while it "
                     "waited for its server)"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace korvane::test
