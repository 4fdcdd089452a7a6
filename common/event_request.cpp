#include "korvane/common/event_request.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "korvane/common/cipher.h"
#include "korvane/common/paths.h"
#include "korvane/platform/ini_file.h"

namespace korvane {

namespace {

constexpr std::string_view kSection = "ev";
constexpr int kMaxSuffix = 100000;

[[noreturn]] void Fail(const std::string& folder, const std::string& what, int err) {
  throw std::runtime_error("The event-log request cannot be written into \"" + folder + "\": " + what +
                           (err ? std::string(" (") + std::strerror(err) + ")" : std::string()));
}

bool WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// "ev/" is readable by its owner only: a folder of ours that is open to
// others is closed.
void KeepFolderPrivate(const std::string& folder) {
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0) Fail(folder, "the folder does not exist", errno);
  if (!S_ISDIR(st.st_mode)) Fail(folder, "it is not a folder", 0);
  if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) (void)::chmod(folder.c_str(), st.st_mode & 0700);
}

// Gives the complete file behind Fd (or the named file Temp) a final name
// that no other file has: Base + ".ev", else Base + "_<n>.ev". Empty when
// an unnamed file cannot be linked on this system.
std::string Publish(const std::string& folder, const std::string& base, int fd, const std::string& temp) {
  const std::string procPath = "/proc/self/fd/" + std::to_string(fd);
  for (int n = 0; n < kMaxSuffix; ++n) {
    const std::string name = folder + base + (n == 0 ? std::string() : "_" + std::to_string(n)) + ".ev";
    const int rc = temp.empty() ? ::linkat(AT_FDCWD, procPath.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW)
                                : ::link(temp.c_str(), name.c_str());
    if (rc == 0) return name;
    if (errno == EEXIST) continue;
    if (temp.empty() && n == 0) return std::string();
    Fail(folder, "the request cannot be given its name", errno);
  }
  Fail(folder, "no free name is left for this second", 0);
}

// Writes Bytes into a new file of Folder and publishes it. Unnamed: an
// unnamed file (O_TMPFILE), else a hidden named one whose name the reader
// never takes (it does not end in ".ev").
std::string WriteAndPublish(const std::string& folder, const std::string& base, const std::string& bytes,
                            bool unnamed) {
  static std::atomic<unsigned> counter{0};
  std::string temp;
  int fd = -1;
  if (unnamed) {
    fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return std::string();
  } else {
    temp = folder + "." + base + "." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1)) +
           ".tmp";
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) Fail(folder, "no temporary file can be made", errno);
  }
  auto cleanup = [&]() {
    ::close(fd);
    if (!temp.empty()) ::unlink(temp.c_str());
  };
  std::string name;
  try {
    if (!WriteAll(fd, bytes) || ::fsync(fd) != 0) Fail(folder, "the request cannot be written", errno);
    name = Publish(folder, base, fd, temp);
  } catch (...) {
    cleanup();
    throw;
  }
  cleanup();
  return name;
}

}  // namespace

std::string EventRequestBaseName(const std::tm& t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d%02d%04d_%02d%02d%02d", t.tm_mday, t.tm_mon + 1, t.tm_year + 1900, t.tm_hour,
                t.tm_min, t.tm_sec);
  return buf;
}

std::string WriteEventRequestFile(const std::string& folderIn, const EventRequest& request, std::time_t when) {
  const std::string folder = IncludeTrailingSlash(folderIn);
  std::tm local{};
  ::localtime_r(&when, &local);
  const std::string base = EventRequestBaseName(local);

  IniDocument doc;
  doc.WriteString(kSection, "Host", request.host);
  doc.WriteString(kSection, "User", request.user);
  doc.WriteString(kSection, "Password", EncryptText(request.password));
  doc.WriteString(kSection, "EventSource", request.eventSource);
  doc.WriteString(kSection, "EventMessage", request.eventMessage);
  doc.WriteString(kSection, "EventType", std::to_string(request.eventType));
  doc.WriteString(kSection, "EventID", std::to_string(request.eventId));
  doc.WriteString(kSection, "EventCategory", std::to_string(request.eventCategory));
  const std::string bytes = doc.Serialize();

  KeepFolderPrivate(folder);
  std::string name = WriteAndPublish(folder, base, bytes, true);
  if (name.empty()) name = WriteAndPublish(folder, base, bytes, false);
  return name;
}

void WriteEventRequest(std::string_view host, std::string_view user, std::string_view password,
                       std::string_view eventSource, std::string_view eventMessage, std::int32_t eventId,
                       std::int32_t eventType, std::int32_t eventCategory) {
  const std::time_t now = std::time(nullptr);
  const std::string folder = IncludeTrailingSlash(ReadMachineRegistryStringStrict(kKorvaneKey, "AppPath")) + "ev/";
  EventRequest request{std::string(host),         std::string(user), std::string(password),
                       std::string(eventSource),  std::string(eventMessage), eventId, eventType, eventCategory};
  WriteEventRequestFile(folder, request, now);
}

}  // namespace korvane
