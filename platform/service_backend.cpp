// The service-manager interface: what every back end shares, the local
// computer, and the choice of the back end.

#include "korvane/platform/service_backend.h"
#include "korvane/platform/process_slot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <thread>

#include "korvane/platform/codepage.h"
#include "korvane/platform/process.h"
#include "korvane/platform/registry.h"

namespace korvane {

namespace {

ProcessSlot<ServiceBackend>& Slot() {
  static ProcessSlot<ServiceBackend> slot;
  return slot;
}

// lstat is used, so a symbolic link at that path does not count as systemd running.
bool SystemdRuns() {
  struct stat st{};
  return ::lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// The default accepts only names of the local computer.
bool ServiceBackend::OpenMachine(std::string_view machine) { return IsLocalComputer(machine); }

ServiceControlResult ServiceBackend::StartUnder(std::string_view name, ProgramGroup& group) {
  // A refusing group blocks the start; otherwise the service is started with Start, not tied to
  // the group.
  if (group.Refusing())
    return {false, std::nullopt, "the service \"" + std::string(name) + "\" is not started: its starter is stopping"};
  return Start(name);
}

void ServiceBackend::Pause(std::chrono::milliseconds duration) {
  // The loop waits on a real service manager: real time, not CurrentClock().
  if (duration.count() > 0) std::this_thread::sleep_for(duration);
}

std::string LocalComputerName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The buffer is zero-filled and one byte longer than what gethostname may fill, so the name is
  // always terminated; on failure it is empty.
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::string();
  return std::string(buf);
}

bool IsLocalComputer(std::string_view machine) {
  // A leading "\\" is stripped only when something follows it, so "\\localhost" counts as local.
  if (machine.size() > 2 && machine[0] == '\\' && machine[1] == '\\') machine.remove_prefix(2);
  if (machine.empty() || machine == "." || machine == "127.0.0.1" || machine == "::1" ||
      SameTextNoCase(machine, "localhost"))
    return true;
  const std::string own = LocalComputerName();
  if (own.empty()) return false;
  if (SameTextNoCase(machine, own)) return true;
  // The short name of a computer whose name holds its domain.
  const auto dot = own.find('.');
  return dot != std::string::npos && SameTextNoCase(machine, std::string_view(own).substr(0, dot));
}

std::shared_ptr<ServiceBackend> ServiceBackendFromSettings() {
  const std::string choice = ReadProductString("ServiceManager").value_or(std::string());
  bool useSystemd = SystemdRuns();
  // "systemd" or "builtin" in ServiceManager, in any letter case, overrides detection; any other
  // value keeps what was detected.
  if (SameTextNoCase(choice, "systemd"))
    useSystemd = true;
  else if (SameTextNoCase(choice, "builtin"))
    useSystemd = false;
  if (useSystemd) return std::make_shared<SystemdServiceBackend>();

  BuiltinServiceOptions options;
  const auto folder = ReadProductString("ServiceFolder");
  if (folder && !folder->empty()) {
    options.folder = *folder;
  } else {
    const auto appPath = ReadProductString("AppPath");
    if (appPath && !appPath->empty())
      options.folder = *appPath + (appPath->back() == '/' ? "" : "/") + "services";
  }
  while (options.folder.size() > 1 && options.folder.back() == '/') options.folder.pop_back();
  return std::make_shared<BuiltinServiceBackend>(std::move(options));
}

std::shared_ptr<ServiceBackend> CurrentServiceBackend() {
  // With no backend set, each call builds a fresh one from the settings and does not store it.
  if (auto set = Slot().Get()) return set;
  return ServiceBackendFromSettings();
}

std::shared_ptr<ServiceBackend> SetServiceBackend(std::shared_ptr<ServiceBackend> manager) {
  // Returns the backend that was set before.
  return Slot().Exchange(std::move(manager));
}

}  // namespace korvane
