#pragma once
// Installing and removing the suite's own services, and their logon account.
//
// A service program handles its command-line switches in one call:
//
//   if (const auto rc = HandleServiceSwitches(argc, argv, spec)) return *rc;
//
// "INSTALL" defines the service, "UNINSTALL" removes it; each may carry "/"
// or "-" in front and is matched in any case; "SILENT" beside either keeps
// the result message back. The definition goes to the service manager in use
// (CurrentServiceBackend()): a systemd unit "<name>.service" in the unit
// folder, or an entry of the built-in supervisor.
//
// The systemd unit folder is the registry value SystemdUnitFolder of the
// product key, else /etc/systemd/system; systemctl is searched in PATH.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/platform/service_backend.h"

namespace korvane {

struct ServiceInstallSpec {
  std::string name;         // key name, as "KvMon"
  std::string displayName;  // as "Korvane Monitoring"
  int startType = kServiceAutoStart;
  std::string program;  // absolute path of the service program
  std::vector<std::string> arguments;
  // A stop ends the service's main process only; programs it started live on.
  bool stopMainProcessOnly = false;
  // The service's limit of open files; 0: the system's default.
  int openFiles = 0;
};

// Where and how definitions are written; ServiceInstallTargetFromSettings()
// gives the machine's.
struct ServiceInstallTarget {
  enum class Kind { Systemd, Builtin };
  Kind kind = Kind::Systemd;
  std::string unitFolder = "/etc/systemd/system";  // systemd
  std::string systemctl = "systemctl";             // systemd
  std::string builtinFolder;                       // built-in supervisor
};

// Follows the choice of CurrentServiceBackend().
ServiceInstallTarget ServiceInstallTargetFromSettings();

// The outcome of one install, uninstall or account change: empty on
// success, else the reason (the system's error text where there is one).
using ServiceSetupError = std::optional<std::string>;

// Defines the service (replacing a definition of the same name). Nothing is
// left half-written: the unit or entry is written whole or not at all.
ServiceSetupError InstallService(const ServiceInstallSpec& spec, const ServiceInstallTarget& target);
// Stops the service when it runs, then removes its definition (and, for
// systemd, its drop-ins). A service that is not defined is an error.
ServiceSetupError UninstallService(std::string_view name, const ServiceInstallTarget& target);

// Sets the account the service runs under: a systemd drop-in with "User=",
// or the built-in entry's Account. "LocalSystem" (any case) or "" removes
// the account again. The account must be a user of this computer; Account is
// checked before anything is written. No password is taken: none is stored.
ServiceSetupError SetServiceAccount(std::string_view name, std::string_view account,
                                    const ServiceInstallTarget& target);

// The local user that Account names: the name itself, or the part after
// "\" when the part before names this computer ("." included). Empty with
// Problem filled when it is no user of this computer.
std::optional<std::string> LocalUserFromAccount(std::string_view account, std::string* problem);

// The switches of a service program's command line; empty when the command
// line holds neither INSTALL nor UNINSTALL (the program then runs the
// service). Otherwise the switch is carried out with the messages
// "Service installed successfully", "Service uninstalled successfully",
// "Service "<name>" failed to install with error: "<text>"" and
// "Service "<name>" failed to uninstall with error: "<text>"" (successes on
// standard output, failures on standard error; SILENT keeps both back), and
// the exit code is returned: 0 on success, 1 on failure. Never raises.
std::optional<int> HandleServiceSwitches(int argc, const char* const* argv, const ServiceInstallSpec& spec);
std::optional<int> HandleServiceSwitches(const std::vector<std::string>& args, const ServiceInstallSpec& spec,
                                         const ServiceInstallTarget& target);

}  // namespace korvane
