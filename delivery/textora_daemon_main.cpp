// TextoraDaemon: the SMS gateway daemon. Runs in the foreground until
// SIGTERM; a service manager starts and stops it.

#include <cstdio>

#include "korvane/delivery/textora_daemon.h"

int main(int argc, char** argv) {
  // Service switches (INSTALL, UNINSTALL, SILENT) are handled before the
  // daemon's run; without a switch the program is the daemon.
  if (argc > 1) {
    std::fprintf(stderr, "TextoraDaemon: unknown switch \"%s\"\n", argv[1]);
    return 2;
  }
  return korvane::RunTextoraDaemon();
}
