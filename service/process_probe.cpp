// The watchdog's reading of /proc.

#include "korvane/service/process_probe.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <fstream>

#include "korvane/platform/codepage.h"

namespace korvane {

namespace {

// Keeps what follows the last slash: /usr/bin/KorvaneEngine gives KorvaneEngine, and a name
// without a slash is kept whole.
std::string BaseName(std::string path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Accepts only non-empty, all-digit names, so ., .. and self are skipped. The value is checked
// against INT_MAX after each digit, which keeps it from overflowing.
std::optional<pid_t> PidFromName(const char* name) {
  if (!*name) return std::nullopt;
  long long value = 0;
  for (const char* p = name; *p; ++p) {
    if (*p < '0' || *p > '9') return std::nullopt;
    value = value * 10 + (*p - '0');
    if (value > INT_MAX) return std::nullopt;
  }
  return static_cast<pid_t>(value);
}

}  // namespace

// Tries the exe link, then argv[0] from cmdline, then comm. The exe link is unreadable for kernel
// threads and often for other users' processes.
std::optional<std::string> ProcProbe::NameOf(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  char buf[PATH_MAX];
  // readlink writes no NUL, so only the n bytes it returns are used.
  const ssize_t n = ::readlink((base + "/exe").c_str(), buf, sizeof buf - 1);
  if (n > 0) {
    std::string exe(buf, static_cast<std::size_t>(n));
    constexpr std::string_view kDeleted = " (deleted)";
    // The kernel marks a replaced or removed executable with this suffix; stripping it keeps the
    // old process matching by name.
    if (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
    const std::string name = BaseName(exe);
    if (!name.empty()) return name;
  }
  std::ifstream cmdline(base + "/cmdline", std::ios::binary);
  std::string argv0;
  if (cmdline && std::getline(cmdline, argv0, '\0') && !argv0.empty()) return BaseName(argv0);
  std::ifstream comm(base + "/comm");
  std::string name;
  if (comm && std::getline(comm, name) && !name.empty()) return name;
  return std::nullopt;
}

std::vector<ProcessEntry> ProcProbe::List() {
  std::vector<ProcessEntry> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (const dirent* e = ::readdir(dir)) {
    const auto pid = PidFromName(e->d_name);
    if (!pid) continue;
    // A process that ended while the list was read is left out.
    if (auto name = NameOf(*pid)) out.push_back({*pid, std::move(*name)});
  }
  ::closedir(dir);
  // readdir gives no set order, so the sort is what makes the list ascend by pid.
  std::sort(out.begin(), out.end(), [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
  return out;
}

std::optional<std::int64_t> ProcProbe::OpenDescriptors(pid_t pid) {
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!dir) return std::nullopt;
  std::int64_t count = 0;
  // Entries in fd are descriptor numbers, and the digit test leaves out . and ..
  while (const dirent* e = ::readdir(dir))
    if (PidFromName(e->d_name)) ++count;
  ::closedir(dir);
  return count;
}

std::optional<std::int64_t> ProcProbe::ResidentKB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("VmRSS:")) continue;
    try {
      // stoll skips the spaces after the six-letter prefix and stops at kB.
      return std::stoll(line.substr(6));  // "VmRSS:    1234 kB"
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;  // gone, or a kernel thread without memory of its own
}

std::optional<pid_t> FirstProcessNamed(ProcessProbe& probe, const std::string& name) {
  for (const auto& p : probe.List())
    if (SameTextNoCase(p.name, name)) return p.pid;
  return std::nullopt;
}

}  // namespace korvane
