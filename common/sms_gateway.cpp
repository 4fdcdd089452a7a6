/*
 * Builds the SMS gateway's folder and file names from the AppPath value under kTextoraKey, each
 * name extending the previous one, and starts the SMS service when it is reported stopped.
 */
#include "korvane/common/sms_gateway.h"

#include "korvane/common/paths.h"
#include "korvane/common/service_control.h"
#include "korvane/platform/service_backend.h"

namespace korvane {

// Strict read: a missing key or value throws RegistryError instead of giving "/".
std::string GetSmsAppDir() { return IncludeTrailingSlash(ReadMachineRegistryStringStrict(kTextoraKey, "AppPath")); }

std::string GetSmsDir() { return GetSmsAppDir() + "SMS/"; }

std::string GetSmsOutDir() { return GetSmsDir() + "Out/"; }

std::string GetSmsIniFileName() { return GetSmsDir() + "SMS.ini"; }

void EnsureSmsServiceRunning(ProgramGroup* group) {
  try {
    const std::string computer = LocalComputerName();
    // Starts the service only on an exact stopped report, not on an unknown state. All errors,
    // including those from LocalComputerName, are swallowed.
    if (GetServiceStatus(computer, kSmsServiceName) == kServiceStopped)
      (void)StartServiceAndWait(computer, kSmsServiceName, group);
  } catch (...) {
    // The caller goes on whatever happens here.
  }
}

}  // namespace korvane
