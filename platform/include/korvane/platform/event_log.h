#pragma once
// The machine's event log: the logs "System", "Security" and "Application",
// each a sequence of records that are read after a saved position and to
// which the suite appends its own records.
//
// One interface, three back ends:
//  - JournalEventLog: the systemd journal, read with sd-journal. "System"
//    holds the kernel's records and those of system units, "Security" those
//    of the auth and authpriv facilities and of the audit transport,
//    "Application" the rest. A record's type comes from its priority (0-3
//    error, 4 warning, 5-7 information); positions are journal cursors.
//    Records the suite writes carry their log, source, id, type and category
//    as fields of their own (KORVANE_LOG, KORVANE_SOURCE, KORVANE_EVENT_ID,
//    KORVANE_EVENT_TYPE, KORVANE_CATEGORY) and read back as written.
//  - BuiltinEventLog: a store of our own, one SQLite file; a position is the
//    record's number, which is never given out twice, not even after a
//    clear.
//  - MemoryEventLog: records held in memory, for tests of the readers.
//
// EventLogFromSettings() makes the back end that the registry value EventLog
// of the product key names ("journal" or "builtin"); without it the journal
// when journald runs (/run/systemd/journal/socket exists), else the built-in
// store "Log/eventlog.db" of the installation folder.
//
// Only the local computer's logs can be reached; another computer's logs
// cannot be read or written from Linux.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvane/platform/scoped_override.h"

namespace korvane {

// The log names, in the order ListLogs gives them.
inline constexpr std::string_view kEventLogApplication = "Application";
inline constexpr std::string_view kEventLogSecurity = "Security";
inline constexpr std::string_view kEventLogSystem = "System";

enum class EventRecordType : std::uint8_t {
  Success = 0,  // written as "success", shown like information
  Error = 1,
  Warning = 2,
  Information = 4,
  AuditSuccess = 8,
  AuditFailure = 16,
};

struct EventRecord {
  std::string log;
  // Where the record stands in its log: passed to ReadAfter, it gives the
  // records that came after this one.
  std::string position;
  EventRecordType type = EventRecordType::Information;
  std::string source;
  std::uint32_t eventId = 0;
  std::uint16_t category = 0;
  std::string user;     // the account that wrote it, when known
  std::string message;  // the record's text
  std::int64_t timeWritten = 0;  // seconds since 1970, UTC
};

// What a record to append holds; the log sets its position, user and time.
struct NewEventRecord {
  EventRecordType type = EventRecordType::Information;
  std::string source;
  std::uint32_t eventId = 0;
  std::uint16_t category = 0;
  std::string message;
};

struct EventReadResult {
  bool ok = false;
  // The records after the position, oldest first.
  std::vector<EventRecord> records;
  // True when the position is no longer in the log (the log was cleared or
  // its old records are gone): Records then start with the first record
  // written after it that is still there (the store), or nearest to it (the
  // journal).
  bool positionLost = false;
  // The position of the last record read, else the position asked for: what
  // to save for the next read.
  std::string nextPosition;
  std::string error;  // why the log could not be read
};

// Raised when a log cannot be opened or a record cannot be written.
class EventLogError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class EventLog {
 public:
  virtual ~EventLog() = default;

  // The names of the logs, in a fixed order. Never raises.
  virtual std::vector<std::string> ListLogs() = 0;
  // The position of the newest record of Log ("" for an empty log): what a
  // reader saves as its baseline. Empty when the log cannot be read. Never
  // raises.
  virtual std::optional<std::string> EndPosition(std::string_view log) = 0;
  // The records of Log after Position ("": from the oldest), oldest first,
  // at most Limit of them. Never raises.
  virtual EventReadResult ReadAfter(std::string_view log, std::string_view position, std::size_t limit) = 0;
  // The number of records Log holds; empty when it cannot be counted. Never
  // raises.
  virtual std::optional<std::uint64_t> CountRecords(std::string_view log) = 0;
  // Appends a record to Log. Raises EventLogError naming the log when it
  // cannot be written (an unknown log name included).
  virtual void Append(std::string_view log, const NewEventRecord& record) = 0;

  // The log's own spelling of Name (letter case does not matter); empty when
  // there is no such log.
  std::optional<std::string> FindLog(std::string_view name);
};

// The log a record of Source goes to when the writer names no log: the log
// of that name (an action names its log as the source), else Application.
std::string LogForSource(std::string_view source);

// ----------------------------------------------------------------- journal

struct JournalEventLogOptions {
  // Journal files to read instead of the machine's journal (tests).
  std::vector<std::string> files;
  // Sends one record's fields ("NAME=value") to the journal; by default
  // sd_journal_sendv. Returns 0 or a negative errno.
  std::function<int(const std::vector<std::string>&)> send;
};

class JournalEventLog : public EventLog {
 public:
  explicit JournalEventLog(JournalEventLogOptions options = {});

  std::vector<std::string> ListLogs() override;
  std::optional<std::string> EndPosition(std::string_view log) override;
  EventReadResult ReadAfter(std::string_view log, std::string_view position, std::size_t limit) override;
  std::optional<std::uint64_t> CountRecords(std::string_view log) override;
  void Append(std::string_view log, const NewEventRecord& record) override;

  // The fields of the journal entry that Append sends.
  static std::vector<std::string> EntryFields(std::string_view log, const NewEventRecord& record);

 private:
  JournalEventLogOptions options_;
};

// ----------------------------------------------------------------- builtin

// The store: one SQLite file with the table "records" (id, log, type,
// source, event_id, category, user, message, time_written). Created, with
// its folder, on first use, readable by its owner only.
class BuiltinEventLog : public EventLog {
 public:
  explicit BuiltinEventLog(std::string fileName);

  const std::string& FileName() const { return fileName_; }

  std::vector<std::string> ListLogs() override;
  std::optional<std::string> EndPosition(std::string_view log) override;
  EventReadResult ReadAfter(std::string_view log, std::string_view position, std::size_t limit) override;
  std::optional<std::uint64_t> CountRecords(std::string_view log) override;
  void Append(std::string_view log, const NewEventRecord& record) override;
  // Removes every record of Log. Raises EventLogError.
  void ClearLog(std::string_view log);

 private:
  std::string fileName_;
};

// ------------------------------------------------------------- test double

// The three logs in memory; positions are record numbers as in the store.
class MemoryEventLog : public EventLog {
 public:
  std::vector<std::string> ListLogs() override;
  std::optional<std::string> EndPosition(std::string_view log) override;
  EventReadResult ReadAfter(std::string_view log, std::string_view position, std::size_t limit) override;
  std::optional<std::uint64_t> CountRecords(std::string_view log) override;
  void Append(std::string_view log, const NewEventRecord& record) override;
  void ClearLog(std::string_view log);
  // Makes every read and write fail (a log that cannot be opened).
  void SetBroken(bool broken);

 private:
  std::mutex mutex_;
  std::map<std::string, std::vector<EventRecord>> logs_;
  std::uint64_t nextNumber_ = 1;
  bool broken_ = false;
};

// ------------------------------------------------------------- selection

// The back end the registry names (see the top of this file), made afresh.
std::shared_ptr<EventLog> EventLogFromSettings();
// The back end in use: the one set for the process, else
// EventLogFromSettings().
std::shared_ptr<EventLog> MachineEventLog();
// Sets the back end for the whole process (tests); nullptr returns to the
// registry's choice. Returns the previous one.
std::shared_ptr<EventLog> SetEventLog(std::shared_ptr<EventLog> log);

using ScopedEventLog = ScopedOverride<SetEventLog>;

}  // namespace korvane
