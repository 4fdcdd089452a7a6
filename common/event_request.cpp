/*
 * Writes an event-log request as a new INI file in the installation's "ev/" folder.
 * WriteEventRequest takes the clock's current time and the AppPath registry value, and hands its
 * arguments as an EventRequest to WriteEventRequestFile. That routine fills section "ev" with the
 * values, enciphering the password, and checks that the folder exists and is private. It then has
 * IniFile create an owner-only file named after the local time. Failures come out as
 * std::runtime_error naming the folder.
 */
#include "korvane/common/event_request.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "korvane/common/cipher.h"
#include "korvane/common/paths.h"
#include "korvane/platform/clock.h"
#include "korvane/platform/ini_file.h"

namespace korvane {

namespace {

constexpr std::string_view kSection = "ev";
constexpr int kMaxSuffix = 100000;

[[noreturn]] void Fail(const std::string& folder, const std::string& what, int err) {
  // The system error text is added only when err is nonzero.
  throw std::runtime_error("The event-log request cannot be written into \"" + folder + "\": " + what +
                           (err ? std::string(" (") + std::strerror(err) + ")" : std::string()));
}

// "ev/" is readable by its owner only: a folder of ours that is open to
// others is closed.
void KeepFolderPrivate(const std::string& folder) {
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0) Fail(folder, "the folder does not exist", errno);
  if (!S_ISDIR(st.st_mode)) Fail(folder, "it is not a folder", 0);
  // Only a folder owned by the effective user is narrowed to its owner bits; a failing chmod is
  // ignored.
  if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) (void)::chmod(folder.c_str(), st.st_mode & 0700);
}

}  // namespace

std::string EventRequestBaseName(const std::tm& t) {
  char buf[32];
  // tm_mon counts from 0 and tm_year from 1900; the name runs day, month, year, then hour, minute,
  // second.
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

  // Checked after the document is built but before any file exists, so a missing folder raises
  // without leaving a file.
  KeepFolderPrivate(folder);
  // The file appears whole under a name no other request has: the time, or
  // the time and "_1", "_2", ... when several requests share one second.
  try {
    // n 0 gives base + ".ev", and n 3 gives base + "_3.ev".
    return IniFile::CreateNew(
        folder, [&](int n) { return base + (n == 0 ? std::string() : "_" + std::to_string(n)) + ".ev"; },
        kMaxSuffix, doc, IniFileAccess::OwnerOnly);
  } catch (const IniError& e) {
    // Fail never returns, so nothing is returned after the catch.
    Fail(folder, e.what(), 0);
  }
}

void WriteEventRequest(std::string_view host, std::string_view user, std::string_view password,
                       std::string_view eventSource, std::string_view eventMessage, std::int32_t eventId,
                       std::int32_t eventType, std::int32_t eventCategory) {
  const std::time_t now = std::chrono::system_clock::to_time_t(CurrentClock().Now());
  const std::string folder = IncludeTrailingSlash(ReadMachineRegistryStringStrict(kKorvaneKey, "AppPath")) + "ev/";
  EventRequest request{std::string(host),         std::string(user), std::string(password),
                       std::string(eventSource),  std::string(eventMessage), eventId, eventType, eventCategory};
  WriteEventRequestFile(folder, request, now);
}

}  // namespace korvane
