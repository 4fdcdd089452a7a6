#pragma once
// Services of a computer: the primitives that the service routines build on.
//
// One interface, two back ends (and a test double, ScriptedServiceBackend,
// in the test-support library):
//  - SystemdServiceBackend: systemd, through `systemctl` run with an argument
//    vector (never a shell), under the calling thread's program group
//    (ThreadProgramGroup): once that is stopping, no systemctl starts, and
//    what it was to tell reads as unreadable. A service's key name is its
//    unit name without ".service"; its display name is the unit's
//    description.
//  - BuiltinServiceBackend: a small supervisor of our own. Each service is a
//    definition file in one folder; starting spawns its program detached,
//    stopping sends SIGTERM and then SIGKILL. It serves machines without
//    systemd, containers and tests.
//
// CurrentServiceBackend() hands out the back end in use: the one a test set
// with SetServiceBackend, else the one the registry value ServiceManager of
// the product key names ("systemd" or "builtin"); without that value systemd
// when it runs on the machine (/run/systemd/system exists), else the built-in
// supervisor.
//
// Only the local computer can be reached: "", ".", the computer's own name,
// "localhost", "127.0.0.1" and "::1" (a leading "\\" is ignored). Another
// computer's service manager cannot be opened from Linux.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/platform/scoped_override.h"

namespace korvane {

class ProgramGroup;

// Service states, numbered as the service routines number them.
inline constexpr int kServiceStopped = 1;
inline constexpr int kServiceStartPending = 2;
inline constexpr int kServiceStopPending = 3;
inline constexpr int kServiceRunning = 4;
inline constexpr int kServiceContinuePending = 5;
inline constexpr int kServicePausePending = 6;
inline constexpr int kServicePaused = 7;
// A state that cannot be read.
inline constexpr int kServiceStateUnknown = 1000;

// Start types.
inline constexpr int kServiceAutoStart = 2;
inline constexpr int kServiceDemandStart = 3;
inline constexpr int kServiceDisabled = 4;

// One status report of a service.
struct ServiceStatus {
  int state = kServiceStopped;
  // Raised by a service while it makes progress in a pending state.
  std::uint32_t checkPoint = 0;
  // Milliseconds the service expects its next step to take.
  std::uint32_t waitHint = 0;
  bool operator==(const ServiceStatus&) const = default;
};

// The answer to a start request or a stop control.
struct ServiceControlResult {
  bool accepted = false;
  // The status handed back with the answer, when there is one (a refused
  // stop of a stopped service hands back "stopped").
  std::optional<ServiceStatus> status;
  // Why it was refused, for diagnostics.
  std::string error;
};

struct ServiceInfo {
  std::string name;         // key name
  std::string displayName;  // display name
};

struct ServiceListing {
  bool ok = false;  // the services could be listed
  std::vector<ServiceInfo> services;
  // Entries that could not be read (the built-in supervisor's broken
  // definition files), one text each.
  std::vector<std::string> problems;
  std::string error;  // why nothing could be listed
};

enum class ServiceConfigResult {
  Changed,  // the configuration was changed
  Locked,   // the service database could not be locked: nothing changed
  Failed,   // the service cannot be opened or changed: nothing changed
};

// Raised by the service list when the computer cannot be asked.
class ServiceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ServiceBackend {
 public:
  virtual ~ServiceBackend() = default;

  // True when the service manager of Machine can be opened. The back ends
  // reach the local computer only.
  virtual bool OpenMachine(std::string_view machine);
  // The service's status; empty when the service cannot be opened or its
  // status cannot be read.
  virtual std::optional<ServiceStatus> QueryStatus(std::string_view name) = 0;
  // Asks for the service to start, without arguments. A service that runs
  // already is refused. Accepted only when the service has started: a
  // program that ends at once is a refused start.
  virtual ServiceControlResult Start(std::string_view name) = 0;
  // Start on behalf of the owner of `group`: once the group is stopping
  // nothing starts (refused, with the reason). Here the group is tested and
  // then Start asked; the built-in supervisor tests it just before it spawns
  // the program, so a stop that begins while a start waits for the
  // service's lock is seen too.
  virtual ServiceControlResult StartUnder(std::string_view name, ProgramGroup& group);
  // Sends the stop control.
  virtual ServiceControlResult Stop(std::string_view name) = 0;
  // Sets the start type and the display name while the service database is
  // locked. Start types 2 (automatic) and 3 (on demand); the built-in
  // supervisor also keeps 4 (disabled).
  virtual ServiceConfigResult ChangeConfig(std::string_view name, std::string_view displayName,
                                           int startType) = 0;
  // Every service of the computer, in any state.
  virtual ServiceListing ListServices() = 0;
  // The key name of the service with this display name (letter case does
  // not matter); empty when no service bears it.
  virtual std::optional<std::string> KeyNameFromDisplayName(std::string_view displayName) = 0;
  // Blocks the calling thread: the clock of the waiting loop.
  virtual void Pause(std::chrono::milliseconds duration);
};

// The computer's own name (gethostname).
std::string LocalComputerName();
// True when Machine names the local computer.
bool IsLocalComputer(std::string_view machine);

// ------------------------------------------------------ service definition

// What a stop ends.
enum class ServiceKillMode {
  // The service's whole process group: the program and every process it
  // started that stayed in its group.
  ControlGroup,
  // The program only: what it started lives on (systemd's KillMode=process).
  Process,
};

// A service of the built-in supervisor: the file "<name>.service" in its
// folder, an ini file with section "Service" (Name, DisplayName, Program,
// StartType, Account, KillMode) and section "Arguments" (keys "1", "2", ...
// in order). Program is an absolute path; the program is started with the
// arguments and the supervisor's environment, in the folder "/", leading a
// process group of its own. KillMode "process" stops the program only; any
// other value stops the whole group. Account is kept for the logon-account
// tool; the program runs under the supervisor's own user. While it runs,
// "<name>.state" beside it records its pid and what identifies that process
// (start time, boot, session), so a reused pid never reads as the service.
//
// The supervisor runs programs as its own user, so it trusts only what no
// other user can change: the folder, the definitions and the state files are
// created writable by their owner only, whatever the umask, and a folder or
// file that is writable by group or others, or owned by a user other than
// the supervisor's or root, is refused with a message naming it (as sshd
// treats its files). The folders above must be safe the same way, unless
// they carry the sticky bit (like /tmp).
struct BuiltinServiceDefinition {
  std::string name;
  std::string displayName;
  std::string program;
  std::vector<std::string> arguments;
  int startType = kServiceDemandStart;
  std::string account;
  ServiceKillMode killMode = ServiceKillMode::ControlGroup;
  // The service's limit of open files (systemd's LimitNOFILE); 0: the
  // system's default.
  int openFiles = 0;
};

// ---------------------------------------------------------------- systemd

struct SystemdOptions {
  // The program, searched in PATH when it holds no "/".
  std::string systemctl = "systemctl";
  // Longest wait for one systemctl call (a start or stop waits for its job).
  std::chrono::milliseconds commandTimeout{120000};
  // Where a changed display name is kept as a drop-in of the unit.
  std::string unitFolder = "/etc/systemd/system";
  // Wait hint reported for a unit that is activating or deactivating.
  std::chrono::milliseconds pendingWaitHint{250};
};

class SystemdServiceBackend : public ServiceBackend {
 public:
  explicit SystemdServiceBackend(SystemdOptions options = {});

  std::optional<ServiceStatus> QueryStatus(std::string_view name) override;
  ServiceControlResult Start(std::string_view name) override;
  ServiceControlResult Stop(std::string_view name) override;
  ServiceConfigResult ChangeConfig(std::string_view name, std::string_view displayName, int startType) override;
  ServiceListing ListServices() override;
  std::optional<std::string> KeyNameFromDisplayName(std::string_view displayName) override;

  // The unit of a key name ("KvMon" -> "KvMon.service"); empty when the
  // name cannot be a unit name.
  static std::string UnitName(std::string_view name);
  // The text of the unit file for a service: its description, its command
  // line (each argument quoted, "%" and "$" taken literally), its kill mode
  // (KillMode=process for ServiceKillMode::Process) and the multi-user
  // target for an automatic start.
  static std::string UnitText(const BuiltinServiceDefinition& definition);
  // Writes the unit file "<name>.service" into the unit folder (replacing
  // one of the same name, in one step), makes systemd read it again, and
  // enables it for an automatic start or disables it otherwise. Raises
  // ServiceError naming the unit, with what systemctl said, when the name is
  // invalid, the file cannot be written or systemd does not take it.
  void DefineService(const BuiltinServiceDefinition& definition);

 private:
  struct Answer;
  Answer Run(const std::vector<std::string>& args) const;
  std::optional<ServiceStatus> Query(const std::string& unit, std::string* description) const;
  SystemdOptions options_;
};

// ------------------------------------------------------ built-in supervisor


struct BuiltinServiceOptions {
  // The folder of the definition files.
  std::string folder;
  // How long a stopped service may take to end after SIGTERM before it gets
  // SIGKILL (the whole group, or the program alone under
  // ServiceKillMode::Process).
  std::chrono::milliseconds stopTimeout{10000};
  // How long a started program must keep running before its start counts as
  // a success: a program that ends sooner (a service that fails on start)
  // makes the start fail, as a service manager that waits for its service
  // reports it.
  std::chrono::milliseconds startSettleTime{1000};
};

class BuiltinServiceBackend : public ServiceBackend {
 public:
  explicit BuiltinServiceBackend(BuiltinServiceOptions options);

  const std::string& Folder() const { return options_.folder; }

  std::optional<ServiceStatus> QueryStatus(std::string_view name) override;
  ServiceControlResult Start(std::string_view name) override;
  ServiceControlResult StartUnder(std::string_view name, ProgramGroup& group) override;
  ServiceControlResult Stop(std::string_view name) override;
  ServiceConfigResult ChangeConfig(std::string_view name, std::string_view displayName, int startType) override;
  ServiceListing ListServices() override;
  std::optional<std::string> KeyNameFromDisplayName(std::string_view displayName) override;

  // Writes a definition file (replacing one of the same name). Raises
  // ServiceError for a name that cannot be a service name, IniError when the
  // file cannot be written.
  void DefineService(const BuiltinServiceDefinition& definition);
  // The definition of a service; empty when it is missing or broken (the
  // reason goes to Problem).
  std::optional<BuiltinServiceDefinition> ReadDefinition(std::string_view name, std::string* problem = nullptr) const;
  // The pid of the running program of a service; empty when it does not run.
  std::optional<pid_t> RunningPid(std::string_view name) const;
  // The file whose lock is the lock of the service database.
  std::string DatabaseLockFile() const;
  // Why Path (the folder or a file in it) cannot be trusted; empty when it
  // can. See BuiltinServiceDefinition.
  static std::string UnsafePathProblem(const std::string& path);

  // True for a name that can name a service here: 1 to 255 characters out of
  // letters, digits, "_", "-", "." and "@", not starting with "." or "-".
  static bool ValidServiceName(std::string_view name);

 private:
  std::optional<std::string> FindFileStem(std::string_view name) const;
  std::optional<ServiceStatus> StatusOf(const std::string& stem) const;
  // Start, its program spawned under `programs` (nullptr: none).
  ServiceControlResult StartProgram(std::string_view name, ProgramGroup* programs);
  BuiltinServiceOptions options_;
};

// ------------------------------------------------------------- selection

// The back end the registry names (see the top of this file), made afresh.
std::shared_ptr<ServiceBackend> ServiceBackendFromSettings();
// The back end in use: the one set for the process, else
// ServiceBackendFromSettings().
std::shared_ptr<ServiceBackend> CurrentServiceBackend();
// Sets the back end for the whole process (tests); nullptr returns to the
// registry's choice. Returns the previous one.
std::shared_ptr<ServiceBackend> SetServiceBackend(std::shared_ptr<ServiceBackend> manager);

using ScopedServiceBackend = ScopedOverride<SetServiceBackend>;

}  // namespace korvane
