// TextoraDaemon: the SMS gateway daemon. Runs in the foreground until
// SIGTERM; a service manager starts and stops it. INSTALL and UNINSTALL
// (with SILENT) define or remove the service "svcSMS" for manual start.

#include "korvane/common/paths.h"
#include "korvane/common/service_install.h"
#include "korvane/delivery/textora_daemon.h"

int main(int argc, char** argv) {
  korvane::ServiceInstallSpec spec;
  spec.name = "svcSMS";
  spec.displayName = "Halvik Textora";
  spec.startType = korvane::kServiceDemandStart;
  spec.program = korvane::GetProgramDir() + "TextoraDaemon";
  // The sender it started finishes its message when the gateway stops.
  spec.stopMainProcessOnly = true;
  if (const auto rc = korvane::HandleServiceSwitches(argc, argv, spec)) return *rc;
  return korvane::RunTextoraDaemon();
}
