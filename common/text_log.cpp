#include "korvane/common/text_log.h"
#include "korvane/platform/unique_fd.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <vector>

#include "korvane/common/paths.h"
#include "korvane/common/settings_keys.h"
#include "korvane/platform/clock.h"
#include "korvane/platform/codepage.h"
#include "korvane/platform/file_io.h"
#include "korvane/platform/ini_file.h"
#include "korvane/platform/timed_mutex.h"

namespace korvane {

namespace {

std::chrono::system_clock::time_point Now() { return CurrentClock().Now(); }

struct LogSettings {
  bool useLog = false;
  std::int64_t limit = 10 * 1024;
  bool overwrite = false;
  bool backup = false;
};

// The four settings of the text log, read afresh from "Korvane.ini" (as
// `registry` names it) with the defaults of the program settings.
LogSettings ReadLogSettings(RegistryStore& registry) {
  LogSettings s;
  IniFile(GetIniFileName(registry)).Read([&](const IniDocument& doc) {
    s.useLog = ReadSettingFlag(doc, settings::kUseLog);
    s.limit = std::int64_t{ReadSettingNumber(doc, settings::kLogFileSize)} * 1024;
    s.overwrite = ReadSettingFlag(doc, settings::kOverwriteLog);
    s.backup = ReadSettingFlag(doc, settings::kBackupLog);
  });
  return s;
}

std::tm LocalTime(std::chrono::system_clock::time_point moment) { return ToLocalTime(moment); }

// Log folder + "Kv_LogFile_ddmmyyyy_hhmmss", without the extension.
std::string BackupStem(std::chrono::system_clock::time_point moment) {
  const std::tm tm = LocalTime(moment);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%02d%02d%04d_%02d%02d%02d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return GetAppPath() + "Log/Kv_LogFile_" + stamp;
}

std::string BackupCandidate(const std::string& stem, int n) {
  return n == 0 ? stem + ".log" : stem + "_" + std::to_string(n) + ".log";
}

constexpr int kMaxBackupSuffix = 100000;


// Opens the log file (creating it when Create) and takes the lock that all
// writers share, waiting for it as LockExclusive does with `limit`. The lock
// is on the file itself, which is only ever emptied in place; should the
// file be replaced while we wait, the new file is locked instead. The log
// never writes through a symbolic link (nor opens anything but a regular
// file): rotation would empty the file the link names. -1 with errno when
// the file cannot be opened (EWOULDBLOCK: the lock was not had in time).
int OpenAndLock(const std::string& name, bool create,
                std::optional<std::chrono::milliseconds> limit = std::nullopt) {
  LockedFile locked = OpenLockedFile(name, O_RDWR | O_APPEND | (create ? O_CREAT : 0), 0666, limit);
  if (!locked.Held()) {
    errno = locked.error;
    return -1;
  }
  return locked.fd.Release();
}

// The threads of this process wait their turn here, woken one by one, rather
// than poll the file's lock against each other: a storm of lines from many
// checks then loses none to the time-out. Never destroyed: a thread may
// still write a line while the process exits.
TimedMutex& ThisProcessWriters() {
  static TimedMutex* const writers = new TimedMutex;
  return *writers;
}

// The log file open and locked for a line (or a rotation), within
// kLogLockTimeout in all; `fd` is -1 with errno when it is not.
struct LockedLog {
  std::unique_lock<TimedMutex> turn;
  UniqueFd fd;
};

LockedLog LockLogForWrite(const std::string& name) {
  const auto deadline = std::chrono::steady_clock::now() + kLogLockTimeout;
  LockedLog log{std::unique_lock(ThisProcessWriters(), deadline), UniqueFd()};
  if (!log.turn.owns_lock()) {
    errno = EWOULDBLOCK;
    return log;
  }
  const auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 deadline - std::chrono::steady_clock::now()),
                             std::chrono::milliseconds(0));
  log.fd.Reset(OpenAndLock(name, true, left));
  return log;
}

// Copies the whole log (held open and locked as Fd) into a new backup file.
// False, with no backup file left behind, when the copy fails.
bool CopyToBackup(int fd, std::chrono::system_clock::time_point moment) {
  const std::string stem = BackupStem(moment);
  UniqueFd out;
  std::string name;
  for (int n = 0; n <= kMaxBackupSuffix && out.get() < 0; ++n) {
    name = BackupCandidate(stem, n);
    out.Reset(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (out.get() < 0 && errno != EEXIST) return false;
  }
  if (out.get() < 0) return false;

  bool ok = true;
  std::vector<char> buffer(1 << 16);
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    if (!WriteAllBytes(out.get(), buffer.data(), static_cast<std::size_t>(n))) {
      ok = false;
      break;
    }
    offset += n;
  }
  if (ok) ok = ::fsync(out.get()) == 0;
  if (!out.Close()) ok = false;
  if (!ok) ::unlink(name.c_str());
  return ok;
}

// The rotation step on the log file held open and locked as Fd.
void RotateLocked(int fd, const LogSettings& s) {
  struct stat st{};
  const std::int64_t size = ::fstat(fd, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
  if (size < s.limit) return;
  if (s.overwrite) {
    (void)::ftruncate(fd, 0);
    return;
  }
  if (s.backup && CopyToBackup(fd, Now())) (void)::ftruncate(fd, 0);
}

}  // namespace

std::string DateTimeToText(std::chrono::system_clock::time_point moment) {
  const std::tm tm = LocalTime(moment);
  const auto sinceSecond = moment - std::chrono::floor<std::chrono::seconds>(moment);
  // Written by hand: every check's row carries one.
  std::string text;
  text.reserve(19);
  const auto digits = [&text](int value, int width) {
    char buf[12];
    int n = 0;
    unsigned v = value < 0 ? 0u : static_cast<unsigned>(value);
    do {
      buf[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (n < width) buf[n++] = '0';
    while (n > 0) text.push_back(buf[--n]);
  };
  digits(tm.tm_mday, 2);
  text.push_back('.');
  digits(tm.tm_mon + 1, 2);
  text.push_back('.');
  digits(tm.tm_year + 1900, 4);
  if (tm.tm_hour == 0 && tm.tm_min == 0 && tm.tm_sec == 0 && sinceSecond.count() == 0) return text;
  text.push_back(' ');
  digits(tm.tm_hour, 2);
  text.push_back(':');
  digits(tm.tm_min, 2);
  text.push_back(':');
  digits(tm.tm_sec, 2);
  return text;
}

std::string GetLogFileName() { return GetAppPath() + "Log/Kv_LogFile.log"; }

std::string GetBackupLogFileName() {
  const std::string stem = BackupStem(Now());
  for (int n = 0; n < kMaxBackupSuffix; ++n) {
    std::string name = BackupCandidate(stem, n);
    if (::access(name.c_str(), F_OK) != 0) return name;
  }
  return BackupCandidate(stem, kMaxBackupSuffix);
}

bool IsLoggingEnabled() { return ReadSettingFlag(IniFile(GetIniFileName()), settings::kUseLog); }

void RotateLogFile() {
  try {
    const LogSettings settings = ReadLogSettings(*Registry());
    LockedLog log = LockLogForWrite(GetLogFileName());
    if (log.fd.get() < 0) return;  // no folder "Log" (or its lock held): nothing to rotate now
    RotateLocked(log.fd.get(), settings);
  } catch (...) {
    // Rotation never raises; the write that follows reports its own failure.
  }
}

void WriteLogLine(std::string_view message, std::string_view detail) {
  WriteLogLine(*Registry(), message, detail);
}

void WriteLogLine(RegistryStore& registry, std::string_view message, std::string_view detail) {
  const std::string name = GetAppPath(registry) + "Log/Kv_LogFile.log";
  const LogSettings settings = ReadLogSettings(registry);
  LockedLog log = LockLogForWrite(name);
  const UniqueFd& fd = log.fd;
  if (fd.get() < 0) {
    if (!settings.useLog) return;
    if (errno == EWOULDBLOCK)
      throw LogFileError("Cannot write the log file \"" + name + "\": another writer held its lock longer than " +
                         std::to_string(kLogLockTimeout.count()) + " ms");
    throw LogFileError("Cannot open the log file \"" + name + "\": " + std::strerror(errno));
  }
  RotateLocked(fd.get(), settings);
  if (!settings.useLog) return;

  std::string line = DateTimeToText(Now()) + " - " + std::string(message);
  if (!detail.empty()) line += " (" + std::string(detail) + ")";
  line = Utf8ToAnsi(line) + "\r\n";
  struct stat st{};
  const bool sized = ::fstat(fd.get(), &st) == 0;
  if (!WriteAllBytes(fd.get(), line.data(), line.size())) {
    const int error = errno;
    if (sized) (void)::ftruncate(fd.get(), st.st_size);  // take back a part of the line
    throw LogFileError("Cannot write the log file \"" + name + "\": " + std::strerror(error));
  }
}

namespace {

// Runs `write` (a WriteLogLine); when it raises, the line goes to standard
// error with the reason.
template <typename Write>
void LineOrStderr(std::string_view message, std::string_view detail, Write write) {
  std::string reason;
  try {
    write();
    return;
  } catch (const std::exception& e) {
    reason = e.what();
  } catch (...) {
    reason = "unknown error";
  }
  try {
    std::string line = DateTimeToText(Now()) + " - " + std::string(message);
    if (!detail.empty()) line += " (" + std::string(detail) + ")";
    line += " [not in the text log: " + reason + "]\n";
    // One write, so that lines of several threads never mix.
    (void)WriteAllBytes(STDERR_FILENO, line.data(), line.size());
  } catch (...) {
    // Out of memory for the line: standard error was the last place for it.
  }
}

}  // namespace

void WriteLogLineOrStderr(std::string_view message, std::string_view detail) {
  LineOrStderr(message, detail, [&] { WriteLogLine(message, detail); });
}

void WriteLogLineOrStderr(RegistryStore& registry, std::string_view message, std::string_view detail) {
  LineOrStderr(message, detail, [&] { WriteLogLine(registry, message, detail); });
}

void ClearLogFile() {
  UniqueFd fd(OpenAndLock(GetLogFileName(), false));
  if (fd.get() >= 0) (void)::ftruncate(fd.get(), 0);
}

}  // namespace korvane
