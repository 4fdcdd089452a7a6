/*
 * Maps privilege names to Linux capabilities and switches them in the calling thread's effective
 * set, and reboots, powers off or ends the login session by running systemctl or loginctl.
 * LinuxMachineControl does the real work. RecordingMachineControl only logs each call and answers
 * from values set beforehand, all under its own mutex. MachineControl hands out one instance per
 * process, and SetMachineControl can put another in its place.
 */
#include "korvane/platform/machine_control.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

#include "korvane/platform/codepage.h"
#include "korvane/platform/process.h"
#include "korvane/platform/process_slot.h"

namespace korvane {

namespace {

// One privilege name and the capability number it switches; two names may share a capability, as
// the time rows do.
struct PrivilegeRow {
  std::string_view name;
  int capability;
};

// clang-format off
constexpr std::array kPrivileges{
  PrivilegeRow{"SeShutdownPrivilege",             CAP_SYS_BOOT},
  PrivilegeRow{"SeDebugPrivilege",                CAP_SYS_PTRACE},
  PrivilegeRow{"SeBackupPrivilege",               CAP_DAC_READ_SEARCH},
  PrivilegeRow{"SeRestorePrivilege",              CAP_DAC_OVERRIDE},
  PrivilegeRow{"SeTakeOwnershipPrivilege",        CAP_FOWNER},
  PrivilegeRow{"SeSystemtimePrivilege",           CAP_SYS_TIME},
  PrivilegeRow{"SeTimeZonePrivilege",             CAP_SYS_TIME},
  PrivilegeRow{"SeIncreaseBasePriorityPrivilege", CAP_SYS_NICE},
  PrivilegeRow{"SeLoadDriverPrivilege",           CAP_SYS_MODULE},
  PrivilegeRow{"SeSecurityPrivilege",             CAP_AUDIT_CONTROL},
  PrivilegeRow{"SeTcbPrivilege",                  CAP_SYS_ADMIN},
};
// clang-format on

struct Capabilities {
  // Version 3 of the capability interface with pid 0, the calling thread; it uses two data words,
  // capabilities 0 to 31 in the first and 32 to 63 in the second.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
};

ProcessSlot<MachineControlBase>& Slot() {
  static ProcessSlot<MachineControlBase> slot;
  return slot;
}

}  // namespace

std::string_view ShutdownKindName(ShutdownKind kind) {
  switch (kind) {
    case ShutdownKind::Reboot: return "reboot";
    case ShutdownKind::PowerOff: return "poweroff";
    case ShutdownKind::LogOff: return "logoff";
  }
  // Reached only for a value outside the enumerators.
  return "logoff";
}

LinuxMachineControl::LinuxMachineControl(LinuxMachineControlOptions options) : options_(std::move(options)) {}

// Compares names without regard to case and returns -1 for a name not in the table, which
// EnablePrivilege takes as a refusal.
int LinuxMachineControl::CapabilityOf(std::string_view privilege) {
  for (const auto& row : kPrivileges)
    if (SameTextNoCase(row.name, privilege)) return row.capability;
  return -1;
}

bool LinuxMachineControl::EnablePrivilege(std::string_view name, bool enable) {
  const int capability = CapabilityOf(name);
  if (capability < 0) return false;
  Capabilities caps;
  if (::syscall(SYS_capget, &caps.header, caps.data) != 0) return false;
  // Capability 33, for example, falls in word 1 at bit 1 << 1.
  const auto word = static_cast<std::size_t>(capability / 32);
  const std::uint32_t bit = 1u << (capability % 32);
  // A privilege the process does not hold cannot be enabled or disabled.
  if ((caps.data[word].permitted & bit) == 0) return false;
  // Only the effective bit changes; the permitted and inheritable words go back to the kernel
  // exactly as they were read.
  if (enable)
    caps.data[word].effective |= bit;
  else
    caps.data[word].effective &= ~bit;
  return ::syscall(SYS_capset, &caps.header, caps.data) == 0;
}

// Uses the session of the calling process and, when it has none, the active session on seat0. The
// library allocates the string, which is freed on every path. Returns an empty string when neither
// is found.
std::string LinuxMachineControl::SessionToLogOff() {
  char* session = nullptr;
  if (::sd_pid_get_session(0, &session) < 0 || !session) {
    std::free(session);
    session = nullptr;
    if (::sd_seat_get_active("seat0", &session, nullptr) < 0 || !session) {
      std::free(session);
      return std::string();
    }
  }
  std::string id(session);
  std::free(session);
  return id;
}

bool LinuxMachineControl::Shutdown(ShutdownKind kind) {
  std::vector<std::string> argv;
  switch (kind) {
    case ShutdownKind::Reboot:
      argv = {options_.systemctl, "--no-ask-password", "--check-inhibitors=yes", "reboot"};
      break;
    case ShutdownKind::PowerOff:
      argv = {options_.systemctl, "--no-ask-password", "--check-inhibitors=yes", "poweroff"};
      break;
    case ShutdownKind::LogOff: {
      const std::string session = SessionToLogOff();
      if (session.empty()) return false;
      argv = {options_.loginctl, "--no-ask-password", "terminate-session", session};
      break;
    }
  }
  ProcessOptions run;
  run.timeout = options_.commandTimeout;
  // On behalf of the caller: its owner's stop refuses it.
  run.group = ThreadProgramGroup();
  const ProcessResult result = RunProcess(argv, run);
  // Succeeds only when the command started, exited within the timeout and returned 0.
  return result.started && result.exited && result.exitCode == 0;
}

bool RecordingMachineControl::EnablePrivilege(std::string_view name, bool enable) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::string(enable ? "enable " : "disable ") + std::string(name));
  // Answers by exact name from the set given to SetHeldPrivileges, and records the call either
  // way.
  return held_.count(std::string(name)) > 0;
}

bool RecordingMachineControl::Shutdown(ShutdownKind kind) {
  std::lock_guard lock(mutex_);
  calls_.push_back("shutdown " + std::string(ShutdownKindName(kind)));
  return accepted_;
}

void RecordingMachineControl::SetHeldPrivileges(std::set<std::string> names) {
  std::lock_guard lock(mutex_);
  held_ = std::move(names);
}

void RecordingMachineControl::SetShutdownAccepted(bool accepted) {
  std::lock_guard lock(mutex_);
  accepted_ = accepted;
}

std::vector<std::string> RecordingMachineControl::Calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// A LinuxMachineControl with default options is built only when the slot is empty.
std::shared_ptr<MachineControlBase> MachineControl() {
  return Slot().GetOrSet([] { return std::make_shared<LinuxMachineControl>(); });
}

// Returns the control it replaces.
std::shared_ptr<MachineControlBase> SetMachineControl(std::shared_ptr<MachineControlBase> control) {
  return Slot().Exchange(std::move(control));
}

}  // namespace korvane
