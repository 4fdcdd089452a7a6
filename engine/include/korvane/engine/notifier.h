#pragma once
// The seam between the check frame and the people it tells: corrective
// actions and alerts.
//
// The frame calls, for a failed test (one call sequence per failure, per
// failed sub-test for the file and directory checks):
//     results = RunActions(notice);      // the action runner
//     monitor.ActionsDone = true;        // the frame, whatever ran
//     SendFailureAlert(notice, results); // the alerter, decides by alert mode
// and, for a passed test after a failure when the monitor's NotifiyBackups is
// set, SendBackOkAlert(notice) (sent whatever the alert mode).
//
// In an engine the frame calls the same as coroutines (RunActionsAsync,
// SendFailureAlertAsync, SendBackOkAlertAsync): what they wait for that has
// a descriptor (a program an action waits for, an e-mail's server) waits on
// the engine's loop (notice.loop), each such wait taking a turn of
// notice.waits first, and holds no thread of the notice lane meanwhile;
// they go on, and end, on a thread of the lane (notice.lanes). Their default
// is the plain call.
//
// An implementation reads what it needs at the moment of the call: the
// recipient lists and the alert and action modes from section notice.index
// of the engine's view of the monitor file (notice.monitorFile, the file's
// one parsed copy in the engine; the file itself without one), the runtime
// counters (PassCount, FailureCount,
// ActionsDone) and the monitor's fields from notice.monitor. It runs on a
// thread of the engine's notice pool, but for what it waits for on the loop
// (the caller's thread where no engine runs the check). An exception it raises is logged by the frame and never
// stops the rest of the failure path.
//
// The frame itself waits PauseBeforeActions() before it calls RunActions:
// in the engine on a timer, so no thread sleeps through the pause.
//
// KorvaneEngine gives its engine MakeEngineNotifier() (alert_notifier.h: the
// corrective actions and the alerter); an engine given none uses
// NullNotifier. Tests use RecordingNotifier (recording_notifier.h).

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvane/platform/loop_task.h"

namespace korvane {

class CheckLanes;
class EngineStop;
class PeerTurns;
class TurnGate;
class EventLoop;
class ProgramGroup;
class StatusFile;
class RegistryStore;
class TMonitoring;
struct EventRecord;

struct Notice {
  // The monitor's section number in the monitor file.
  int index = -1;
  // The monitor's class name: "TServiceMon", "TSQLServerMon", ...
  std::string_view className;
  // The engine's monitor object (shared with the worker, which does not
  // re-read it while the check runs).
  const TMonitoring* monitor = nullptr;
  // The failed sub-test of a file or directory check (their numbering); -1
  // for every other kind.
  int failureKind = -1;
  // The file a directory check's sub-test found; empty otherwise.
  std::string fileName;
  // The event-log record an event-log check's notice is about (valid during
  // the call); nullptr for every other kind.
  const EventRecord* eventRecord = nullptr;
  // The engine's stop: once begun, actions not yet started are skipped and
  // alerts send only what is quick (nullptr: the engine never stops).
  EngineStop* stop = nullptr;
  // The engine's programs: every program an action or an alert starts
  // starts under it, and none once it refuses (nullptr: under no group).
  ProgramGroup* programs = nullptr;
  // The engine's owner of the monitor file: the monitor's settings are read
  // from its view (ReadMonitorFile). nullptr: from the file as it is now.
  StatusFile* monitorFile = nullptr;
  // The registry as the engine's checks read it (nullptr: the process's
  // store).
  RegistryStore* registry = nullptr;
  // The engine's event loop, where an alert's mail looks its server's name
  // up, within the stop's reach (nullptr: the mail client's own lookup).
  EventLoop* loop = nullptr;
  // The engine's notice lane: where a notice goes on after a wait on `loop`
  // (nullptr: no engine; nothing waits on a loop then).
  CheckLanes* lanes = nullptr;
  // The turns of the engine's notices' waits on `loop` (a program an action
  // waits for, an e-mail): each takes one for as long as it waits, so that
  // their descriptors stay within the engine's budget (nullptr: no bound).
  TurnGate* waits = nullptr;
  // The turns of the engine's e-mails per mail server, one of which each
  // e-mail takes before its turn of `waits` (nullptr: no bound).
  PeerTurns* mailServers = nullptr;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Carries out the monitor's corrective actions that its action mode allows
  // (the frame has waited PauseBeforeActions) and returns one result line
  // per action carried out, in order. A failing action is a result line or
  // a log line, never an exception.
  virtual std::vector<std::string> RunActions(const Notice& notice) = 0;
  // The pause the frame waits before RunActions (0: none).
  virtual std::chrono::milliseconds PauseBeforeActions() const { return std::chrono::milliseconds(0); }
  // Builds the failure texts of the monitor's type (listing ActionResults)
  // and sends them when the monitor's alert mode says so.
  virtual void SendFailureAlert(const Notice& notice, const std::vector<std::string>& actionResults) = 0;
  // Builds and sends the back-to-normal texts of the monitor's type.
  virtual void SendBackOkAlert(const Notice& notice) = 0;

  // The same, as the engine's frame awaits them (see the head of this file).
  // `notice` outlives the task.
  virtual Task<std::vector<std::string>> RunActionsAsync(const Notice& notice) { co_return RunActions(notice); }
  virtual Task<void> SendFailureAlertAsync(const Notice& notice, std::vector<std::string> actionResults) {
    SendFailureAlert(notice, actionResults);
    co_return;
  }
  virtual Task<void> SendBackOkAlertAsync(const Notice& notice) {
    SendBackOkAlert(notice);
    co_return;
  }
};

// Runs nothing and sends nothing.
class NullNotifier final : public Notifier {
 public:
  std::vector<std::string> RunActions(const Notice&) override { return {}; }
  void SendFailureAlert(const Notice&, const std::vector<std::string>&) override {}
  void SendBackOkAlert(const Notice&) override {}
};

}  // namespace korvane
