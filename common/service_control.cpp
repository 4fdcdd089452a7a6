/*
 * Queries, starts, stops and restarts services through the backend returned by
 * CurrentServiceBackend, opening the target machine first on every call. Exceptions never escape:
 * they become an unknown state, false, or an empty name. Start and stop send the request, take one
 * status report, then hand it to WaitForState, which polls until the wanted state, a poll limit, a
 * failed query, or a checkpoint that goes backwards.
 */
#include "korvane/common/service_control.h"

#include "korvane/platform/service_backend.h"

namespace korvane {

namespace {

// Caps the wait: the loop breaks when n+1 reaches this value, so at most 499 further status
// queries follow the first report.
constexpr int kMaxPolls = 500;

// Waits for Wanted starting from the first status report; returns the last
// state received.
int WaitForState(ServiceBackend& manager, std::string_view name, ServiceStatus status, int wanted) {
  for (int n = 0;;) {
    if (status.state == wanted) break;
    if (n + 1 == kMaxPolls) break;
    ++n;
    const std::uint32_t checkPoint = status.checkPoint;
    // Sleeps for the wait hint of the latest report before each query.
    manager.Pause(std::chrono::milliseconds(status.waitHint));
    const auto next = manager.QueryStatus(name);
    if (!next) break;
    status = *next;
    // A checkpoint below the previous one ends the wait, and the state just received is returned.
    if (status.checkPoint < checkPoint) break;
  }
  return status.state;
}

}  // namespace

int GetServiceStatus(std::string_view machine, std::string_view serviceName) {
  // An empty name counts as stopped without contacting the backend.
  if (serviceName.empty()) return kServiceStopped;
  try {
    auto manager = CurrentServiceBackend();
    if (!manager->OpenMachine(machine)) return kServiceStateUnknown;
    const auto status = manager->QueryStatus(serviceName);
    return status ? status->state : kServiceStateUnknown;
  } catch (...) {
    return kServiceStateUnknown;
  }
}

bool StartServiceAndWait(std::string_view machine, std::string_view serviceName, ProgramGroup* group) {
  try {
    auto manager = CurrentServiceBackend();
    if (!manager->OpenMachine(machine)) return false;
    // With a group the service starts under it. A start request that is not accepted fails at
    // once, without polling.
    if (!(group ? manager->StartUnder(serviceName, *group) : manager->Start(serviceName)).accepted) return false;
    const auto first = manager->QueryStatus(serviceName);
    if (!first) return false;
    return WaitForState(*manager, serviceName, *first, kServiceRunning) == kServiceRunning;
  } catch (...) {
    return false;
  }
}

bool StopServiceAndWait(std::string_view machine, std::string_view serviceName) {
  int state = kServiceStateUnknown;
  try {
    auto manager = CurrentServiceBackend();
    if (!manager->OpenMachine(machine)) return false;
    const ServiceControlResult answer = manager->Stop(serviceName);
    // The state reported with the Stop answer is kept, so a refused stop still succeeds when that
    // state is already stopped.
    if (answer.status) state = answer.status->state;
    if (!answer.accepted) return state == kServiceStopped;
    const auto first = manager->QueryStatus(serviceName);
    // If the first query fails, the state from the Stop answer decides the result.
    if (first) state = WaitForState(*manager, serviceName, *first, kServiceStopped);
  } catch (...) {
    return false;
  }
  return state == kServiceStopped;
}

void SetServiceInteractiveAutoStart(std::string_view serviceName, std::string_view displayName, int startType) {
  try {
    auto manager = CurrentServiceBackend();
    if (!manager->OpenMachine("")) return;
    (void)manager->ChangeConfig(serviceName, displayName, startType);
  } catch (...) {
    // Nothing is reported back.
  }
}

std::string ServiceNameFromDisplayName(std::string_view machine, std::string_view displayName) {
  try {
    auto manager = CurrentServiceBackend();
    if (!manager->OpenMachine(machine)) return std::string();
    auto name = manager->KeyNameFromDisplayName(displayName);
    // A name longer than 255 characters is treated like one that was not found.
    if (!name || name->size() > 255) return std::string();
    return *name;
  } catch (...) {
    return std::string();
  }
}

bool RestartServiceAndWait(std::string_view serviceName, std::string_view machine, ProgramGroup* group) {
  // Note the argument order: service name first. Start is attempted only after the stop is
  // confirmed.
  if (!StopServiceAndWait(machine, serviceName)) return false;
  return StartServiceAndWait(machine, serviceName, group);
}

}  // namespace korvane
