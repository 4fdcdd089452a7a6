// The service manager of the tests: scripted answers, a call log and a clock
// that never sleeps.

#include "korvane/platform/codepage.h"
#include "scripted_service_backend.h"

namespace korvane {

// A linear scan with a case-blind compare, so "Spooler" finds a service added as "spooler". The
// map itself orders keys case-sensitively. Every caller already holds mutex_.
ScriptedServiceBackend::Service* ScriptedServiceBackend::Find(std::string_view name) {
  for (auto& [key, service] : services_)
    if (SameTextNoCase(key, name)) return &service;
  return nullptr;
}

const ScriptedServiceBackend::Service* ScriptedServiceBackend::Find(std::string_view name) const {
  for (const auto& [key, service] : services_)
    if (SameTextNoCase(key, name)) return &service;
  return nullptr;
}

// The answer the next query would give, without consuming it. An empty script gives nullopt, which
// the default Start treats as not running and the default Stop as not stopped.
std::optional<ServiceStatus> ScriptedServiceBackend::Current(const Service& s) const {
  if (s.answers.empty()) return std::nullopt;
  return s.answers.front();
}

void ScriptedServiceBackend::AddService(std::string name, std::string displayName, int state) {
  std::lock_guard lock(mutex_);
  Service s;
  s.displayName = std::move(displayName);
  s.answers.push_back(ServiceStatus{state, 0, 0});
  s.afterStart = {ServiceStatus{kServiceRunning, 0, 0}};
  s.afterStop = {ServiceStatus{kServiceStopped, 0, 0}};
  // Adding a name that is already present replaces that service wholesale, resetting its script,
  // start type and fixed answers. A name that differs only in case becomes a separate map entry.
  services_[std::move(name)] = std::move(s);
}

void ScriptedServiceBackend::RemoveService(std::string_view name) {
  std::lock_guard lock(mutex_);
  for (auto it = services_.begin(); it != services_.end(); ++it)
    if (SameTextNoCase(it->first, name)) {
      services_.erase(it);
      return;
    }
}

void ScriptedServiceBackend::Script(std::string_view name, Answers answers) {
  std::lock_guard lock(mutex_);
  // Unknown names are ignored here and in the other setters. An empty list leaves no answers, so
  // every query fails until an accepted start or stop installs new ones.
  if (auto* s = Find(name)) s->answers.assign(answers.begin(), answers.end());
}

void ScriptedServiceBackend::SetAfterStart(std::string_view name, Answers answers) {
  std::lock_guard lock(mutex_);
  if (auto* s = Find(name)) s->afterStart = std::move(answers);
}

void ScriptedServiceBackend::SetAfterStop(std::string_view name, Answers answers) {
  std::lock_guard lock(mutex_);
  if (auto* s = Find(name)) s->afterStop = std::move(answers);
}

void ScriptedServiceBackend::SetStartAnswer(std::string_view name, std::optional<ServiceControlResult> answer) {
  std::lock_guard lock(mutex_);
  if (auto* s = Find(name)) s->startAnswer = std::move(answer);
}

void ScriptedServiceBackend::SetStopAnswer(std::string_view name, std::optional<ServiceControlResult> answer) {
  std::lock_guard lock(mutex_);
  if (auto* s = Find(name)) s->stopAnswer = std::move(answer);
}

void ScriptedServiceBackend::SetLockFails(bool fails) {
  std::lock_guard lock(mutex_);
  lockFails_ = fails;
}

void ScriptedServiceBackend::SetRefuseOpen(bool refuse) {
  std::lock_guard lock(mutex_);
  refuseOpen_ = refuse;
}

int ScriptedServiceBackend::StartType(std::string_view name) const {
  std::lock_guard lock(mutex_);
  const auto* s = Find(name);
  return s ? s->startType : 0;
}

std::string ScriptedServiceBackend::DisplayName(std::string_view name) const {
  std::lock_guard lock(mutex_);
  const auto* s = Find(name);
  return s ? s->displayName : std::string();
}

std::vector<std::string> ScriptedServiceBackend::Calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::chrono::milliseconds> ScriptedServiceBackend::Pauses() const {
  std::lock_guard lock(mutex_);
  return pauses_;
}

// The pause log is cleared along with the call log, so both describe the same stretch of the test.
void ScriptedServiceBackend::ClearCalls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
  pauses_.clear();
}

bool ScriptedServiceBackend::OpenMachine(std::string_view machine) {
  std::lock_guard lock(mutex_);
  calls_.push_back("open " + std::string(machine));
  // The call is logged even when it is refused. The result is true only for the local computer,
  // and only while refusal is off.
  return !refuseOpen_ && IsLocalComputer(machine);
}

std::optional<ServiceStatus> ScriptedServiceBackend::QueryStatus(std::string_view name) {
  std::lock_guard lock(mutex_);
  calls_.push_back("query " + std::string(name));
  auto* s = Find(name);
  if (!s || s->answers.empty()) return std::nullopt;
  auto answer = s->answers.front();
  // The last answer is never popped, so it repeats. For example, the script {pending, running}
  // answers pending once and then running forever. A nullopt entry makes that query fail.
  if (s->answers.size() > 1) s->answers.pop_front();
  return answer;
}

ServiceControlResult ScriptedServiceBackend::Start(std::string_view name) {
  std::lock_guard lock(mutex_);
  calls_.push_back("start " + std::string(name));
  auto* s = Find(name);
  if (!s) return {false, std::nullopt, "the service does not exist"};
  ServiceControlResult result;
  // A fixed answer wins over the default and stays in force for every later start until it is
  // reset to nullopt.
  if (s->startAnswer) {
    result = *s->startAnswer;
  } else {
    const auto now = Current(*s);
    result.accepted = !(now && now->state == kServiceRunning);
    if (!result.accepted) result.error = "the service runs already";
  }
  // Only an accepted start replaces the script, so after a refused start the queries go on exactly
  // as before.
  if (result.accepted) s->answers.assign(s->afterStart.begin(), s->afterStart.end());
  return result;
}

ServiceControlResult ScriptedServiceBackend::Stop(std::string_view name) {
  std::lock_guard lock(mutex_);
  calls_.push_back("stop " + std::string(name));
  auto* s = Find(name);
  if (!s) return {false, std::nullopt, "the service does not exist"};
  ServiceControlResult result;
  if (s->stopAnswer) {
    result = *s->stopAnswer;
  } else {
    const auto now = Current(*s);
    if (now && now->state == kServiceStopped) {
      // A refused stop hands back the stopped status it saw.
      result = {false, now, "the service does not run"};
    } else {
      result.accepted = true;
      // A default accepted stop reports stop-pending. Later queries then follow the after-stop
      // answers installed below.
      result.status = ServiceStatus{kServiceStopPending, 1, 0};
    }
  }
  if (result.accepted) s->answers.assign(s->afterStop.begin(), s->afterStop.end());
  return result;
}

ServiceConfigResult ScriptedServiceBackend::ChangeConfig(std::string_view name, std::string_view displayName,
                                                         int startType) {
  std::lock_guard lock(mutex_);
  calls_.push_back("config " + std::string(name) + "|" + std::string(displayName) + "|" + std::to_string(startType));
  // The lock failure is checked before the lookup, so it wins even for an unknown service. The
  // call is logged either way.
  if (lockFails_) return ServiceConfigResult::Locked;
  auto* s = Find(name);
  if (!s) return ServiceConfigResult::Failed;
  s->displayName = std::string(displayName);
  s->startType = startType;
  return ServiceConfigResult::Changed;
}

ServiceListing ScriptedServiceBackend::ListServices() {
  std::lock_guard lock(mutex_);
  calls_.push_back("list");
  ServiceListing listing;
  listing.ok = true;
  // Services are listed in the map's case-sensitive key order, not sorted by display name.
  for (const auto& [name, s] : services_) listing.services.push_back({name, s.displayName});
  return listing;
}

std::optional<std::string> ScriptedServiceBackend::KeyNameFromDisplayName(std::string_view displayName) {
  std::lock_guard lock(mutex_);
  calls_.push_back("keyname " + std::string(displayName));
  for (const auto& [name, s] : services_)
    if (SameTextNoCase(s.displayName, displayName)) return name;
  return std::nullopt;
}

// Only records the duration and never sleeps, so retry loops run at full speed and tests check the
// requested waits through Pauses.
void ScriptedServiceBackend::Pause(std::chrono::milliseconds duration) {
  std::lock_guard lock(mutex_);
  pauses_.push_back(duration);
}

}  // namespace korvane
