// The event-log interface: what every back end shares, the test double and
// the choice of the back end.

#include "korvane/platform/event_log.h"
#include "korvane/platform/process_slot.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>

#include "korvane/platform/clock.h"
#include "korvane/platform/codepage.h"
#include "korvane/platform/registry.h"

namespace korvane {

namespace {

// journald counts as running only when its socket path exists and is a socket.
bool JournaldRuns() {
  struct stat st{};
  return ::stat("/run/systemd/journal/socket", &st) == 0 && S_ISSOCK(st.st_mode);
}

// Process-wide holder for a log handed to SetEventLog; built on first use.
ProcessSlot<EventLog>& Slot() {
  static ProcessSlot<EventLog> slot;
  return slot;
}

// The three fixed log names; the memory double lists exactly these, and LogForSource matches
// against them.
const std::vector<std::string>& LogNames() {
  static const std::vector<std::string> names{std::string(kEventLogApplication), std::string(kEventLogSecurity),
                                              std::string(kEventLogSystem)};
  return names;
}

// The whole text must be an unsigned decimal number: "", "12x" and "-1" all give nullopt.
std::optional<std::uint64_t> ParseNumber(std::string_view text) {
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

}  // namespace

// Case-insensitive match that returns the log's own spelling as ListLogs gives it, so callers can
// compare names exactly afterwards.
std::optional<std::string> EventLog::FindLog(std::string_view name) {
  for (const auto& log : ListLogs())
    if (SameTextNoCase(log, name)) return log;
  return std::nullopt;
}

// Any name that is not one of the three logs falls to the application log.
std::string LogForSource(std::string_view source) {
  for (const auto& log : LogNames())
    if (SameTextNoCase(log, source)) return log;
  return std::string(kEventLogApplication);
}

// ------------------------------------------------------------- test double

std::vector<std::string> MemoryEventLog::ListLogs() { return LogNames(); }

void MemoryEventLog::SetBroken(bool broken) {
  std::lock_guard lock(mutex_);
  broken_ = broken;
}

// An empty log has the empty position, which means "before every record".
std::optional<std::string> MemoryEventLog::EndPosition(std::string_view log) {
  const auto name = FindLog(log);
  std::lock_guard lock(mutex_);
  if (broken_ || !name) return std::nullopt;
  const auto& records = logs_[*name];
  return records.empty() ? std::string() : records.back().position;
}

EventReadResult MemoryEventLog::ReadAfter(std::string_view log, std::string_view position, std::size_t limit) {
  EventReadResult result;
  const auto name = FindLog(log);
  std::lock_guard lock(mutex_);
  if (broken_ || !name) {
    result.error = "the event log \"" + std::string(log) + "\" cannot be opened";
    return result;
  }
  // The empty position reads from the start; a position that is not a number leaves `after` empty.
  const auto after = position.empty() ? std::optional<std::uint64_t>(0) : ParseNumber(position);
  const auto& records = logs_[*name];
  std::uint64_t from = after.value_or(0);
  // The position counts as lost when it is not a number, or when it is nonzero and no record still
  // carries it, e.g. "5" after ClearLog.
  result.positionLost = !after || (from > 0 && std::none_of(records.begin(), records.end(), [&](const auto& r) {
                                     return r.position == position;
                                   }));
  // A number this double never gave out (at or past nextNumber_) restarts from the beginning; a
  // lost but lower number still reads only the records after it.
  if (!after || from >= nextNumber_) from = 0;
  // With nothing new to read, the next position stays the one given.
  result.nextPosition = std::string(position);
  for (const auto& r : records) {
    if (result.records.size() >= limit) break;
    // Every stored position came from to_string in Append, so it always parses.
    if (*ParseNumber(r.position) <= from) continue;
    result.records.push_back(r);
    result.nextPosition = r.position;
  }
  result.ok = true;
  return result;
}

std::optional<std::uint64_t> MemoryEventLog::CountRecords(std::string_view log) {
  const auto name = FindLog(log);
  std::lock_guard lock(mutex_);
  if (broken_ || !name) return std::nullopt;
  return logs_[*name].size();
}

void MemoryEventLog::Append(std::string_view log, const NewEventRecord& record) {
  const auto name = FindLog(log);
  std::lock_guard lock(mutex_);
  if (broken_ || !name) throw EventLogError("the event log \"" + std::string(log) + "\" cannot be written");
  EventRecord r;
  r.log = *name;
  // Numbers are shared by all logs and never reset, not even by ClearLog, so an old position never
  // names a newer record.
  r.position = std::to_string(nextNumber_++);
  r.type = record.type;
  r.source = record.source;
  r.eventId = record.eventId;
  r.category = record.category;
  r.message = record.message;
  r.timeWritten = std::chrono::duration_cast<std::chrono::seconds>(CurrentClock().Now().time_since_epoch()).count();
  logs_[*name].push_back(std::move(r));
}

// Clears even while broken_ is set; an unknown log is ignored without error.
void MemoryEventLog::ClearLog(std::string_view log) {
  const auto name = FindLog(log);
  std::lock_guard lock(mutex_);
  if (name) logs_[*name].clear();
}

// ------------------------------------------------------------- selection

std::shared_ptr<EventLog> EventLogFromSettings() {
  // A setting of "journal" or "builtin", in any case, overrides detection; any other value, or
  // none, keeps what JournaldRuns found.
  const std::string choice = ReadProductString("EventLog").value_or(std::string());
  bool useJournal = JournaldRuns();
  if (SameTextNoCase(choice, "journal"))
    useJournal = true;
  else if (SameTextNoCase(choice, "builtin"))
    useJournal = false;
  if (useJournal) return std::make_shared<JournalEventLog>();
  // The folder gets a trailing slash, e.g. "/opt/app" gives "/opt/app/Log/eventlog.db".
  std::string folder = ReadProductString("AppPath").value_or("/");
  if (folder.empty() || folder.back() != '/') folder += '/';
  return std::make_shared<BuiltinEventLog>(folder + "Log/eventlog.db");
}

std::shared_ptr<EventLog> MachineEventLog() {
  // A log set through SetEventLog comes first; otherwise a new one is built from the settings on
  // each call, not kept.
  if (auto set = Slot().Get()) return set;
  return EventLogFromSettings();
}

// Places the log in the slot that MachineEventLog reads first.
std::shared_ptr<EventLog> SetEventLog(std::shared_ptr<EventLog> log) {
  return Slot().Exchange(std::move(log));
}

}  // namespace korvane
