#pragma once
// The test double of the service back end: services held in memory with
// scripted answers, refusals, lock failures, a call log and a clock that
// never sleeps. It lives in the test-support library, never in a program.

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/platform/service_backend.h"

namespace korvane {

// Services held in memory. Each service answers status queries from a
// script: successive answers, the last one repeating; an empty answer is a
// query that fails. An accepted start replaces the script by its
// after-start answers (default: running), an accepted stop by its after-stop
// answers (default: stopped). Without a scripted answer, a start of a
// running service and a stop of a stopped one are refused (the latter hands
// back "stopped"). Pause records the duration and returns at once.
class ScriptedServiceBackend : public ServiceBackend {
 public:
  using Answers = std::vector<std::optional<ServiceStatus>>;

  void AddService(std::string name, std::string displayName, int state = kServiceStopped);
  void RemoveService(std::string_view name);
  // Replaces the service's query answers.
  void Script(std::string_view name, Answers answers);
  void SetAfterStart(std::string_view name, Answers answers);
  void SetAfterStop(std::string_view name, Answers answers);
  // A fixed answer to the next start requests or stop controls.
  void SetStartAnswer(std::string_view name, std::optional<ServiceControlResult> answer);
  void SetStopAnswer(std::string_view name, std::optional<ServiceControlResult> answer);
  // Makes every configuration change fail to lock the database.
  void SetLockFails(bool fails);
  // Makes the local computer's service manager refuse to open as well.
  void SetRefuseOpen(bool refuse);

  int StartType(std::string_view name) const;
  std::string DisplayName(std::string_view name) const;
  // "open <machine>", "query <name>", "start <name>", "stop <name>",
  // "config <name>|<display name>|<start type>", "list", "keyname <display>".
  std::vector<std::string> Calls() const;
  std::vector<std::chrono::milliseconds> Pauses() const;
  void ClearCalls();

  bool OpenMachine(std::string_view machine) override;
  std::optional<ServiceStatus> QueryStatus(std::string_view name) override;
  ServiceControlResult Start(std::string_view name) override;
  ServiceControlResult Stop(std::string_view name) override;
  ServiceConfigResult ChangeConfig(std::string_view name, std::string_view displayName, int startType) override;
  ServiceListing ListServices() override;
  std::optional<std::string> KeyNameFromDisplayName(std::string_view displayName) override;
  void Pause(std::chrono::milliseconds duration) override;

 private:
  struct Service {
    std::string displayName;
    int startType = kServiceDemandStart;
    std::deque<std::optional<ServiceStatus>> answers;
    Answers afterStart;
    Answers afterStop;
    std::optional<ServiceControlResult> startAnswer;
    std::optional<ServiceControlResult> stopAnswer;
  };
  Service* Find(std::string_view name);
  const Service* Find(std::string_view name) const;
  std::optional<ServiceStatus> Current(const Service& s) const;

  mutable std::mutex mutex_;
  std::map<std::string, Service> services_;
  std::vector<std::string> calls_;
  std::vector<std::chrono::milliseconds> pauses_;
  bool lockFails_ = false;
  bool refuseOpen_ = false;
};

}  // namespace korvane
