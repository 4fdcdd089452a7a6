// The event log on the systemd journal: read with sd-journal, written with
// sd_journal_sendv.

#include <pwd.h>
#include <sys/uio.h>
#include <systemd/sd-journal.h>

#include <charconv>
#include <cstring>

#include "korvane/platform/codepage.h"
#include "korvane/platform/event_log.h"

namespace korvane {

namespace {

// Fields this program writes with each entry and reads back, so its own entries keep their log,
// source, id, type and category.
constexpr std::string_view kFieldLog = "KORVANE_LOG";
constexpr std::string_view kFieldSource = "KORVANE_SOURCE";
constexpr std::string_view kFieldEventId = "KORVANE_EVENT_ID";
constexpr std::string_view kFieldType = "KORVANE_EVENT_TYPE";
constexpr std::string_view kFieldCategory = "KORVANE_CATEGORY";

// An open journal, closed with the object.
class Journal {
 public:
  // Raises EventLogError.
  explicit Journal(const std::vector<std::string>& files) {
    // No files opens the local journal; otherwise the named files, passed as the null-terminated
    // array sd-journal expects.
    int rc = 0;
    if (files.empty()) {
      rc = sd_journal_open(&j_, SD_JOURNAL_LOCAL_ONLY);
    } else {
      std::vector<const char*> paths;
      for (const auto& f : files) paths.push_back(f.c_str());
      paths.push_back(nullptr);
      rc = sd_journal_open_files(&j_, paths.data(), 0);
    }
    if (rc < 0) {
      // Cleared so the destructor does not close a journal that never opened.
      j_ = nullptr;
      throw EventLogError(std::string("the journal cannot be opened: ") + std::strerror(-rc));
    }
  }
  ~Journal() {
    if (j_) sd_journal_close(j_);
  }
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;
  sd_journal* get() const { return j_; }

  // The value of a field of the current entry.
  std::optional<std::string> Field(std::string_view name) const {
    const void* data = nullptr;
    size_t length = 0;
    // sd-journal returns the whole "NAME=value" pair; the checks below strip the name and '='. A
    // missing field gives nullopt.
    if (sd_journal_get_data(j_, std::string(name).c_str(), &data, &length) < 0) return std::nullopt;
    const std::string_view all(static_cast<const char*>(data), length);
    if (all.size() <= name.size() || all[name.size()] != '=') return std::nullopt;
    return std::string(all.substr(name.size() + 1));
  }

  std::string Cursor() const {
    char* cursor = nullptr;
    // sd-journal allocates the cursor with malloc, so it is freed here after copying; a failure
    // gives "".
    if (sd_journal_get_cursor(j_, &cursor) < 0 || !cursor) return std::string();
    std::string out(cursor);
    std::free(cursor);
    return out;
  }

 private:
  sd_journal* j_ = nullptr;
};

// The whole text must be a signed decimal; a missing field or stray characters give nullopt.
std::optional<long long> Number(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  long long n = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return n;
}

// The log of the current entry.
std::string LogOfEntry(const Journal& j) {
  // The own field counts only when it names one of the three logs: LogForSource maps any other
  // text to the application log, which then fails the comparison, and the entry is classified by
  // its standard fields instead.
  if (const auto own = j.Field(kFieldLog)) {
    const std::string log = LogForSource(*own);
    if (SameTextNoCase(log, *own)) return log;
  }
  const auto facility = Number(j.Field("SYSLOG_FACILITY"));
  const auto transport = j.Field("_TRANSPORT").value_or(std::string());
  // Syslog facilities 4 (auth) and 10 (authpriv), and audit records, belong to the security log.
  if ((facility && (*facility == 4 || *facility == 10)) || transport == "audit") return std::string(kEventLogSecurity);
  if (transport == "kernel" || transport == "driver") return std::string(kEventLogSystem);
  // A system unit: a unit of the system manager, not of a user's.
  if (j.Field("_SYSTEMD_UNIT") && !j.Field("_SYSTEMD_USER_UNIT")) return std::string(kEventLogSystem);
  return std::string(kEventLogApplication);
}

EventRecordType TypeOfEntry(const Journal& j) {
  // The own type field, when it holds one of these codes, wins over the syslog priority.
  if (const auto own = Number(j.Field(kFieldType))) {
    switch (*own) {
      case 0: return EventRecordType::Success;
      case 1: return EventRecordType::Error;
      case 2: return EventRecordType::Warning;
      case 4: return EventRecordType::Information;
      case 8: return EventRecordType::AuditSuccess;
      case 16: return EventRecordType::AuditFailure;
      default: break;
    }
  }
  const auto priority = Number(j.Field("PRIORITY"));
  if (!priority) return EventRecordType::Information;
  // Syslog priorities 0 to 3 (emergency to error) read as errors and 4 as a warning; anything
  // else, or no priority, reads as information.
  if (*priority <= 3) return EventRecordType::Error;
  if (*priority == 4) return EventRecordType::Warning;
  return EventRecordType::Information;
}

EventRecord RecordOfEntry(const Journal& j, std::string log) {
  EventRecord r;
  r.log = std::move(log);
  r.position = j.Cursor();
  r.type = TypeOfEntry(j);
  // Source falls back through the own field, SYSLOG_IDENTIFIER, _COMM and _SYSTEMD_UNIT, then "".
  r.source = j.Field(kFieldSource)
                 .value_or(j.Field("SYSLOG_IDENTIFIER").value_or(j.Field("_COMM").value_or(
                     j.Field("_SYSTEMD_UNIT").value_or(std::string()))));
  r.eventId = static_cast<std::uint32_t>(Number(j.Field(kFieldEventId)).value_or(0));
  r.category = static_cast<std::uint16_t>(Number(j.Field(kFieldCategory)).value_or(0));
  // The user stays empty when the entry has no _UID; a uid without a passwd entry is kept as its
  // number.
  if (const auto uid = Number(j.Field("_UID"))) {
    const passwd* pw = ::getpwuid(static_cast<uid_t>(*uid));
    r.user = pw ? pw->pw_name : std::to_string(*uid);
  }
  r.message = j.Field("MESSAGE").value_or(std::string());
  std::uint64_t usec = 0;
  // The realtime stamp is in microseconds; whole seconds are kept.
  if (sd_journal_get_realtime_usec(j.get(), &usec) >= 0) r.timeWritten = static_cast<std::int64_t>(usec / 1000000);
  return r;
}

// Syslog priorities: 3 error, 4 warning, 5 notice, 6 information. TypeOfEntry reads 5 and 6 both
// as information, but the own type field written beside them restores the exact type.
int Priority(EventRecordType type) {
  switch (type) {
    case EventRecordType::Error:
    case EventRecordType::AuditFailure: return 3;
    case EventRecordType::Warning: return 4;
    case EventRecordType::AuditSuccess: return 5;
    default: return 6;
  }
}

int SendToJournal(const std::vector<std::string>& fields) {
  std::vector<iovec> iov;
  // The iovecs point into the strings, which stay alive for the call; const_cast only because
  // iovec's pointer is not const.
  for (const auto& f : fields) iov.push_back({const_cast<char*>(f.data()), f.size()});
  return sd_journal_sendv(iov.data(), static_cast<int>(iov.size()));
}

}  // namespace

JournalEventLog::JournalEventLog(JournalEventLogOptions options) : options_(std::move(options)) {}

std::vector<std::string> JournalEventLog::ListLogs() {
  return {std::string(kEventLogApplication), std::string(kEventLogSecurity), std::string(kEventLogSystem)};
}

std::optional<std::string> JournalEventLog::EndPosition(std::string_view log) {
  if (!FindLog(log)) return std::nullopt;
  try {
    // The newest entry of the whole journal: every later entry of the log
    // comes after it.
    Journal j(options_.files);
    // A position names a spot in the whole journal, so the log's end is the newest entry of any
    // log.
    if (sd_journal_seek_tail(j.get()) < 0) return std::nullopt;
    const int rc = sd_journal_previous(j.get());
    if (rc < 0) return std::nullopt;
    // sd_journal_previous returns 0 for an empty journal, which gives the empty position.
    return rc == 0 ? std::string() : j.Cursor();
  } catch (const EventLogError&) {
    return std::nullopt;
  }
}

EventReadResult JournalEventLog::ReadAfter(std::string_view log, std::string_view position, std::size_t limit) {
  EventReadResult result;
  result.nextPosition = std::string(position);
  const auto name = FindLog(log);
  if (!name) {
    result.error = "there is no event log \"" + std::string(log) + "\"";
    return result;
  }
  try {
    Journal j(options_.files);
    const std::string cursor(position);
    // The empty position starts at the head.
    int rc = cursor.empty() ? sd_journal_seek_head(j.get()) : sd_journal_seek_cursor(j.get(), cursor.c_str());
    if (rc < 0) throw EventLogError("the journal cannot be positioned: " + std::string(std::strerror(-rc)));
    rc = sd_journal_next(j.get());
    // After seek_cursor, the next step lands on the entry of the cursor when it still exists, or
    // else on the nearest one. The first is skipped as already read; the second is new and stays,
    // with the position marked lost.
    if (rc > 0 && !cursor.empty()) {
      // The entry of the position itself was read before; when it is gone,
      // the entry nearest to it is the first new one.
      if (sd_journal_test_cursor(j.get(), cursor.c_str()) > 0)
        rc = sd_journal_next(j.get());
      else
        result.positionLost = true;
    }
    for (; rc > 0; rc = sd_journal_next(j.get())) {
      // The limit is checked before the cursor moves on, so the next read starts at the first
      // entry not taken.
      if (result.records.size() >= limit) break;
      // Entries of other logs are passed over for good as well.
      result.nextPosition = j.Cursor();
      const std::string entryLog = LogOfEntry(j);
      if (entryLog == *name) result.records.push_back(RecordOfEntry(j, entryLog));
    }
    // A negative code mid-walk fails the whole read, not just the rest of it.
    if (rc < 0) throw EventLogError("the journal cannot be read: " + std::string(std::strerror(-rc)));
    result.ok = true;
  } catch (const EventLogError& e) {
    // As in the built-in store: on failure no records, and the caller keeps its old position.
    result.records.clear();
    result.nextPosition = std::string(position);
    result.error = e.what();
  }
  return result;
}

std::optional<std::uint64_t> JournalEventLog::CountRecords(std::string_view log) {
  const auto name = FindLog(log);
  if (!name) return std::nullopt;
  try {
    Journal j(options_.files);
    std::uint64_t count = 0;
    int rc = 0;
    // A fresh journal starts before its first entry, so this walks every entry of every log to
    // count one, and the cost grows with the whole journal.
    for (rc = sd_journal_next(j.get()); rc > 0; rc = sd_journal_next(j.get()))
      if (LogOfEntry(j) == *name) ++count;
    if (rc < 0) return std::nullopt;
    return count;
  } catch (const EventLogError&) {
    return std::nullopt;
  }
}

std::vector<std::string> JournalEventLog::EntryFields(std::string_view log, const NewEventRecord& record) {
  const std::string target = LogForSource(log);
  // Security entries get facility 10 (authpriv) and system entries 3 (daemon); all others 1
  // (user). LogOfEntry maps 10 back to the security log even without the own log field.
  const int facility = target == kEventLogSecurity ? 10 : target == kEventLogSystem ? 3 : 1;
  return {
      "MESSAGE=" + record.message,
      "PRIORITY=" + std::to_string(Priority(record.type)),
      "SYSLOG_FACILITY=" + std::to_string(facility),
      "SYSLOG_IDENTIFIER=" + record.source,
      std::string(kFieldLog) + "=" + target,
      std::string(kFieldSource) + "=" + record.source,
      std::string(kFieldEventId) + "=" + std::to_string(record.eventId),
      std::string(kFieldType) + "=" + std::to_string(static_cast<int>(record.type)),
      std::string(kFieldCategory) + "=" + std::to_string(record.category),
  };
}

void JournalEventLog::Append(std::string_view log, const NewEventRecord& record) {
  const auto name = FindLog(log);
  if (!name) throw EventLogError("there is no event log \"" + std::string(log) + "\"");
  const auto fields = EntryFields(*name, record);
  // When options_.send is set it receives the fields instead of the journal; both report failure
  // as a negative errno.
  const int rc = options_.send ? options_.send(fields) : SendToJournal(fields);
  if (rc < 0)
    throw EventLogError("the event log \"" + *name + "\" cannot be written to the journal: " + std::strerror(-rc));
}

}  // namespace korvane
