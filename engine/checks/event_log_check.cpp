// The event-log check: the records that came into a log (or into every log,
// for "ALL") since this monitor last looked, newest first; each record of a
// type the monitor selects sends one failure notice. A check that finds
// matching new records counts one failure before its notices, and a check
// that finds none sets the count back to 0, so the alert mode "only once"
// alerts at the first such check after a quiet one. The check raises no
// `Alerts` counter, writes no database row or log line and sends no
// back-to-normal notice.
//
// Each monitor keeps its own position per log, in the engine's memory
// (EngineState::eventLogPositions), and saves the position of the last
// record it actually read: two monitors on one log both see its new
// records, and a record that arrives while a check reads is left for the
// next check, never skipped. A monitor's first check in an engine
// run only takes its positions, so records written while the engine was
// stopped never alert. The status becomes "Error" when any new record
// matched, "OK" when there were new records and none matched, and stays as
// it is when there were none.

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvane/config/monitors.h"
#include "korvane/engine/check_kinds.h"
#include "korvane/engine/engine_state.h"
#include "korvane/engine/status_files.h"
#include "korvane/platform/event_log.h"

namespace korvane {

namespace {

// At most this many records of one log are read in one check; the rest are
// read by the next one, so a flooded log cannot hold a check or its memory.
constexpr std::size_t kMaxRecordsPerCheck = 1000;

bool Matches(const TEventLogMon& m, const EventRecord& record) {
  switch (record.type) {
    case EventRecordType::Error:
      return m.EventType_Error;
    case EventRecordType::Warning:
      return m.EventType_Warning;
    case EventRecordType::Information:
    case EventRecordType::Success:
      return m.EventType_Information;
    case EventRecordType::AuditSuccess:
      return m.EventType_AuditSuccess;
    case EventRecordType::AuditFailure:
      return m.EventType_AuditFailure;
  }
  return false;
}

bool IsAll(std::string_view name) {
  return name.size() == 3 && std::equal(name.begin(), name.end(), "ALL",
                                        [](char a, char b) { return std::toupper(static_cast<unsigned char>(a)) == b; });
}

// The failure notice about one record: Tray := true and the status "Error"
// first, then the frame's notice with the record.
Task<void> NotifyRecord(CheckRun& run, const EventRecord& record) {
  run.Files().WriteTempTray(true);
  run.WriteStatus("Error");
  co_await run.NotifyFailureAsync(-1, std::string(), &record);
}

Task<void> CheckEventLogs(CheckRun& run) {
  auto& m = static_cast<TEventLogMon&>(run.Monitor());
  run.Files().IncTempChecks();
  ++m.PassCount;
  m.Status = "OK";

  const std::shared_ptr<EventLog> eventLog = MachineEventLog();
  std::vector<std::string> logs;
  if (IsAll(m.EventLogFile)) {
    logs = eventLog->ListLogs();
  } else if (auto name = eventLog->FindLog(m.EventLogFile)) {
    logs.push_back(*name);
  }

  EventLogPositions::Kept positions = run.Engine().eventLogPositions.Load(run.Index(), m);
  std::size_t examined = 0;
  bool matched = false;
  // The failure is counted once per check, at its first matching record,
  // so every notice of the check sees the same count.
  const auto countFailure = [&] {
    if (!matched) ++m.FailureCount;
    matched = true;
  };
  for (const std::string& log : logs) {
    const auto known = positions.positions.find(log);
    if (known == positions.positions.end()) {
      // No position yet: this check only takes it.
      if (auto end = eventLog->EndPosition(log))
        positions.positions[log] = *end;
      else
        LogLineNoThrow("Event log " + log + " of monitor " + std::to_string(run.Index()) + " cannot be read");
      continue;
    }
    EventReadResult read = eventLog->ReadAfter(log, known->second, kMaxRecordsPerCheck);
    if (!read.ok) {
      LogLineNoThrow("Event log " + log + " of monitor " + std::to_string(run.Index()) + " cannot be read: " +
                     read.error);
      continue;
    }
    // The position moves on before the notices, so a notice that raises
    // never makes the next check alert the same records again.
    known->second = read.nextPosition;
    run.Engine().eventLogPositions.Save(run.Index(), positions);
    examined += read.records.size();
    for (auto it = read.records.rbegin(); it != read.records.rend(); ++it) {
      if (!Matches(m, *it)) continue;
      countFailure();
      co_await NotifyRecord(run, *it);
    }
  }
  run.Engine().eventLogPositions.Save(run.Index(), std::move(positions));
  if (!matched) m.FailureCount = 0;
  if (examined > 0 && !matched) {
    run.WriteStatus("OK");
    run.Files().WriteTempTray(false);
  }
}

}  // namespace

const CheckKind& EventLogCheck() {
  static const CheckKind kind{
      .typeWord = "EVENTLOG",
      .className = "TEventLogMon",
      .consoleText = "Checking eventlog at ",
      .counting = PassCounting::PerTest,
      .trayOffAtStart = false,
      .failedStatus = {0, "Error"},
      .passedStatus = {0, "OK"},
      .databaseCheckType = {},
      .noticeTray = NoticeTray::None,
      .failureSteps = {},
      .successSteps = {},
      .test = {},
      .details = [](const TMonitoring&) { return CheckDetails{}; },
      .run = CheckEventLogs,
  };
  return kind;
}

}  // namespace korvane
