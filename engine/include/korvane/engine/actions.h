#pragma once
// The action runner: carries out a failed monitor's corrective actions (its
// action strings, in stored order) before the alert goes out, and keeps one
// result line per action carried out for the alert's e-mail.
//
// One TActions lives for one failure notice. In an engine it runs as a
// coroutine on the notice lane (RunAsync): a program it waits for waits on
// the engine's loop, holding no thread; without one, on the check's thread
// (Run).

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/platform/loop_task.h"

namespace korvane {

class TMonitoring;
class AlertChannels;
class CheckLanes;
class EventLoop;
class TurnGate;
class EngineStop;
class ProgramGroup;
class StatusFile;
class RegistryStore;

// The pause before a failed monitor's corrective actions, as a user sees it
// (the frame waits it on the loop's timer; without an engine, on the clock).
inline constexpr std::chrono::milliseconds kActionPause{2500};

// Ends a process on a computer: the terminate export of the process library
// (host, user, password, process). Raises with the library's text when the
// process cannot be ended.
using ProcessTerminator =
    std::function<void(const std::string& host, const std::string& user, const std::string& password,
                       const std::string& process)>;

// The terminate export of libKorvaneWmi.so.
ProcessTerminator LibraryProcessTerminator();

// What the runner acts through besides the service layer, the program
// runner, the shutdown routine and the request files.
struct ActionSystem {
  AlertChannels* channels = nullptr;  // sounds; nullptr: a sound action fails
  ProcessTerminator terminate;        // empty: a terminate action fails
  // The engine's stop: it ends the pause before the actions, and once begun
  // no further action starts (nullptr: the engine never stops).
  EngineStop* stop = nullptr;
  // The group the actions' programs and service starts start under
  // (nullptr: none). An action whose start the group refused is skipped
  // as one the stop met (SkippedActionLine). The start half of a service
  // restart runs under no group: a restart whose stop half has begun is
  // finished, also during the stop (one text-log line says so).
  ProgramGroup* programs = nullptr;
  // The registry the actions read (nullptr: the process's store).
  RegistryStore* registry = nullptr;
  // RunAsync: the engine's loop, where a program an action waits for is
  // waited for (nullptr: on the calling thread, as Run does), the notice
  // lane the actions go on on after such a wait, and the turns of such
  // waits (nullptr: no bound).
  EventLoop* loop = nullptr;
  CheckLanes* lanes = nullptr;
  TurnGate* waits = nullptr;
};

// The text-log line of an action skipped because the engine stops:
// "Action of monitor <index> not run: the engine is stopping: <what>", where
// <what> names the action as its result line would (kind and target, never
// its credentials).
std::string SkippedActionLine(int index, const std::string& action);

// The repeat rule of alert and action mode 2 ("when offline then every n
// checks"): due at the first failure of an outage (`failureCount` 1) and at
// every `checks`-th failure after it. A `checks` below 1 counts as 1.
bool RepeatDue(int failureCount, int checks);

// An action or alert mode of a monitor's section and its number of checks
// (ActionType and ActionOfflineChecks, AlertType and AlertOfflineChecks),
// read from `monitorFile`'s view (nullptr: the file now); 0 when missing.
struct NoticeMode {
  int mode = 0;
  int checks = 0;
};
NoticeMode ReadNoticeMode(StatusFile* monitorFile, int index, const std::string& modeKey,
                          const std::string& checksKey);
// Whether a notice of this mode is due: mode 0 always, 1 when `once` (the
// first of an outage), 2 when `repeat` (RepeatDue, or the kind's own
// rhythm), anything else never.
bool NoticeModeDue(int mode, bool once, bool repeat);

// The prefixes of the text-log line of an action that raised, by kind.
inline constexpr std::string_view kServiceActionError = "Action ctrl service error: ";
inline constexpr std::string_view kProcessActionError = "Action execute process error: ";
inline constexpr std::string_view kScriptActionError = "Action execute script error: ";
inline constexpr std::string_view kSoundActionError = "Action play sound error: ";
inline constexpr std::string_view kMachineActionError = "Action ctrl machine error: ";
inline constexpr std::string_view kTerminateActionError = "Action terminate process error: ";
inline constexpr std::string_view kEventLogActionError = "Action write to eventlog error: ";

class TActions {
 public:
  // `monitor`: the engine's monitor object of section `Index` (its action
  // strings and counters are read; nullptr reads as a monitor without
  // actions).
  TActions(const TMonitoring* monitor, ActionSystem system);

  // The monitor's section number in the monitor file.
  int Index = -1;
  // The monitor's class name ("TServiceMon", ...).
  std::string ClassName;
  // One line per action carried out, in the order of the actions.
  std::vector<std::string> Results;
  // The engine's owner of the monitor file, whose view ShouldRun reads
  // (ReadMonitorFile); nullptr: the file as it is now.
  StatusFile* MonitorFile = nullptr;

  // Asks ShouldRun and carries out the actions in order. Each action runs
  // inside its own guard: an error it raises is written to the text log with
  // the kind's prefix and adds no result line. URL actions and strings of no
  // known kind are skipped. Once the engine's stop has begun (before or
  // between two actions, or at the very start of an action's program or
  // service, which ActionSystem::programs then refuses) every action not yet
  // started is skipped with its SkippedActionLine in the text log and no
  // result line; a service restart whose stop half has begun is finished.
  // Never raises. (The check frame waits the pause before the actions,
  // kActionPause, and then calls this.)
  void Run();
  // Run as a coroutine: a program started with WaitFor (a "run program" or
  // "run script" action) is waited for on ActionSystem::loop after taking
  // a turn of ActionSystem::waits (a stop that ends the wait for a turn
  // skips the action as the stop does), so no thread waits for it; every
  // other action runs on the calling thread, and the task goes on, and
  // ends, on the notice lane (ActionSystem::lanes). Without a loop it is Run.
  // Never raises.
  Task<void> RunAsync();

  // Whether the actions run for this failure: never for a class without
  // actions (event log, printer, mail loop); by ActionType of section Index
  // (of MonitorFile's view, or the file now): 0 always, 1 while ActionsDone is false, 2 by RepeatDue with the
  // monitor's FailureCount and ActionOfflineChecks, anything else never.
  bool ShouldRun() const;

 private:
  // Whether the actions run now (ShouldRun, with its failure in the log).
  bool Due();
  // One action inside its guard; true when the engine's stop skipped it.
  void RunOne(const std::string& action);
  Task<void> RunOneAsync(const std::string& action);
  // Whether the stop has begun: the action is skipped with its line.
  bool SkipForTheStop(const std::string& action);
  void ControlService(const std::string& action);
  void RunProcess(const std::string& action);
  void RunScript(const std::string& action);
  // A "run program" or "run script" action that waits for its program, on
  // the loop.
  Task<void> RunWaitedProgramAsync(const std::string& action);
  // The program an action of kind `kind` starts: its file and parameters
  // as RunProgram takes them, and whether it is waited for.
  struct ProgramOfAction;
  ProgramOfAction ProgramOf(const std::string& action) const;
  void AddProgramResult(const std::string& action, bool ok);
  void PlaySound(const std::string& action);
  void ControlMachine(const std::string& action);
  void TerminateRemoteProcess(const std::string& action);
  void WriteEventLog(const std::string& action);
  // Adds the line to Results and, when `logged`, to the text log.
  void AddResult(std::string line, bool logged);
  // After an action that did not start: true, with its SkippedActionLine in
  // the text log, when the programs' group refused it (the stop began just
  // before the start).
  bool SkippedByTheStop(const std::string& action);

  const TMonitoring* monitor_;
  ActionSystem system_;
};

}  // namespace korvane
