#pragma once
// The check frame: the one shape every check kind runs in, and the row that
// describes a kind.
//
// One run of a check (one monitor, one pass; a coroutine that may go on on
// another thread after the pause before corrective actions):
//   1. guard (the kind's Guard; false: nothing at all this pass, unless the
//      row says the pass count and tray still happen);
//   2. PassCount += 1 for kinds counting per pass; Tray := false;
//   3. countdown: above 1 it is decremented and the run ends;
//   4. the interval is re-read from the monitor file and re-arms Countdown;
//   5. the schedule test; outside the schedule the run ends;
//   6. Checks += 1 ("Temp.ini"); PassCount += 1 for kinds counting per test;
//   7. the kind's Test;
//   8. the failure or the success path: the steps the row lists, in order.
//
// Adding a check kind
// -------------------
// One file, engine/checks/<kind>_check.cpp, defines
//     const CheckKind& <Kind>Check();
// returning a function-local static row, and engine/check_kinds.cpp gets one
// line in its table (and one declaration). A kind that has sub-tests (file,
// directory, event log) sets Run instead of Test and drives the frame's
// steps itself through CheckRun. The kind reaches its monitor's fields by a
// static_cast of CheckRun::Monitor() to its class (monitors.h).
//
// Every write goes to the monitor's section number (CheckRun::Index()), never
// to a list position.

#include <atomic>
#include <chrono>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/common/text_log.h"
#include "korvane/engine/monitor_schedule.h"
#include "korvane/engine/notifier.h"
#include "korvane/platform/loop_task.h"
#include "korvane/platform/registry.h"
#include "korvane/engine/status_files.h"

namespace korvane {

class TMonitoring;
class CheckRun;
class EventLoop;
struct EngineState;

// A status text: a text by id (Id > 0) or a fixed word ("OK", "Offline").
struct StatusText {
  int id = 0;
  std::string_view word;
  std::string Text() const;
};

// What a kind writes about its monitor besides the status.
struct CheckDetails {
  std::string host;        // database row: Host
  std::string resource;    // database row: Ressource
  std::string logMessage;  // failure log line: message ("" writes none)
  std::string logDetail;   // failure log line: detail
};

enum class PassCounting { PerPass, PerTest };

// Where the failure notice writes Tray := true.
enum class NoticeTray { None, BeforeActions, AfterAlert };

// The steps of the two paths.
enum class Step {
  CountFailure,   // FailureCount += 1
  ResetFailures,  // FailureCount := 0
  FailedStatus,   // Status := the row's failure status
  PassedStatus,   // Status := the row's passed status
  CountAlerts,    // "Temp.ini" Alerts += 1, then the monitor's Alerts += 1
  TrayOn,         // "Temp.ini" Tray := true
  FailedRow,      // database row, CheckStatus "2" (kinds with a CheckType)
  PassedRow,      // database row, CheckStatus "1"
  LogLine,        // the failure log line (CheckDetails)
  Notify,         // the failure notice: actions, ActionsDone, alert
  NotifyBackOk,   // the back-to-normal notice when due
  ConsoleFailed,  // the console line "Status: Bad"
  ConsolePassed,  // the console line "Status: OK"
};

// How a test started elsewhere (CheckKind::startTest) ended: `passed`, or,
// with `cutOff` set, no result at all: the engine's stop cut the test
// short, or the test was cut off before it could begin for a cause in this
// process, not in what it tests (an LDAP test whose library was not ready
// by its time-out). The check then ends as if its test had raised `cutOff`
// (one log line naming the monitor and the reason) and writes nothing: no
// status, counter, row or notice.
struct StartedTestEnd {
  // A plain result reads as its verdict: done(true), done(false).
  StartedTestEnd(bool result = false) : passed(result) {}  // NOLINT(google-explicit-constructor)
  // No result: `reason` says what cut the test off ("the engine is
  // stopping: ...").
  static StartedTestEnd CutOff(const std::string& reason) {
    StartedTestEnd end;
    end.cutOff = std::make_exception_ptr(std::runtime_error(reason));
    return end;
  }

  bool passed = false;
  std::exception_ptr cutOff;
};

// One row of the dispatch table.
struct CheckKind {
  std::string_view typeWord;     // "SERVICE": the MonitoryType the row serves
  std::string_view className;    // "TServiceMon": handed to actions and alerts
  std::string_view consoleText;  // "Checking service at "
  PassCounting counting = PassCounting::PerTest;
  // False: the monitor is not tested this pass. nullptr: no guard.
  bool (*guard)(const TMonitoring& monitor) = nullptr;
  // The pass count and the tray write still happen when the guard fails.
  bool guardAfterCounting = false;
  // The run starts with Tray := false (all kinds but the event log).
  bool trayOffAtStart = true;
  StatusText failedStatus;
  StatusText passedStatus;
  // The status texts also go into the monitor object's Status field.
  bool statusIntoField = false;
  // Database CheckType ("1" service, "5" ODBC ...); empty: no rows.
  std::string_view databaseCheckType;
  NoticeTray noticeTray = NoticeTray::None;
  // The failure log line is written inside the notice, after the alert and
  // the tray write.
  bool logLineInNotice = false;
  std::vector<Step> failureSteps;
  std::vector<Step> successSteps;
  // The test: true when the monitor passed. Runs on the check thread.
  std::function<bool(CheckRun& run)> test;
  // Database and log values of the monitor.
  std::function<CheckDetails(const TMonitoring& monitor)> details;
  // Kinds with sub-tests replace steps 6 to 8 (nullptr: the standard ones).
  // A coroutine: it awaits its notices (NotifyFailureAsync), so a sub-test
  // after a notice sees what the notice's actions left, and no thread waits
  // in the notice's pause.
  std::function<Task<void>(CheckRun& run)> run;
  // The test waits on other machines or programs (network probes, outside
  // programs, service managers): its checks run among the waiting ones, so
  // they never hold up the local checks.
  bool waits = false;
  // The test started without waiting for it (nullptr: Test runs on the check
  // thread): Done is called once, on any thread, with Test's result, or
  // with no result when the test was cut off (StartedTestEnd).
  std::function<void(CheckRun& run, std::function<void(StartedTestEnd end)> done)> startTest = nullptr;
  // Starts readying, without waiting, what the monitor's tests need before
  // they can begin and what may take long to ready (libldap's first use for
  // an LDAP host monitor), so that its first test need not wait for it.
  // Engine::Initialize calls it for each monitor of the kind it loads. It
  // must not block and never raises. nullptr: nothing to ready.
  std::function<void(const TMonitoring& monitor)> prepare = nullptr;
  // The peer a waiting kind's test blocks on, by name (an ODBC data source):
  // at most kChecksPerPeer checks of one peer run at once, the others wait
  // their turn without a thread, so one peer that hangs holds at most that
  // many threads. nullptr: no peer.
  std::string (*peer)(const TMonitoring& monitor) = nullptr;
};

// One run of the frame for one monitor. The engine makes one per check it
// starts; the tests make them directly.
class CheckRun {
 public:
  CheckRun(const CheckKind& kind, TMonitoring& monitor, int index, Notifier& notifier, EngineState& engine);

  // The whole frame (steps 1 to 8). Raises what a step raises; the engine's
  // catch-all around it logs and ends the check. Where an engine runs it,
  // it suspends in the pause before corrective actions and goes on on the
  // notice pool.
  Task<void> ExecuteAsync();
  // The same in two parts, for a caller that starts the rest itself (and
  // so needs no task around it): steps 1 to 6, and the test of a kind
  // without sub-tests, now on this thread; then the rest as a task not yet
  // started, or nothing when the test is not due.
  std::optional<Task<void>> Begin();
  // The interval and schedule entries of the monitor's section as the engine
  // read them this pass, in place of reading them from the file again in
  // steps 4 and 5 (nullptr: read the file). They must outlive the run.
  void UseSectionValues(const std::string* interval, const ScheduleWindows* schedule) {
    interval_ = interval;
    schedule_ = schedule;
  }
  // What the monitor's earlier checks learned of its Status in the monitor
  // file (the engine keeps it with the monitor): a status that stays as it
  // was then costs no write and no lock. nullptr: every write goes to the
  // file's owner. It must outlive the run.
  void UseKnownStatus(KnownValue* known) { knownStatus_ = known; }
  // The frame in two halves, for a test that ends later on another thread
  // (CheckKind::startTest): steps 1 to 6, true when the test is due; then
  // step 8 with the test's result.
  bool Prepare();
  Task<void> FinishAsync(bool passed);
  // Starts a task of this run (ExecuteAsync, FinishAsync) detached: it runs
  // on this thread until it first suspends. `done` is called once when it
  // ends, with what it raised.
  void Start(Task<void> task, std::function<void(std::exception_ptr error)> done);

  const CheckKind& Kind() const { return kind_; }
  TMonitoring& Monitor() { return monitor_; }
  int Index() const { return index_; }
  Notifier& Notifications() { return notifier_; }
  EngineState& Engine() { return engine_; }
  // The engine's status files.
  StatusFiles& Files();
  // Status := Text in the monitor's section, while it still holds the
  // monitor's type.
  void WriteStatus(std::string_view text);
  // The monitor's Status as it was before this run's test.
  const std::string& PreviousStatus() const { return previousStatus_; }

  // The steps, for kinds that drive the frame themselves.
  Task<void> RunStepAsync(Step step);
  Task<void> RunStepsAsync(const std::vector<Step>& steps);
  // The failure notice; FailureKind, FileName and EventRecord go into the
  // Notice. Tray := true before the actions or after the alert, as the row
  // says; then the failure log line when the row writes it in the notice.
  // The notifier's pause before the actions (PauseBeforeActions) waits on
  // the engine's timer; the actions and the alert then run on the notice
  // pool (RunActionsAsync, SendFailureAlertAsync: a program they wait for
  // and an e-mail wait on the engine's loop, holding no thread), and so does
  // the rest of the check. A stop ends the pause at once;
  // the actions then see the stop (Notice::stop) and skip what they would
  // start; the alert still goes, with its quick channels only. A kind writes
  // what it decided (status, counts, database row) before its notice.
  Task<void> NotifyFailureAsync(int failureKind = -1, std::string fileName = std::string(),
                                const EventRecord* eventRecord = nullptr);
  // The back-to-normal notice, when NotifiyBackups is set and the previous
  // status is neither empty, "OK" nor the kind's own passed status. Its
  // alert goes out from the notice pool.
  Task<void> NotifyBackOkAsync();
  bool BackOkDue() const;
  void WriteDatabaseRow(bool passed);
  // The same with the row's Host and Ressource given, for a kind that has
  // them at hand (the row's values are copied once, into the row).
  void WriteDatabaseRow(bool passed, std::string_view host, std::string_view resource);
  // Writes the failure log line; a log that cannot be written is reported on
  // standard error and never stops the path.
  void WriteFailureLogLine();
  // Re-reads CheckInterval of the monitor's section (default "ERROR") and
  // re-arms Countdown from it.
  void ReloadCheckInterval();

 private:
  struct PauseAwaiter;
  struct NoticeLaneAwaiter;

  void WriteRowOf(bool passed, int logging, std::string_view host, std::string_view resource);
  // A step that never waits (all but Notify and NotifyBackOk).
  void RunPlainStep(Step step);

  const CheckKind& kind_;
  TMonitoring& monitor_;
  int index_;
  Notifier& notifier_;
  EngineState& engine_;
  std::string previousStatus_;
  const std::string* interval_ = nullptr;
  const ScheduleWindows* schedule_ = nullptr;
  KnownValue* knownStatus_ = nullptr;
};

// VerifyLogon (Machine, User, Password) with its result and errors ignored;
// nothing when User or Password is empty. It only prepares an access to
// another computer, whose failure then shows in that access.
void VerifyLogonQuietly(const std::string& machine, const std::string& user, const std::string& password);

// A text-log line that never raises: the engine's name for
// WriteLogLineOrStderr (a line the log cannot take goes to standard error).
inline void LogLineNoThrow(std::string_view message, std::string_view detail = {}) {
  WriteLogLineOrStderr(message, detail);
}
// The same with the installation as `registry` names it.
inline void LogLineNoThrow(RegistryStore& registry, std::string_view message, std::string_view detail = {}) {
  WriteLogLineOrStderr(registry, message, detail);
}

}  // namespace korvane
