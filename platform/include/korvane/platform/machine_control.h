#pragma once
// Privileges of the running program, and restarting, powering off or logging
// off the machine.
//
// Privileges keep their Windows names ("SeShutdownPrivilege", ...); on Linux
// each stands for a capability of the process (SeShutdownPrivilege:
// CAP_SYS_BOOT). A privilege is held when its capability is in the
// process's permitted set; enabling raises it into the effective set.
//
// Shutdown goes through systemd-logind: `systemctl reboot`, `systemctl
// poweroff`, `loginctl terminate-session`, always run with an argument
// vector and never forced (programs and inhibitors may still refuse), under
// the calling thread's program group (ThreadProgramGroup): once it is
// stopping they do not start, and the shutdown is not accepted.
//
// MachineControl() hands out the back end in use: the Linux one unless a test
// set another with SetMachineControl. Every test program installs
// RecordingMachineControl before its first test, so no test can stop the
// machine it runs on.

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/platform/scoped_override.h"

namespace korvane {

enum class ShutdownKind { Reboot, PowerOff, LogOff };

// "reboot", "poweroff", "logoff"
std::string_view ShutdownKindName(ShutdownKind kind);

class MachineControlBase {
 public:
  virtual ~MachineControlBase() = default;
  // Enables or disables the privilege `name` for the process. False when the
  // name is unknown, when the process does not hold the privilege, or when
  // the change fails. Never raises.
  virtual bool EnablePrivilege(std::string_view name, bool enable) = 0;
  // Asks for the restart, power-off or log-off; True when it was accepted.
  // Never forced. Never raises.
  virtual bool Shutdown(ShutdownKind kind) = 0;
};

struct LinuxMachineControlOptions {
  std::string systemctl = "systemctl";  // searched in PATH when it holds no "/"
  std::string loginctl = "loginctl";
  // Longest wait for one of these programs.
  std::chrono::milliseconds commandTimeout{60000};
};

class LinuxMachineControl : public MachineControlBase {
 public:
  explicit LinuxMachineControl(LinuxMachineControlOptions options = {});
  bool EnablePrivilege(std::string_view name, bool enable) override;
  bool Shutdown(ShutdownKind kind) override;

  // The capability number that stands for a privilege; -1 when none does.
  static int CapabilityOf(std::string_view privilege);
  // The session a log-off ends: the caller's own login session, else the
  // active session of seat0; empty when there is none.
  static std::string SessionToLogOff();

 private:
  LinuxMachineControlOptions options_;
};

// The test double: holds the privileges given, records every call and
// answers shutdowns as told.
class RecordingMachineControl : public MachineControlBase {
 public:
  bool EnablePrivilege(std::string_view name, bool enable) override;
  bool Shutdown(ShutdownKind kind) override;

  void SetHeldPrivileges(std::set<std::string> names);
  void SetShutdownAccepted(bool accepted);
  // "enable SeShutdownPrivilege", "disable ...", "shutdown reboot", ...
  std::vector<std::string> Calls() const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string> held_{"SeShutdownPrivilege"};
  bool accepted_ = true;
  std::vector<std::string> calls_;
};

// The back end the process uses (thread-safe): LinuxMachineControl unless a
// test set another.
std::shared_ptr<MachineControlBase> MachineControl();
// Sets the back end for the whole process (a process slot, process_slot.h);
// nullptr returns to the Linux one. Tests set it, so that none stops the
// machine. Returns the previous one.
std::shared_ptr<MachineControlBase> SetMachineControl(std::shared_ptr<MachineControlBase> control);

using ScopedMachineControl = ScopedOverride<SetMachineControl>;

}  // namespace korvane
