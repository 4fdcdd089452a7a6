/*
 * Lists users' terminal sessions from utmp and writes text straight to a terminal device, behind a
 * process-wide Terminals object that can be swapped. Sessions reads utmp under gUtmpMutex because
 * the utmpx routines share one cursor. WriteToTerminalDevice checks the path and the opened file
 * before writing. CurrentTerminals gives the slot a SystemTerminals factory, and SetTerminals
 * exchanges the slot's object.
 */
#include "korvane/platform/terminals.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utmpx.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "korvane/platform/process_slot.h"

namespace korvane {
namespace {

ProcessSlot<Terminals>& Slot() {
  static ProcessSlot<Terminals> slot;
  return slot;
}

// utmp is one file for the whole process: its reading routines keep state.
std::mutex gUtmpMutex;

}  // namespace

std::vector<TerminalSession> SystemTerminals::Sessions() {
  std::vector<TerminalSession> sessions;
  std::lock_guard lock(gUtmpMutex);
  ::setutxent();
  while (const utmpx* entry = ::getutxent()) {
    if (entry->ut_type != USER_PROCESS) continue;
    // A utmpx field need not end in a NUL when full, so strnlen bounds each copy by the field's
    // size.
    const std::string user(entry->ut_user, strnlen(entry->ut_user, sizeof entry->ut_user));
    const std::string line(entry->ut_line, strnlen(entry->ut_line, sizeof entry->ut_line));
    if (user.empty() || line.empty()) continue;
    sessions.push_back({user, line.starts_with("/dev/") ? line : "/dev/" + line});
  }
  ::endutxent();
  return sessions;
}

bool SystemTerminals::Write(const std::string& device, std::string_view text) {
  return WriteToTerminalDevice(device, text);
}

bool WriteToTerminalDevice(const std::string& device, std::string_view text) {
  // utmp is written by others: take only a plain path under /dev.
  if (!device.starts_with("/dev/") || device.find("/../") != std::string::npos || device.ends_with("/..")) return false;
  // O_NOFOLLOW refuses a final symlink, and O_NOCTTY keeps the tty from becoming this process's
  // controlling terminal. With O_NONBLOCK, a stalled terminal fails the write instead of hanging
  // it.
  const int fd = ::open(device.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info{};
  // The checks run on the opened descriptor, so they test the very file that will be written.
  bool ok = ::fstat(fd, &info) == 0 && S_ISCHR(info.st_mode) && ::isatty(fd) == 1;
  while (ok && !text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ok;
}

std::shared_ptr<Terminals> CurrentTerminals() {
  return Slot().GetOrSet([] { return std::make_shared<SystemTerminals>(); });
}

std::shared_ptr<Terminals> SetTerminals(std::shared_ptr<Terminals> terminals) {
  return Slot().Exchange(std::move(terminals));
}

}  // namespace korvane
