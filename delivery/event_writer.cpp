// The event-log writer: event-log requests into the machine's event log.

#include "korvane/delivery/event_writer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <ostream>
#include <vector>

#include "korvane/common/cipher.h"
#include "korvane/common/paths.h"
#include "korvane/platform/codepage.h"
#include "korvane/platform/ini_file.h"
#include "korvane/platform/service_backend.h"
#include "korvane/platform/unique_fd.h"

namespace korvane {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSection = "ev";

// A 32-bit number in decimal (an optional sign) or hexadecimal ("$" or
// "0x"); empty for anything else.
std::optional<std::uint32_t> ParseNumber(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.starts_with("$")) {
    base = 16;
    text.remove_prefix(1);
  } else if (text.starts_with("0x") || text.starts_with("0X")) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (base == 10 && n > (negative ? 2147483648ULL : 2147483647ULL)) return std::nullopt;
  if (base == 16 && n > 0xFFFFFFFFULL) return std::nullopt;
  return static_cast<std::uint32_t>(negative ? (~n + 1) : n);
}

}  // namespace

EventRecordType EventTypeFromText(std::string_view text) {
  if (text == "0") return EventRecordType::Information;
  if (text == "1") return EventRecordType::Warning;
  if (text == "2") return EventRecordType::Error;
  if (text == "3") return EventRecordType::AuditSuccess;
  if (text == "4") return EventRecordType::AuditFailure;
  return EventRecordType::Success;
}

std::optional<std::string> WriteRequestRecord(const std::string& path, EventLog& log) {
  try {
    // Anything but a regular file (a FIFO would block the reader) is no
    // request.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ELOOP) return std::string("it is not a regular file");
      return "it cannot be read: " + std::string(std::strerror(errno));
    }
    const UniqueFd file(fd);
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::string("it is not a regular file");
    // A request is a few lines: one of any size is never read whole.
    if (st.st_size > static_cast<off_t>(kMaxEventRequestBytes))
      return "it is larger than " + std::to_string(kMaxEventRequestBytes) + " bytes (" + std::to_string(st.st_size) +
             " bytes)";
    std::string bytes(kMaxEventRequestBytes + 1, '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return "it cannot be read: " + std::string(std::strerror(errno));
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    // It may have grown since it was measured.
    if (got > kMaxEventRequestBytes)
      return "it is larger than " + std::to_string(kMaxEventRequestBytes) + " bytes";
    bytes.resize(got);
    const IniDocument doc = IniDocument::Parse(bytes);
    const std::string host = doc.ReadString(kSection, "Host", "");
    const std::string source = doc.ReadString(kSection, "EventSource", "");
    const std::string message = doc.ReadString(kSection, "EventMessage", "");
    const std::string type = doc.ReadString(kSection, "EventType", "");
    const std::string id = doc.ReadString(kSection, "EventID", "");
    const std::string category = doc.ReadString(kSection, "EventCategory", "");
    // The password serves only to reach another computer, which Linux
    // cannot: it is deciphered as the request format asks and then dropped.
    try {
      (void)DecryptText(doc.ReadString(kSection, "Password", ""));
    } catch (const std::exception&) {
      // A password that does not decipher plays no part in a local write.
    }
    if (!host.empty() && !IsLocalComputer(host))
      return "the event log of another computer (\"" + host + "\") cannot be written from Linux";
    const auto eventId = ParseNumber(id);
    if (!eventId) return "the event id \"" + id + "\" is no number";
    const auto eventCategory = ParseNumber(category);
    if (!eventCategory) return "the event category \"" + category + "\" is no number";
    NewEventRecord record;
    record.type = EventTypeFromText(type);
    record.source = source;
    record.eventId = *eventId;
    record.category = static_cast<std::uint16_t>(*eventCategory & 0xFFFF);
    record.message = message;
    log.Append(LogForSource(source), record);
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

EventWriterPass WriteEventRequests(const std::string& folder, EventLog& log, std::ostream& errors) {
  EventWriterPass pass;
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // "*.ev" in any letter case, as the request folder's pattern matches.
    if (name.size() > 3 && name.front() != '.' && SameTextNoCase(std::string_view(name).substr(name.size() - 3), ".ev"))
      names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const std::string path = folder + name;
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;  // no request, and not ours to remove
    const auto problem = WriteRequestRecord(path, log);
    if (problem) {
      ++pass.failed;
      errors << "HalvikJournal: the request \"" << path << "\" is not written: " << *problem << std::endl;
    } else {
      ++pass.written;
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      errors << "HalvikJournal: the request \"" << path << "\" cannot be deleted" << std::endl;
  }
  return pass;
}

int RunEventWriter(std::chrono::milliseconds period, std::ostream& errors) {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  // The stop signals are taken by the wait between passes, never in the
  // middle of a request.
  if (::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr) != 0) {
    errors << "HalvikJournal: the stop signals cannot be set up" << std::endl;
    return 1;
  }
  for (;;) {
    try {
      const auto log = MachineEventLog();
      WriteEventRequests(GetAppPath() + "ev/", *log, errors);
    } catch (const std::exception& e) {
      errors << "HalvikJournal: the pass failed: " << e.what() << std::endl;
    }
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(period);
    timespec wait{static_cast<time_t>(secs.count()),
                  static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(period - secs).count())};
    for (;;) {
      const int sig = ::sigtimedwait(&stopSignals, nullptr, &wait);
      if (sig == SIGTERM || sig == SIGINT) return 0;
      if (sig < 0 && errno == EINTR) continue;  // another signal: the wait goes on (a little longer at most)
      break;  // the period is over
    }
  }
}

}  // namespace korvane
