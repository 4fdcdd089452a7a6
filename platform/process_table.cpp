/*
 * Lists and kills processes by reading a /proc-style folder tree. ListWith gathers the numeric
 * folder names, sorts them and passes each to Read. Read parses the stat line, names the process
 * from its executable link, argv[0] or comm, and with details also counts open descriptors and
 * resident memory. Kill looks the process up again and signals it only if its start time still
 * matches the listing. FakeProcessTable keeps the same interface in memory under a mutex, and
 * ProcessTable hands out the table held in one static slot.
 */
#include "korvane/platform/process_table.h"

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "korvane/platform/process_slot.h"
#include "korvane/platform/unique_fd.h"

namespace korvane {

namespace {

// Everything after the last slash; a path without one comes back whole, and "/usr/bin/" gives an
// empty name.
std::string_view BaseName(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Empty only when the file is empty; nullopt only when it cannot be opened.
std::optional<std::string> ReadSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// An empty name is refused, so ".", ".." and named entries such as "self" are skipped.
bool IsAllDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

struct StatFields {
  std::string comm;
  char state = '?';
  std::uint64_t startTime = 0;
};

// "pid (comm) state ppid ..." where comm may itself hold blanks and ")".
std::optional<StatFields> ParseStat(const std::string& line) {
  // The last ')' closes comm because comm may hold ')': in "12 (a) b) S 1" comm is "a) b" and the
  // state is 'S'.
  const auto open = line.find('(');
  const auto close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open || close + 2 >= line.size())
    return std::nullopt;
  StatFields fields;
  fields.comm = line.substr(open + 1, close - open - 1);
  fields.state = line[close + 2];
  // The start time is field 22; the state is field 3.
  std::istringstream rest(line.substr(close + 2));
  std::string word;
  for (int field = 3; field <= 22 && rest >> word; ++field)
    if (field == 22) fields.startTime = std::strtoull(word.c_str(), nullptr, 10);
  return fields;
}

// Names beginning with '.' are only "." and "..", so the count is the number of open descriptors;
// -1 when the folder cannot be read.
int CountOpenFiles(const std::string& fdFolder) {
  DIR* dir = ::opendir(fdFolder.c_str());
  if (!dir) return -1;
  int count = 0;
  while (const dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  ::closedir(dir);
  return count;
}

ProcessSlot<ProcessTableBase>& Slot() {
  static ProcessSlot<ProcessTableBase> slot;
  return slot;
}

KillOutcome FromErrno(int err) {
  if (err == ESRCH) return {KillResult::NotFound, 0};
  if (err == EPERM) return {KillResult::Denied, err};
  return {KillResult::Failed, err};
}

}  // namespace

// The first non-empty of exe base name, argv[0] base name and comm; "?" when all are empty.
// "/usr/bin/foo (deleted)" gives "foo".
std::string ProcessNameFrom(std::string_view exeTarget, std::string_view argv0, std::string_view comm) {
  // The link of an executable that was replaced on disk ends in " (deleted)".
  constexpr std::string_view kDeleted = " (deleted)";
  if (exeTarget.size() > kDeleted.size() && exeTarget.ends_with(kDeleted))
    exeTarget.remove_suffix(kDeleted.size());
  for (const std::string_view candidate : {BaseName(exeTarget), BaseName(argv0), comm})
    if (!candidate.empty()) return std::string(candidate);
  return "?";
}

ProcProcessTable::ProcProcessTable(std::string procRoot) : root_(std::move(procRoot)) {}

std::optional<ProcessEntry> ProcProcessTable::Read(pid_t pid, bool details) const {
  if (pid <= 0) return std::nullopt;
  const std::string folder = root_ + "/" + std::to_string(pid);
  const auto stat = ReadSmallFile(folder + "/stat");
  if (!stat) return std::nullopt;
  const auto fields = ParseStat(*stat);
  // A zombie or dead process is reported as absent, as if it had already gone.
  if (!fields || fields->state == 'Z' || fields->state == 'X') return std::nullopt;

  ProcessEntry entry;
  entry.pid = pid;
  entry.state = fields->state;
  entry.startTime = fields->startTime;

  char target[4096];
  const ssize_t length = ::readlink((folder + "/exe").c_str(), target, sizeof target - 1);
  const std::string exe = length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
  // argv[0] is only needed when the executable link names nothing.
  std::string argv0;
  // Asked with the link alone, "?" means the link gave no name, so cmdline is read.
  if (ProcessNameFrom(exe, std::string_view(), std::string_view()) == "?") {
    const std::string cmdline = ReadSmallFile(folder + "/cmdline").value_or(std::string());
    // cmdline arguments are NUL-separated; without a NUL the whole text is argv[0].
    argv0 = cmdline.substr(0, cmdline.find('\0'));
  }
  entry.name = ProcessNameFrom(exe, argv0, fields->comm);
  if (!details) return entry;

  entry.openFiles = CountOpenFiles(folder + "/fd");
  if (const auto statm = ReadSmallFile(folder + "/statm")) {
    std::istringstream in(*statm);
    std::int64_t size = 0, resident = 0;
    // statm counts pages and its second value is resident pages; with 4096-byte pages each page
    // adds 4 KB.
    if (in >> size >> resident) entry.residentKb = resident * (::sysconf(_SC_PAGESIZE) / 1024);
  }
  return entry;
}

ProcessListing ProcProcessTable::List() { return ListWith(true); }

ProcessListing ProcProcessTable::ListNames() { return ListWith(false); }

ProcessListing ProcProcessTable::ListWith(bool details) {
  ProcessListing listing;
  DIR* dir = ::opendir(root_.c_str());
  if (!dir) {
    listing.error = "The process list cannot be read: " + root_ + ": " + std::strerror(errno);
    return listing;
  }
  std::vector<pid_t> pids;
  while (const dirent* entry = ::readdir(dir)) {
    if (!IsAllDigits(entry->d_name)) continue;
    const long pid = std::strtol(entry->d_name, nullptr, 10);
    if (pid > 0) pids.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(dir);
  // Sorted so the listing comes in pid order rather than directory order.
  std::sort(pids.begin(), pids.end());
  // A process that ends while the folder is read simply drops out.
  for (const pid_t pid : pids)
    if (auto entry = Read(pid, details)) listing.processes.push_back(std::move(*entry));
  listing.ok = true;
  return listing;
}

KillOutcome ProcProcessTable::Kill(const ProcessEntry& process) {
  if (process.pid <= 0) return {KillResult::NotFound, 0};
  // Hold the process by a pidfd first, then make sure it is still the one
  // listed: a pid reused after the listing is never signalled.
  UniqueFd handle;
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, process.pid, 0);
  // Without pidfd support (ENOSYS) the handle stays invalid and kill() by pid is used below; other
  // errors map through FromErrno, ESRCH to NotFound.
  if (fd < 0 && errno != ENOSYS) return FromErrno(errno);
  handle.Reset(static_cast<int>(fd));
#endif
  const auto now = Read(process.pid);
  // A process with the same pid but another start time is a different process and is reported
  // NotFound.
  if (!now || now->startTime != process.startTime) return {KillResult::NotFound, 0};
#ifdef SYS_pidfd_send_signal
  // The held pidfd reaches only the process checked above, even if the pid is reused between the
  // check and the signal.
  if (handle.valid()) {
    if (::syscall(SYS_pidfd_send_signal, handle.get(), SIGKILL, nullptr, 0) == 0) return {KillResult::Killed, 0};
    return FromErrno(errno);
  }
#endif
  if (::kill(process.pid, SIGKILL) == 0) return {KillResult::Killed, 0};
  return FromErrno(errno);
}

ProcessListing FakeProcessTable::List() {
  std::lock_guard lock(mutex_);
  ProcessListing listing;
  if (unreadable_) {
    listing.error = *unreadable_;
    return listing;
  }
  listing.ok = true;
  listing.processes = processes_;
  return listing;
}

KillOutcome FakeProcessTable::Kill(const ProcessEntry& process) {
  std::lock_guard lock(mutex_);
  // Every kill is recorded, whatever the preset outcome.
  kills_.push_back(process.pid);
  // Only a Killed outcome removes the entry, so a later List no longer shows it.
  if (outcome_.result == KillResult::Killed)
    std::erase_if(processes_, [&](const ProcessEntry& e) { return e.pid == process.pid; });
  return outcome_;
}

void FakeProcessTable::SetProcesses(std::vector<ProcessEntry> processes) {
  std::lock_guard lock(mutex_);
  processes_ = std::move(processes);
}

void FakeProcessTable::SetUnreadable(std::string reason) {
  std::lock_guard lock(mutex_);
  unreadable_ = std::move(reason);
}

void FakeProcessTable::SetKillOutcome(KillOutcome outcome) {
  std::lock_guard lock(mutex_);
  outcome_ = outcome;
}

std::vector<pid_t> FakeProcessTable::Kills() const {
  std::lock_guard lock(mutex_);
  return kills_;
}

std::shared_ptr<ProcessTableBase> ProcessTable() {
  // The first call with an empty slot stores a ProcProcessTable built with its default root.
  return Slot().GetOrSet([] { return std::make_shared<ProcProcessTable>(); });
}

std::shared_ptr<ProcessTableBase> SetProcessTable(std::shared_ptr<ProcessTableBase> table) {
  return Slot().Exchange(std::move(table));
}

}  // namespace korvane
