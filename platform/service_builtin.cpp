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
// Stops wait on real processes: the machine's steady clock, never CurrentClock()
// (an injected test clock must never make a wait end early or hang).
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

// Fields of a process's stat line after its name: state, parent, process
// group, session.
struct ProcStat {
  char state = '?';
  pid_t group = 0;
  pid_t session = 0;
};

std::optional<ProcStat> StatOf(const std::string& statFile) {
  std::ifstream in(statFile);
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  ProcStat st;
  long long parent = 0, group = 0, session = 0;
  if (!(fields >> st.state >> parent >> group >> session)) return std::nullopt;
  st.group = static_cast<pid_t>(group);
  st.session = static_cast<pid_t>(session);
  return st;
}

constexpr std::string_view kKillModeProcess = "process";

// What the state file says about the service's program.
struct Recorded {
  pid_t pid = 0;  // the program's pid, also the id of its process group
  unsigned long long startTime = 0;
  std::string bootId;
  pid_t session = 0;  // the session the program was started in
  bool wholeGroup = true;  // a stop ends the whole process group
  bool stopping = false;
};

Recorded ReadRecord(const std::string& stateFile) {
  Recorded r;
  struct stat st{};
  if (::lstat(stateFile.c_str(), &st) != 0) return r;
  const std::string problem = BuiltinServiceBackend::UnsafePathProblem(stateFile);
  if (!problem.empty()) {
    // A record that another user could have written could name any process.
    Report(problem + "; its record is ignored");
    return r;
  }
  IniFile(stateFile, IniFileAccess::OwnerOnly).Read([&](const IniDocument& doc) {
    r.pid = static_cast<pid_t>(doc.ReadInteger(kStateSection, "Pid", 0));
    r.startTime = static_cast<unsigned long long>(doc.ReadInt64(kStateSection, "StartTime", 0));
    r.bootId = doc.ReadString(kStateSection, "BootId", "");
    r.session = static_cast<pid_t>(doc.ReadInteger(kStateSection, "Session", 0));
    r.wholeGroup = !SameTextNoCase(doc.ReadString(kStateSection, "KillMode", ""), kKillModeProcess);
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

// True while a process of the program's group lives (zombies do not count).
// A member belongs to the group started by the supervisor when it is in the
// session the program was started in, or in the session the program made of
// its own: a group id taken over by a later process would be in neither.
bool GroupAlive(const Recorded& r) {
  if (r.pid <= 0) return false;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto st = StatOf(it->path().string() + "/stat");
    if (!st || st->group != r.pid || st->state == 'Z') continue;
    if (r.session == 0 || st->session == r.session || st->session == r.pid) return true;
  }
  return false;
}

// True while the service has a process that a stop must end.
bool ServiceAlive(const Recorded& r) { return StillRuns(r) || (r.wholeGroup && GroupAlive(r)); }

// Sends Sig to what a stop ends: the program's whole group, or the program.
void SignalService(const Recorded& r, int sig) {
  if (!r.wholeGroup) {
    SignalRecorded(r, sig);
    return;
  }
  if (ServiceAlive(r)) ::kill(-r.pid, sig);
}

bool WaitUntilGone(const Recorded& r, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (!ServiceAlive(r)) return true;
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

// Why a file system object's owner or mode makes it unsafe; empty when safe.
std::string OwnerOrModeProblem(const std::string& path, const struct stat& st, bool stickyAllowed) {
  if (st.st_uid != ::geteuid() && st.st_uid != 0)
    return "\"" + path + "\" is owned by another user (uid " + std::to_string(st.st_uid) + ")";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !(stickyAllowed && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)))
    return "\"" + path + "\" is writable by group or others";
  return std::string();
}

// Makes the folder (and the folders above it) owner-writable only, whatever
// the umask. A folder that exists already keeps its mode.
void CreateFolder(const std::string& folder) {
  struct stat st{};
  if (::stat(folder.c_str(), &st) == 0) return;
  const fs::path parent = fs::path(folder).parent_path();
  if (!parent.empty() && parent != fs::path(folder)) CreateFolder(parent.string());
  if (::mkdir(folder.c_str(), 0755) == 0) (void)::chmod(folder.c_str(), 0755);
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

std::string BuiltinServiceBackend::UnsafePathProblem(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return "\"" + path + "\" cannot be examined: " + std::strerror(errno);
  if (S_ISLNK(st.st_mode)) return "\"" + path + "\" is a symbolic link";
  std::string problem = OwnerOrModeProblem(path, st, false);
  if (!problem.empty()) return problem;
  // The folders above: another user who may rename entries of one of them
  // could put a folder of his own in place of ours.
  std::error_code ec;
  fs::path above = fs::absolute(path, ec).lexically_normal().parent_path();
  while (!ec && !above.empty()) {
    if (::stat(above.c_str(), &st) != 0) return "\"" + above.string() + "\" cannot be examined: " + std::strerror(errno);
    problem = OwnerOrModeProblem(above.string(), st, true);
    if (!problem.empty()) return problem;
    if (above == above.root_path()) break;
    above = above.parent_path();
  }
  return std::string();
}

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
  // The program of a definition runs as the supervisor's user: only what no
  // other user can change is run.
  for (const std::string& path : {options_.folder, file}) {
    const std::string unsafe = UnsafePathProblem(path);
    if (!unsafe.empty()) return fail("service entry \"" + file + "\" is refused: " + unsafe);
  }
  BuiltinServiceDefinition def;
  bool hasSection = false;
  std::string killMode;
  IniFile(file).Read([&](const IniDocument& doc) {
    hasSection = doc.SectionExists(kSection);
    def.name = doc.ReadString(kSection, "Name", *stem);
    def.displayName = doc.ReadString(kSection, "DisplayName", "");
    def.program = doc.ReadString(kSection, "Program", "");
    def.startType = doc.ReadInteger(kSection, "StartType", kServiceDemandStart);
    def.account = doc.ReadString(kSection, "Account", "");
    killMode = doc.ReadString(kSection, "KillMode", "");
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
  def.killMode = SameTextNoCase(killMode, kKillModeProcess) ? ServiceKillMode::Process : ServiceKillMode::ControlGroup;
  return def;
}

void BuiltinServiceBackend::DefineService(const BuiltinServiceDefinition& definition) {
  if (!ValidServiceName(definition.name))
    throw ServiceError("\"" + definition.name + "\" is no valid service name");
  if (options_.folder.empty()) throw ServiceError("no folder for service entries is set");
  CreateFolder(options_.folder);
  const std::string unsafeFolder = UnsafePathProblem(options_.folder);
  if (!unsafeFolder.empty()) throw ServiceError("no service entry can be written: " + unsafeFolder);
  IniDocument doc;
  doc.WriteString(kSection, "Name", definition.name);
  doc.WriteString(kSection, "DisplayName", definition.displayName);
  doc.WriteString(kSection, "Program", definition.program);
  doc.WriteInteger(kSection, "StartType", definition.startType);
  doc.WriteString(kSection, "Account", definition.account);
  if (definition.killMode == ServiceKillMode::Process) doc.WriteString(kSection, "KillMode", kKillModeProcess);
  for (std::size_t i = 0; i < definition.arguments.size(); ++i)
    doc.WriteString(kArgSection, std::to_string(i + 1), definition.arguments[i]);
  const auto existing = FindFileStem(definition.name);
  const std::string file = options_.folder + "/" + existing.value_or(definition.name) + std::string(kDefinitionExt);
  // A rewrite keeps the old file's owner and mode: an unsafe old file is
  // dropped, so the new one is made afresh.
  struct stat st{};
  if (::lstat(file.c_str(), &st) == 0 && !UnsafePathProblem(file).empty()) ::unlink(file.c_str());
  // Made readable by its owner only, then opened for reading: never
  // writable by others, whatever the umask.
  IniFile(file, IniFileAccess::OwnerOnly).Replace(doc);
  if (::chmod(file.c_str(), 0644) != 0) Report("\"" + file + "\" cannot be made readable: " + std::strerror(errno));
}

std::optional<ServiceStatus> BuiltinServiceBackend::StatusOf(const std::string& stem) const {
  const Recorded r = ReadRecord(options_.folder + "/" + stem + ".state");
  if (StillRuns(r)) {
    if (r.stopping) return ServiceStatus{kServiceStopPending, 1, kStopPendingHint};
    return ServiceStatus{kServiceRunning, 0, 0};
  }
  // A stop in progress lasts until the last process of the group is gone.
  if (r.stopping && ServiceAlive(r)) return ServiceStatus{kServiceStopPending, 1, kStopPendingHint};
  return ServiceStatus{kServiceStopped, 0, 0};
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

ServiceControlResult BuiltinServiceBackend::Start(std::string_view name) { return StartProgram(name, nullptr); }

ServiceControlResult BuiltinServiceBackend::StartUnder(std::string_view name, ProgramGroup& group) {
  return StartProgram(name, &group);
}

ServiceControlResult BuiltinServiceBackend::StartProgram(std::string_view name, ProgramGroup* programs) {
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
  // The stop of the caller's group is tested at the spawn itself: the lock
  // above may have been waited for a while.
  po.group = programs;
  const ProcessResult started = RunProcess(argv, po);
  if (started.stopped)
    return {false, ServiceStatus{kServiceStopped, 0, 0},
            "the service \"" + *stem + "\" is not started: its starter is stopping"};
  if (!started.started) {
    const std::string text =
        "the program of the service \"" + *stem + "\" cannot be started: " + std::strerror(started.error);
    Report(text);
    return {false, ServiceStatus{kServiceStopped, 0, 0}, text};
  }
  const std::string endedAtOnce = "the program of the service \"" + *stem + "\" ended at once (within " +
                                  std::to_string(options_.startSettleTime.count()) + " ms of its start)";
  const auto startTime = StartTimeOf(started.pid);
  if (!startTime && !ProcessAlive(started.pid)) {
    Report(endedAtOnce);
    return {false, ServiceStatus{kServiceStopped, 0, 0}, endedAtOnce};
  }
  if (!startTime) {
    // A program that cannot be told apart from a later one of the same pid
    // could never be watched or stopped safely.
    ::kill(started.pid, SIGKILL);
    const std::string text = "the program of the service \"" + *stem + "\" cannot be watched (no /proc)";
    Report(text);
    return {false, ServiceStatus{kServiceStopped, 0, 0}, text};
  }
  const auto procStat = StatOf("/proc/" + std::to_string(started.pid) + "/stat");
  const std::string stateFile = options_.folder + "/" + *stem + ".state";
  try {
    // A record left by an earlier run is made afresh, owner-writable only.
    ::unlink(stateFile.c_str());
    IniFile(stateFile, IniFileAccess::OwnerOnly).Update([&](IniDocument& doc) {
      doc.EraseSection(kStateSection);
      doc.WriteInteger(kStateSection, "Pid", started.pid);
      doc.WriteInteger(kStateSection, "StartTime", static_cast<std::int64_t>(startTime.value_or(0)));
      doc.WriteString(kStateSection, "BootId", BootId());
      doc.WriteInteger(kStateSection, "Session", procStat ? procStat->session : 0);
      doc.WriteString(kStateSection, "KillMode",
                      def->killMode == ServiceKillMode::Process ? kKillModeProcess : "control-group");
      doc.WriteBool(kStateSection, "Stopping", false);
    });
  } catch (const std::exception& e) {
    // Without its record the program could never be stopped: end it.
    ::kill(started.pid, SIGKILL);
    Report(e.what());
    return {false, ServiceStatus{kServiceStopped, 0, 0}, e.what()};
  }
  // The start counts once the program has kept running for the settling
  // time: one that fails on start (a missing setting) ends sooner, and a
  // start reported as done would tell the caller a failure was a success.
  Recorded program;
  program.pid = started.pid;
  program.startTime = *startTime;
  const auto settled = Clock::now() + options_.startSettleTime;
  for (;;) {
    if (!StillRuns(program)) {
      // A failed start leaves nothing of the service behind, as a stop would.
      if (def->killMode == ServiceKillMode::ControlGroup && procStat) {
        const Recorded group{started.pid, *startTime, std::string(), procStat->session, true, false};
        if (GroupAlive(group)) ::kill(-started.pid, SIGKILL);
      }
      ::unlink(stateFile.c_str());
      Report(endedAtOnce);
      return {false, ServiceStatus{kServiceStopped, 0, 0}, endedAtOnce};
    }
    if (Clock::now() >= settled) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
  if (!ServiceAlive(r)) {
    std::error_code ec;
    fs::remove(stateFile, ec);
    return {false, ServiceStatus{kServiceStopped, 0, 0}, "the service \"" + *stem + "\" does not run"};
  }
  try {
    IniFile(stateFile, IniFileAccess::OwnerOnly).WriteBool(kStateSection, "Stopping", true);
  } catch (const std::exception& e) {
    Report(e.what());  // the stop goes on; only the pending state cannot be shown
  }
  // The service is stopped once the last process it must end is gone.
  SignalService(r, SIGTERM);
  if (!WaitUntilGone(r, options_.stopTimeout)) {
    SignalService(r, SIGKILL);
    WaitUntilGone(r, std::chrono::seconds(5));
  }
  if (ServiceAlive(r)) return {true, ServiceStatus{kServiceStopPending, 1, kStopPendingHint}, std::string()};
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
