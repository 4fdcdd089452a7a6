// KorvaneHost: the monitoring service "KvMon". It runs in the foreground
// under the service manager: at start it deletes the engine's counter file
// and starts the engine as its child; SIGTERM (the service stop) ends that
// child, by SIGTERM and after 8000 ms by SIGKILL. The host watches its
// engine: when the engine cannot be started or ends while the service is not
// stopping, the host ends with a failure, so the service shows as failed
// instead of running without an engine. Only its own child is ever
// signalled.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <string>

#include "korvane/common/paths.h"
#include "korvane/common/service_install.h"
#include "korvane/platform/process.h"

namespace korvane {
namespace {

// The engine lets running checks finish their frame and ends the programs
// they wait for (about five seconds at most): a forced end sooner would cut
// a check off between its alert count and its database row.
constexpr std::chrono::milliseconds kStopGrace{8000};

int FailStart(const std::string& reason) {
  std::cerr << "Service failed on start: " << reason << std::endl;
  return 1;
}

std::string DescribeEnd(int status) {
  if (WIFEXITED(status)) return "with exit code " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("by signal ") + ::strsignal(WTERMSIG(status));
  return "unexpectedly";
}

int RunService() {
  // The service's signals are taken in order by this thread, not by handlers.
  sigset_t waitSet;
  sigemptyset(&waitSet);
  sigaddset(&waitSet, SIGTERM);
  sigaddset(&waitSet, SIGINT);
  sigaddset(&waitSet, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &waitSet, nullptr);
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

  // The engine writes to the host's standard error (the service's journal).
  ChildOptions options;
  options.inheritOutput = true;
  ChildProcess child({engine}, options);
  if (!child.Started())
    return FailStart("the engine \"" + engine + "\" cannot be started: " + std::strerror(child.Error()));

  for (;;) {
    siginfo_t info{};
    const int sig = ::sigwaitinfo(&waitSet, &info);
    if (sig < 0) continue;  // EINTR: wait again
    if (sig == SIGCHLD) {
      // Another child's end (none is expected) or a stop/continue: wait on.
      if (!child.WaitFor(std::chrono::milliseconds(0))) continue;
      std::cerr << "KorvaneHost: the engine \"" << engine << "\" ended " << DescribeEnd(*child.ExitStatus())
                << " while the service was running" << std::endl;
      return 1;
    }
    // The service stops: end the engine, then the host.
    child.Signal(SIGTERM);
    if (!child.WaitFor(kStopGrace)) {
      child.Signal(SIGKILL);
      child.WaitFor(std::nullopt);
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
  // The engine checks thousands of monitors at once, each with a descriptor
  // or two; systemd's default soft limit (1,024) would make it queue them.
  spec.openFiles = 65536;
  if (const auto rc = HandleServiceSwitches(argc, argv, spec)) return *rc;
  try {
    return RunService();
  } catch (const std::exception& e) {
    std::cerr << "KorvaneHost: " << e.what() << std::endl;
    return 1;
  }
}
