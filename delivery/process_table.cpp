/*
 * Walks /proc to find a running program. IsProgramRunning tries each numeric entry with
 * ProcessNameOf, which drops ended processes by the state letter of stat, then names the process
 * from the exe link, the first cmdline argument or comm, in that order. Nothing is cached: each
 * question rereads /proc, and a process that ends mid-walk yields no name and is skipped.
 */
#include "korvane/delivery/process_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "korvane/platform/codepage.h"

namespace korvane {

namespace {

// The part after the last "/", or the whole text without one: "/usr/bin/foo" gives "foo", while a
// text ending in "/" gives an empty name.
std::string BaseName(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The first 4096 bytes of a file of /proc; empty when it cannot be read.
std::string ReadSmallFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buffer[4096];
  std::size_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer + total, sizeof buffer - total);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
    if (total == sizeof buffer) break;
  }
  ::close(fd);
  return std::string(buffer, total);
}

// The state letter of /proc/<pid>/stat; 0 when the process is gone.
char ProcessState(pid_t pid) {
  const std::string stat = ReadSmallFile("/proc/" + std::to_string(pid) + "/stat");
  // The name in parentheses may itself hold ")" or spaces, so the last ")" is searched: in "42 (a)
  // b) S 1" the letter two places after it is "S".
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return 0;
  return stat[close + 2];
}

}  // namespace

std::optional<std::string> ProcessNameOf(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/";
  const char state = ProcessState(pid);
  if (state == 0 || state == 'Z' || state == 'X') return std::nullopt;

  char target[4096];
  const ssize_t n = ::readlink((dir + "exe").c_str(), target, sizeof target - 1);
  if (n > 0) {
    std::string exe(target, static_cast<std::size_t>(n));
    constexpr std::string_view kDeleted = " (deleted)";
    // The kernel adds " (deleted)" to the link of a removed or replaced executable; it is cut so
    // the program still matches its name.
    if (exe.size() > kDeleted.size() && exe.compare(exe.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
      exe.resize(exe.size() - kDeleted.size());
    const std::string name = BaseName(exe);
    if (!name.empty()) return name;
  }
  // The executable of another user's process cannot be read: its argv[0].
  const std::string cmdline = ReadSmallFile(dir + "cmdline");
  // cmdline holds the arguments separated by NUL bytes, so the text up to the first one is
  // argv[0]; an empty cmdline goes on to comm.
  const std::string argv0 = BaseName(cmdline.substr(0, cmdline.find('\0')));
  if (!argv0.empty()) return argv0;
  std::string comm = ReadSmallFile(dir + "comm");
  while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\r')) comm.pop_back();
  if (comm.empty()) return std::nullopt;
  return comm;
}

bool ProcProcessTable::IsProgramRunning(std::string_view fileName) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // Only names made wholly of digits with a positive value are processes; "self" and similar
    // entries are skipped.
    if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
    const auto name = ProcessNameOf(static_cast<pid_t>(pid));
    if (name && AnsiEqualNoCase(Utf8ToAnsi(*name), Utf8ToAnsi(fileName))) {
      found = true;
      break;
    }
  }
  ::closedir(proc);
  return found;
}

}  // namespace korvane
