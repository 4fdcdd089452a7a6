// The built-in service supervisor: services defined as files in one folder,
// their programs started detached and watched by pid.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "korvane/platform/codepage.h"
#include "korvane/platform/file_io.h"
#include "korvane/platform/ini_file.h"
#include "korvane/platform/process.h"
#include "korvane/platform/service_backend.h"

namespace korvane {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kDefinitionExt = ".service";
constexpr std::string_view kSection = "Service";
constexpr std::string_view kArgSection = "Arguments";
constexpr std::string_view kStateSection = "State";
constexpr std::uint32_t kStopPendingHint = 100;

void Report(const std::string& text) { std::cerr << "korvane service supervisor: " << text << std::endl; }

// The start time of a process in clock ticks after boot (field 22 of its
// stat line); empty when the process is gone.
std::optional<unsigned long long> StartTimeOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  for (int i = 3; i <= 22; ++i)
    if (!(fields >> field)) return std::nullopt;
  try {
    return std::stoull(field);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string BootId() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

// What the state file says about the service's program.
struct Recorded {
  pid_t pid = 0;
  unsigned long long startTime = 0;
  std::string bootId;
  bool stopping = false;
};

Recorded ReadRecord(const std::string& stateFile) {
  Recorded r;
  IniFile(stateFile).Read([&](const IniDocument& doc) {
    r.pid = static_cast<pid_t>(doc.ReadInteger(kStateSection, "Pid", 0));
    r.startTime = static_cast<unsigned long long>(doc.ReadInt64(kStateSection, "StartTime", 0));
    r.bootId = doc.ReadString(kStateSection, "BootId", "");
    r.stopping = doc.ReadBool(kStateSection, "Stopping", false);
  });
  return r;
}

// True while the recorded process is alive and is still the one that was
// started (not a later process that got the same pid).
bool StillRuns(const Recorded& r) {
  if (r.pid <= 0 || r.startTime == 0 || !ProcessAlive(r.pid)) return false;
  const auto start = StartTimeOf(r.pid);
  if (!start || *start != r.startTime) return false;
  return r.bootId.empty() || r.bootId == BootId();
}

// Sends Sig to the recorded process, and only to it.
bool SignalRecorded(const Recorded& r, int sig) {
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, r.pid, 0));
  if (fd >= 0) {
    // The descriptor holds on to this very process: check it, then signal it.
    bool sent = false;
    if (StillRuns(r)) sent = ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0) == 0;
    ::close(fd);
    return sent;
  }
  if (errno != ENOSYS) return false;
#endif
  return StillRuns(r) && ::kill(r.pid, sig) == 0;
}

bool WaitUntilGone(const Recorded& r, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (!StillRuns(r)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// An exclusive lock on a file, held while the object lives.
class FileLock {
 public:
  // Waits up to Limit for the lock; with a zero limit it tries once.
  FileLock(const std::string& path, std::chrono::milliseconds limit)
      : fd_(OpenLockedFile(path, O_RDWR | O_CREAT, 0600, limit).fd.Release()) {}
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

bool IsRegularFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

BuiltinServiceBackend::BuiltinServiceBackend(BuiltinServiceOptions options) : options_(std::move(options)) {}

bool BuiltinServiceBackend::ValidServiceName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name.front() == '.' || name.front() == '-') return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.' || c == '@';
    if (!ok) return false;
  }
  return true;
}

std::string BuiltinServiceBackend::DatabaseLockFile() const { return options_.folder + "/.database.lock"; }

std::optional<std::string> BuiltinServiceBackend::FindFileStem(std::string_view name) const {
  if (options_.folder.empty() || !ValidServiceName(name)) return std::nullopt;
  const std::string exact = options_.folder + "/" + std::string(name) + std::string(kDefinitionExt);
  if (IsRegularFile(exact)) return std::string(name);
  // Service names match without regard to letter case.
  std::error_code ec;
  for (fs::directory_iterator it(options_.folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    if (file.size() <= kDefinitionExt.size() || !file.ends_with(kDefinitionExt)) continue;
    const std::string stem = file.substr(0, file.size() - kDefinitionExt.size());
    if (ValidServiceName(stem) && SameTextNoCase(stem, name) && IsRegularFile(it->path().string())) return stem;
  }
  return std::nullopt;
}

std::optional<BuiltinServiceDefinition> BuiltinServiceBackend::ReadDefinition(std::string_view name,
                                                                               std::string* problem) const {
  auto fail = [&](std::string text) -> std::optional<BuiltinServiceDefinition> {
    if (problem) *problem = std::move(text);
    return std::nullopt;
  };
  if (!ValidServiceName(name)) return fail("\"" + std::string(name) + "\" is no valid service name");
  const auto stem = FindFileStem(name);
  if (!stem) return fail("the service \"" + std::string(name) + "\" does not exist");
  const std::string file = options_.folder + "/" + *stem + std::string(kDefinitionExt);
  BuiltinServiceDefinition def;
  bool hasSection = false;
  IniFile(file).Read([&](const IniDocument& doc) {
    hasSection = doc.SectionExists(kSection);
    def.name = doc.ReadString(kSection, "Name", *stem);
    def.displayName = doc.ReadString(kSection, "DisplayName", "");
    def.program = doc.ReadString(kSection, "Program", "");
    def.startType = doc.ReadInteger(kSection, "StartType", kServiceDemandStart);
    def.account = doc.ReadString(kSection, "Account", "");
    for (int i = 1;; ++i) {
      const auto arg = doc.Find(kArgSection, std::to_string(i));
      if (!arg) break;
      def.arguments.push_back(*arg);
    }
  });
  if (!hasSection) return fail("service entry \"" + file + "\" has no section [Service]");
  if (!SameTextNoCase(def.name, *stem))
    return fail("service entry \"" + file + "\" names another service (\"" + def.name + "\")");
  def.name = *stem;
  if (def.program.empty() || def.program.front() != '/')
    return fail("service entry \"" + file + "\" has no absolute Program");
  if (def.startType < kServiceAutoStart || def.startType > kServiceDisabled) def.startType = kServiceDemandStart;
  if (def.displayName.empty()) def.displayName = def.name;
  return def;
}

void BuiltinServiceBackend::DefineService(const BuiltinServiceDefinition& definition) {
  if (!ValidServiceName(definition.name))
    throw ServiceError("\"" + definition.name + "\" is no valid service name");
  if (options_.folder.empty()) throw ServiceError("no folder for service entries is set");
  std::error_code ec;
  fs::create_directories(options_.folder, ec);
  IniDocument doc;
  doc.WriteString(kSection, "Name", definition.name);
  doc.WriteString(kSection, "DisplayName", definition.displayName);
  doc.WriteString(kSection, "Program", definition.program);
  doc.WriteInteger(kSection, "StartType", definition.startType);
  doc.WriteString(kSection, "Account", definition.account);
  for (std::size_t i = 0; i < definition.arguments.size(); ++i)
    doc.WriteString(kArgSection, std::to_string(i + 1), definition.arguments[i]);
  const auto existing = FindFileStem(definition.name);
  IniFile(options_.folder + "/" + existing.value_or(definition.name) + std::string(kDefinitionExt)).Replace(doc);
}

std::optional<ServiceStatus> BuiltinServiceBackend::StatusOf(const std::string& stem) const {
  const Recorded r = ReadRecord(options_.folder + "/" + stem + ".state");
  if (!StillRuns(r)) return ServiceStatus{kServiceStopped, 0, 0};
  if (r.stopping) return ServiceStatus{kServiceStopPending, 1, kStopPendingHint};
  return ServiceStatus{kServiceRunning, 0, 0};
}

std::optional<pid_t> BuiltinServiceBackend::RunningPid(std::string_view name) const {
  const auto stem = FindFileStem(name);
  if (!stem) return std::nullopt;
  const Recorded r = ReadRecord(options_.folder + "/" + *stem + ".state");
  if (!StillRuns(r)) return std::nullopt;
  return r.pid;
}

std::optional<ServiceStatus> BuiltinServiceBackend::QueryStatus(std::string_view name) {
  std::string problem;
  const auto def = ReadDefinition(name, &problem);
  if (!def) {
    if (FindFileStem(name)) Report(problem);
    return std::nullopt;
  }
  return StatusOf(def->name);
}

ServiceControlResult BuiltinServiceBackend::Start(std::string_view name) {
  std::string problem;
  const auto stem = FindFileStem(name);
  if (!stem) return {false, std::nullopt, "the service \"" + std::string(name) + "\" does not exist"};
  FileLock lock(options_.folder + "/." + *stem + ".lock", options_.stopTimeout + std::chrono::seconds(5));
  if (!lock.Held()) return {false, std::nullopt, "the service \"" + *stem + "\" is busy"};
  const auto def = ReadDefinition(*stem, &problem);
  if (!def) {
    Report(problem);
    return {false, std::nullopt, problem};
  }
  if (def->startType == kServiceDisabled) return {false, std::nullopt, "the service \"" + *stem + "\" is disabled"};
  const auto now = StatusOf(*stem);
  if (now && now->state != kServiceStopped) return {false, now, "the service \"" + *stem + "\" runs already"};

  std::vector<std::string> argv{def->program};
  argv.insert(argv.end(), def->arguments.begin(), def->arguments.end());
  ProcessOptions po;
  po.wait = false;
  po.workingDir = "/";
  const ProcessResult started = RunProcess(argv, po);
  if (!started.started) {
    const std::string text =
        "the program of the service \"" + *stem + "\" cannot be started: " + std::strerror(started.error);
    Report(text);
    return {false, ServiceStatus{kServiceStopped, 0, 0}, text};
  }
  const auto startTime = StartTimeOf(started.pid);
  if (!startTime && ProcessAlive(started.pid)) {
    // A program that cannot be told apart from a later one of the same pid
    // could never be watched or stopped safely.
    ::kill(started.pid, SIGKILL);
    const std::string text = "the program of the service \"" + *stem + "\" cannot be watched (no /proc)";
    Report(text);
    return {false, ServiceStatus{kServiceStopped, 0, 0}, text};
  }
  try {
    IniFile(options_.folder + "/" + *stem + ".state").Update([&](IniDocument& doc) {
      doc.EraseSection(kStateSection);
      doc.WriteInteger(kStateSection, "Pid", started.pid);
      doc.WriteInteger(kStateSection, "StartTime", static_cast<std::int64_t>(startTime.value_or(0)));
      doc.WriteString(kStateSection, "BootId", BootId());
      doc.WriteBool(kStateSection, "Stopping", false);
    });
  } catch (const std::exception& e) {
    // Without its record the program could never be stopped: end it.
    ::kill(started.pid, SIGKILL);
    Report(e.what());
    return {false, ServiceStatus{kServiceStopped, 0, 0}, e.what()};
  }
  return {true, ServiceStatus{kServiceRunning, 0, 0}, std::string()};
}

ServiceControlResult BuiltinServiceBackend::Stop(std::string_view name) {
  const auto stem = FindFileStem(name);
  if (!stem) return {false, std::nullopt, "the service \"" + std::string(name) + "\" does not exist"};
  FileLock lock(options_.folder + "/." + *stem + ".lock", options_.stopTimeout + std::chrono::seconds(5));
  if (!lock.Held()) return {false, std::nullopt, "the service \"" + *stem + "\" is busy"};
  std::string problem;
  if (!ReadDefinition(*stem, &problem)) Report(problem);  // a running program is stopped all the same

  const std::string stateFile = options_.folder + "/" + *stem + ".state";
  Recorded r = ReadRecord(stateFile);
  if (!StillRuns(r)) {
    std::error_code ec;
    fs::remove(stateFile, ec);
    return {false, ServiceStatus{kServiceStopped, 0, 0}, "the service \"" + *stem + "\" does not run"};
  }
  try {
    IniFile(stateFile).WriteBool(kStateSection, "Stopping", true);
  } catch (const std::exception& e) {
    Report(e.what());  // the stop goes on; only the pending state cannot be shown
  }
  SignalRecorded(r, SIGTERM);
  if (!WaitUntilGone(r, options_.stopTimeout)) {
    SignalRecorded(r, SIGKILL);
    WaitUntilGone(r, std::chrono::seconds(5));
  }
  if (StillRuns(r)) return {true, ServiceStatus{kServiceStopPending, 1, kStopPendingHint}, std::string()};
  std::error_code ec;
  fs::remove(stateFile, ec);
  return {true, ServiceStatus{kServiceStopped, 0, 0}, std::string()};
}

ServiceConfigResult BuiltinServiceBackend::ChangeConfig(std::string_view name, std::string_view displayName,
                                                        int startType) {
  if (startType < kServiceAutoStart || startType > kServiceDisabled) return ServiceConfigResult::Failed;
  std::string problem;
  const auto def = ReadDefinition(name, &problem);
  if (!def) {
    if (FindFileStem(name)) Report(problem);
    return ServiceConfigResult::Failed;
  }
  FileLock lock(DatabaseLockFile(), std::chrono::milliseconds(0));
  if (!lock.Held()) return ServiceConfigResult::Locked;
  try {
    IniFile(options_.folder + "/" + def->name + std::string(kDefinitionExt)).Update([&](IniDocument& doc) {
      doc.WriteString(kSection, "DisplayName", displayName);
      doc.WriteInteger(kSection, "StartType", startType);
    });
  } catch (const std::exception& e) {
    Report(e.what());
    return ServiceConfigResult::Failed;
  }
  return ServiceConfigResult::Changed;
}

ServiceListing BuiltinServiceBackend::ListServices() {
  ServiceListing listing;
  if (options_.folder.empty()) {
    listing.error = "no folder for service entries is set";
    return listing;
  }
  std::error_code ec;
  if (!fs::exists(options_.folder, ec)) {
    listing.ok = true;  // no service defined yet
    return listing;
  }
  fs::directory_iterator it(options_.folder, ec);
  if (ec) {
    listing.error = "the folder \"" + options_.folder + "\" cannot be read: " + ec.message();
    return listing;
  }
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string file = it->path().filename().string();
    if (file.size() <= kDefinitionExt.size() || !file.ends_with(kDefinitionExt) || file.front() == '.') continue;
    const std::string stem = file.substr(0, file.size() - kDefinitionExt.size());
    std::string problem;
    const auto def = ValidServiceName(stem) ? ReadDefinition(stem, &problem) : std::nullopt;
    if (!ValidServiceName(stem)) problem = "service entry \"" + it->path().string() + "\" has no valid service name";
    if (def) {
      listing.services.push_back({def->name, def->displayName});
    } else {
      Report(problem);
      listing.problems.push_back(problem);
    }
  }
  listing.ok = true;
  return listing;
}

std::optional<std::string> BuiltinServiceBackend::KeyNameFromDisplayName(std::string_view displayName) {
  const ServiceListing listing = ListServices();
  for (const auto& s : listing.services)
    if (SameTextNoCase(s.displayName, displayName)) return s.name;
  return std::nullopt;
}

}  // namespace korvane
