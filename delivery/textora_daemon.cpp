#include "korvane/delivery/textora_daemon.h"

#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "korvane/common/sms_gateway.h"
#include "korvane/delivery/running_programs.h"
#include "korvane/delivery/sms_gateway_engine.h"

namespace korvane {

int RunTextoraDaemon() {
  // The ending signals and SIGCHLD are taken here with sigwait; blocked
  // before the polling thread starts, so that it inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::string outDir;
  try {
    outDir = GetSmsOutDir();
  } catch (const std::exception& e) {
    std::fprintf(stderr,
                 "TextoraDaemon: the SMS gateway's folder is not set (value AppPath of "
                 "HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvik\\Textora): %s\n",
                 e.what());
    return 1;
  }

  MachinePrograms processes;
  ProcessSenderLauncher launcher;
  TSMSEngine engine(outDir, processes, launcher);
  engine.Start();
  for (;;) {
    int signal = 0;
    if (sigwait(&signals, &signal) != 0) continue;
    if (signal == SIGCHLD) {
      // The sender runs detached; what ends here is the short-lived first
      // child of a start (the process runner still gets the sender's pid
      // from it when this reaps it first).
      while (::waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      continue;
    }
    break;
  }
  engine.Terminate();
  engine.WaitFor();
  return 0;
}

}  // namespace korvane
