// What one TCP host check costs: heap blocks, heap bytes and processor time
// per check, counted over whole passes of an engine (grouped status writes,
// as KorvaneEngine runs) and, alone, per host test started on a loop; and
// how long LDAP tests on a healthy server take behind --silent LDAP tests on
// a server that never answers, with the threads of the process meanwhile.
//
//     build/bench/korvane_host_check_bench [--monitors 1000] [--passes 5] [--silent 16]
//
// The monitors are host type "Other" over TCP on 127.0.0.1: fifteen of each
// sixteen on a port that accepts, one on a closed port (as the engine
// benchmark's host mode has them). Every block the process takes from the
// heap counts, on any thread (malloc is replaced below), so the figures
// include the loop's and the pools' share. Not run by CI.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "korvane/common/texts.h"
#include "korvane/engine/engine.h"
#include "korvane/engine/host_probes.h"
#include "korvane/platform/event_loop.h"
#include "korvane/platform/ini_file.h"
#include "servers/ldap_server.h"
#include "bench_support.h"
#include "test_support.h"

namespace korvane::bench {
namespace {

// A port on 127.0.0.1 that takes every connection and closes it.
class Acceptor {
 public:
  Acceptor() {
    std::uint16_t port = 0;
    fd_ = test::ListenLoopback(4096, port);
    port_ = port;
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;  // the socket was shut down
        ::close(c);
      }
    });
  }
  ~Acceptor() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A port nothing listens on.
int ClosedPort() {
  std::uint16_t port = 0;
  ::close(test::BindLoopback(SOCK_STREAM, port));
  return port;
}

void Print(const char* what, const Figures& before, const Figures& after, long long checks) {
  const double n = static_cast<double>(checks);
  std::printf("%-34s %8.1f blocks  %9.0f bytes  %7.1f us processor   per check (%lld checks)\n", what,
              static_cast<double>(after.blocks - before.blocks) / n,
              static_cast<double>(after.bytes - before.bytes) / n,
              (after.cpuSeconds - before.cpuSeconds) * 1e6 / n, checks);
}

// Whole passes of an engine over `monitors` TCP host monitors.
void EnginePasses(int monitors, int passes, int openPort, int closedPort) {
  test::Installation install;
  std::filesystem::create_directories(install.File("Log"));
  const std::string monitorFile = install.File("monitors.ini");
  install.SetValue("MonFile", monitorFile);
  test::WriteFileBytes(install.File("Korvane.ini"), "[General]\r\nUseLog=1\r\nLogFileSize=1000\r\n");
  LoadLanguageLibrary(std::string(KORVANE_LOCALIZATION_DIR) + "/Language_en.txt");
  std::string sections;
  for (int i = 0; i < monitors; ++i) {
    const std::string n = std::to_string(i);
    const int port = i % 16 == 15 ? closedPort : openPort;
    sections += "[" + n + "]\r\nMonitoryType=HOST\r\nCheckInterval=1 minute(s)\r\nScheduleMonitoring=1\r\n" +
                "HostType=Other\r\nTCPConnection=1\r\nHost=127.0.0.1\r\nPort=" + std::to_string(port) +
                "\r\nTimeOut=5\r\n[" + n + "Schedule]\r\n0=7, 00:00 - 23:59\r\n";
  }
  test::WriteFileBytes(monitorFile, sections);
  IniFile::ClearCache();

  const auto settled = SettledEngine();
  Engine& engine = *settled;
  const Figures before = Now();
  RunPasses(engine, passes);
  const Figures after = Now();
  engine.FlushStatusFiles();
  Print("engine pass, TCP host check:", before, after, static_cast<long long>(monitors) * passes);
  UnloadLanguageLibrary();
}

// Host tests alone, started on one loop in batches of at most 200 (each
// holds a descriptor while it runs).
void ProbesAlone(int tests, int openPort) {
  EventLoop loop;
  HostTestSettings settings;
  settings.hostType = "Other";
  settings.host = "127.0.0.1";
  settings.port = std::to_string(openPort);
  std::mutex mutex;
  std::condition_variable ended;
  int done = 0;
  const auto run = [&](int count) {
    {
      std::lock_guard lock(mutex);
      done = 0;
    }
    for (int i = 0; i < count; ++i)
      StartHostTest(loop, settings, [&](HostTestResult) {
        std::lock_guard lock(mutex);
        if (++done == count) ended.notify_all();
      });
    std::unique_lock lock(mutex);
    ended.wait(lock, [&] { return done == count; });
  };
  const int batch = std::min(tests, 200);
  run(batch);  // the loop's tables grow first
  const Figures before = Now();
  for (int left = tests; left > 0; left -= batch) run(std::min(left, batch));
  const Figures after = Now();
  Print("host test alone (StartHostTest):", before, after, tests);
}

// Two LDAP tests on a healthy server (TimeOut 5) started after `silent` on
// a listener that never accepts (TimeOut 20): when both healthy ones have
// ended, how many passed, and the threads of the process meanwhile beyond
// those before.
void LdapBehindSilent(int silent) {
  std::uint16_t quietPort = 0;
  const int quiet = test::ListenLoopback(4096, quietPort);
  test::LdapServer healthy;
  EventLoop loop;
  const int threadsBefore = test::ThreadsOfThisProcess();
  std::mutex mutex;
  std::condition_variable ended;
  int done = 0, healthyDone = 0, healthyPassed = 0;
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration healthyTook{};
  const auto run = [&](int port, int timeOut, bool isHealthy) {
    HostTestSettings s;
    s.hostType = "LDAP";
    s.host = "127.0.0.1";
    s.port = std::to_string(port);
    s.timeOutSeconds = timeOut;
    StartHostTest(loop, s, [&, isHealthy](HostTestResult r) {
      std::lock_guard lock(mutex);
      ++done;
      if (isHealthy) {
        healthyPassed += r.passed;
        if (++healthyDone == 2) healthyTook = std::chrono::steady_clock::now() - start;
      }
      ended.notify_all();
    });
  };
  for (int i = 0; i < silent; ++i) run(quietPort, 20, false);
  run(healthy.Port(), 5, true);
  run(healthy.Port(), 5, true);
  int mostThreads = 0;
  {
    std::unique_lock lock(mutex);
    while (!ended.wait_for(lock, std::chrono::milliseconds(50), [&] { return healthyDone == 2; }))
      mostThreads = std::max(mostThreads, test::ThreadsOfThisProcess() - threadsBefore);
  }
  mostThreads = std::max(mostThreads, test::ThreadsOfThisProcess() - threadsBefore);
  loop.EndWaits();
  {
    std::unique_lock lock(mutex);
    ended.wait(lock, [&] { return done == silent + 2; });
  }
  ::close(quiet);
  std::printf("LDAP behind %d silent: 2 healthy ended after %.2f s, %d passed; at most %d threads more\n", silent,
              std::chrono::duration<double>(healthyTook).count(), healthyPassed, mostThreads);
}

}  // namespace
}  // namespace korvane::bench

int main(int argc, char** argv) {
  int monitors = 1000, passes = 5, silent = 16;
  korvane::bench::ReadCounts(argc, argv, {{"--monitors", &monitors}, {"--passes", &passes}, {"--silent", &silent}});
  if (monitors < 1 || passes < 1) {
    std::fprintf(stderr, "usage: korvane_host_check_bench [--monitors N] [--passes P] [--silent S]\n");
    return 2;
  }
  try {
    korvane::bench::Acceptor open;
    const int closed = korvane::bench::ClosedPort();
    korvane::bench::ProbesAlone(monitors, open.Port());
    korvane::bench::EnginePasses(monitors, passes, open.Port(), closed);
    korvane::bench::LdapBehindSilent(silent);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "korvane_host_check_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
