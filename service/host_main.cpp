// KorvaneHost: the monitoring service "KvMon". It runs in the foreground
// under the service manager: at start it deletes the engine's counter file
// and starts the engine as its child; SIGTERM (the service stop) ends that
// child, by SIGTERM and after 1000 ms by SIGKILL. The host watches its
// engine: when the engine cannot be started or ends while the service is not
// stopping, the host ends with a failure, so the service shows as failed
// instead of running without an engine. Only its own child is ever
// signalled.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <string>

#include "korvane/common/paths.h"
#include "korvane/common/service_install.h"

extern char** environ;

namespace korvane {
namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kStopGrace{1000};

int FailStart(const std::string& reason) {
  std::cerr << "Service failed on start: " << reason << std::endl;
  return 1;
}

std::string DescribeEnd(int status) {
  if (WIFEXITED(status)) return "with exit code " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("by signal ") + ::strsignal(WTERMSIG(status));
  return "unexpectedly";
}

// Waits up to Limit for the child to end; True when it was reaped.
bool ReapWithin(pid_t child, std::chrono::milliseconds limit) {
  const auto deadline = SteadyClock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(child, &status, WNOHANG);
    if (r == child || (r < 0 && errno == ECHILD)) return true;
    const auto left = deadline - SteadyClock::now();
    if (left <= SteadyClock::duration::zero()) return false;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    // SIGCHLD wakes the wait early; other signals are left pending.
    sigset_t childOnly;
    sigemptyset(&childOnly);
    sigaddset(&childOnly, SIGCHLD);
    ::sigtimedwait(&childOnly, nullptr, &ts);
  }
}

int RunService() {
  // The service's signals are taken in order by this thread, not by handlers.
  sigset_t waitSet;
  sigemptyset(&waitSet);
  sigaddset(&waitSet, SIGTERM);
  sigaddset(&waitSet, SIGINT);
  sigaddset(&waitSet, SIGCHLD);
  sigset_t previous;
  ::sigprocmask(SIG_BLOCK, &waitSet, &previous);
  ::signal(SIGHUP, SIG_IGN);

  std::string appPath;
  try {
    appPath = ReadMachineRegistryStringStrict(kKorvaneKey, "AppPath");
  } catch (const std::exception& e) {
    return FailStart(e.what());
  }
  if (appPath.empty()) return FailStart("the registry value AppPath is empty");
  appPath = IncludeTrailingSlash(appPath);
  // The counter file starts anew with every start of the service; a file
  // that cannot be deleted does not stop the start.
  ::unlink((appPath + "Temp.ini").c_str());
  const std::string engine = appPath + "bin/KorvaneEngine";

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGCHLD);
  sigaddset(&defaults, SIGHUP);
  posix_spawnattr_setsigmask(&attr, &previous);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  char* argv[] = {const_cast<char*>(engine.c_str()), nullptr};
  pid_t child = -1;
  const int rc = ::posix_spawn(&child, engine.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return FailStart("the engine \"" + engine + "\" cannot be started: " + std::strerror(rc));

  for (;;) {
    siginfo_t info{};
    const int sig = ::sigwaitinfo(&waitSet, &info);
    if (sig < 0) continue;  // EINTR: wait again
    if (sig == SIGCHLD) {
      int status = 0;
      const pid_t r = ::waitpid(child, &status, WNOHANG);
      if (r != child) continue;  // another child's end (none is expected) or a stop/continue
      std::cerr << "KorvaneHost: the engine \"" << engine << "\" ended " << DescribeEnd(status)
                << " while the service was running" << std::endl;
      return 1;
    }
    // The service stops: end the engine, then the host.
    ::kill(child, SIGTERM);
    if (!ReapWithin(child, kStopGrace)) {
      ::kill(child, SIGKILL);
      int status = 0;
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
    }
    return 0;
  }
}

}  // namespace
}  // namespace korvane

int main(int argc, char** argv) {
  using namespace korvane;
  ServiceInstallSpec spec;
  spec.name = "KvMon";
  spec.displayName = "Korvane Monitoring";
  spec.startType = kServiceAutoStart;
  spec.program = GetProgramDir() + "KorvaneHost";
  spec.stopMainProcessOnly = true;
  if (const auto rc = HandleServiceSwitches(argc, argv, spec)) return *rc;
  try {
    return RunService();
  } catch (const std::exception& e) {
    std::cerr << "KorvaneHost: " << e.what() << std::endl;
    return 1;
  }
}
