#pragma once
// The SMS gateway's places and its service. The gateway's folder is the
// string value AppPath of the gateway's key (kTextoraKey), read afresh at
// every call; below it "SMS/" holds "SMS.ini" and the request folder "Out/".

#include <string>
#include <string_view>

namespace korvane {

class ProgramGroup;

// The gateway's service.
inline constexpr std::string_view kSmsServiceName = "svcSMS";

// The gateway's folder, ending in "/". Raises RegistryError when the value
// is missing or is not a string.
std::string GetSmsAppDir();
// GetSmsAppDir() + "SMS/"
std::string GetSmsDir();
// GetSmsDir() + "Out/"
std::string GetSmsOutDir();
// GetSmsDir() + "SMS.ini"
std::string GetSmsIniFileName();

// Starts the gateway's service, and waits for it, when it is stopped; any
// other state (a service that is not installed included) leaves it alone.
// With `group` the start is its owner's (StartServiceAndWait). Never raises.
void EnsureSmsServiceRunning(ProgramGroup* group = nullptr);

}  // namespace korvane
