// The check frame: the steps every check kind shares.

#include "korvane/engine/check_frame.h"

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "korvane/common/database_log.h"
#include "korvane/common/desktop.h"
#include "korvane/common/paths.h"
#include "korvane/common/text_log.h"
#include "korvane/common/texts.h"
#include "korvane/config/monitoring.h"
#include "korvane/engine/engine_state.h"
#include "korvane/engine/monitor_schedule.h"
#include "korvane/engine/status_files.h"
#include "korvane/platform/clock.h"
#include "korvane/platform/ini_file.h"

namespace korvane {

namespace {

bool BoolOf(const TMonitoring& monitor, EngineKey key) {
  const bool* field = monitor.BoolField(key);
  return field && *field;
}

// DateTimeToText of `moment`, made once per second on each thread: every
// check's row carries one, and the rows of a pass fall in few seconds.
std::string_view RowTimeText(std::chrono::system_clock::time_point moment) {
  thread_local std::chrono::system_clock::time_point second{};
  thread_local bool wholeSecond = false;
  thread_local std::string text;
  const auto floor = std::chrono::floor<std::chrono::seconds>(moment);
  // A moment on the second itself may be written without its time.
  const bool whole = floor == moment;
  if (text.empty() || floor != second || whole != wholeSecond) {
    text = DateTimeToText(moment);
    second = floor;
    wholeSecond = whole;
  }
  return text;
}

}  // namespace

std::string StatusText::Text() const { return id > 0 ? GetResString(id) : std::string(word); }

StatusFiles& CheckRun::Files() { return engine_.files; }

CheckRun::CheckRun(const CheckKind& kind, TMonitoring& monitor, int index, Notifier& notifier, EngineState& engine)
    : kind_(kind), monitor_(monitor), index_(index), notifier_(notifier), engine_(engine) {}

void CheckRun::WriteStatus(std::string_view text) {
  engine_.files.WriteMonitorStatus(index_, text, kind_.typeWord, knownStatus_);
}

// The pause before the actions: on the engine's timer, resumed on the notice
// pool; without an engine a wait of the suite's clock on this thread (that
// a stop of the EngineState ends too).
struct CheckRun::PauseAwaiter {
  CheckRun& run;
  std::chrono::milliseconds delay;
  bool stopped = false;

  bool await_ready() {
    if (run.engine_.lanes) return false;
    stopped = run.engine_.stop.WaitUnlessStopped(delay);
    return true;
  }
  void await_suspend(std::coroutine_handle<> task) {
    bool* const result = &stopped;
    run.engine_.lanes->Pause(delay, [result, task](bool stoppedMeanwhile) {
      *result = stoppedMeanwhile;
      task.resume();
    });
  }
  bool await_resume() const noexcept { return stopped; }
};

// Moves the rest of the task to the notice pool (nothing without an engine).
struct CheckRun::NoticeLaneAwaiter {
  CheckRun& run;

  bool await_ready() const noexcept { return !run.engine_.lanes; }
  void await_suspend(std::coroutine_handle<> task) {
    run.engine_.lanes->ToNotices([task] { task.resume(); });
  }
  void await_resume() const noexcept {}
};

void CheckRun::Start(Task<void> task, std::function<void(std::exception_ptr error)> done) {
  auto shared = std::make_shared<std::function<void(std::exception_ptr)>>(std::move(done));
  StartTask<void>(
      std::move(task), [shared] { (*shared)(nullptr); }, [shared](std::exception_ptr error) { (*shared)(error); });
}

Task<void> CheckRun::ExecuteAsync() {
  if (std::optional<Task<void>> rest = Begin()) co_await std::move(*rest);
}

std::optional<Task<void>> CheckRun::Begin() {
  if (!Prepare()) return std::nullopt;
  if (kind_.run) return kind_.run(*this);
  return FinishAsync(kind_.test(*this));
}

bool CheckRun::Prepare() {
  // Assigned in place: the run's string keeps its room, and a short status
  // needs none.
  if (const std::string* status = monitor_.StringField(EngineKey::Status))
    previousStatus_ = *status;
  else
    previousStatus_.clear();
  const bool guarded = !kind_.guard || kind_.guard(monitor_);
  if (!guarded && !kind_.guardAfterCounting) return false;
  if (kind_.counting == PassCounting::PerPass) ++monitor_.PassCount;
  if (kind_.trayOffAtStart) engine_.files.WriteTempTray(false);
  if (!guarded) return false;

  if (monitor_.Countdown > 1) {
    --monitor_.Countdown;
    return false;
  }
  ReloadCheckInterval();
  const bool scheduleMonitoring = BoolOf(monitor_, EngineKey::ScheduleMonitoring);
  const bool scheduled = schedule_ ? IsInSchedule(index_, scheduleMonitoring, *schedule_, engine_.scheduleReports)
                                   : IsInSchedule(index_, scheduleMonitoring, engine_.scheduleReports);
  if (!scheduled) return false;
  if (kind_.run) return true;
  engine_.files.IncTempChecks();
  if (kind_.counting == PassCounting::PerTest) ++monitor_.PassCount;
  return true;
}

Task<void> CheckRun::FinishAsync(bool passed) {
  return RunStepsAsync(passed ? kind_.successSteps : kind_.failureSteps);
}

void CheckRun::ReloadCheckInterval() {
  if (interval_) {
    // The field keeps its room: the text mostly is what it was.
    monitor_.Countdown = TMonitoring::IntervalToMinutes(*interval_);
    if (std::string* field = monitor_.StringField(EngineKey::CheckInterval)) *field = *interval_;
    return;
  }
  std::string interval = IniFile(GetMonitorFileName(*engine_.RegistryForChecks()))
                             .ReadString(std::to_string(index_), "CheckInterval", "ERROR");
  monitor_.Countdown = TMonitoring::IntervalToMinutes(interval);
  if (std::string* field = monitor_.StringField(EngineKey::CheckInterval)) *field = std::move(interval);
}

Task<void> CheckRun::RunStepsAsync(const std::vector<Step>& steps) {
  // Only the notices may wait; the other steps are plain calls, not a task
  // each.
  for (Step step : steps) {
    if (step == Step::Notify) {
      co_await NotifyFailureAsync();
    } else if (step == Step::NotifyBackOk) {
      if (BackOkDue()) co_await NotifyBackOkAsync();
    } else {
      RunPlainStep(step);
    }
  }
}

Task<void> CheckRun::RunStepAsync(Step step) {
  if (step == Step::Notify)
    co_await NotifyFailureAsync();
  else if (step == Step::NotifyBackOk)
    co_await NotifyBackOkAsync();
  else
    RunPlainStep(step);
}

void CheckRun::RunPlainStep(Step step) {
  switch (step) {
    case Step::CountFailure:
      ++monitor_.FailureCount;
      break;
    case Step::ResetFailures:
      monitor_.FailureCount = 0;
      break;
    case Step::FailedStatus:
    case Step::PassedStatus: {
      const std::string text = (step == Step::FailedStatus ? kind_.failedStatus : kind_.passedStatus).Text();
      WriteStatus(text);
      if (kind_.statusIntoField)
        if (std::string* field = monitor_.StringField(EngineKey::Status)) *field = text;
      break;
    }
    case Step::CountAlerts:
      engine_.files.IncTempAlerts();
      engine_.files.IncMonitorAlerts(index_, kind_.typeWord);
      break;
    case Step::TrayOn:
      engine_.files.WriteTempTray(true);
      break;
    case Step::FailedRow:
    case Step::PassedRow:
      WriteDatabaseRow(step == Step::PassedRow);
      break;
    case Step::LogLine:
      WriteFailureLogLine();
      break;
    case Step::Notify:
    case Step::NotifyBackOk:
      break;  // RunStepAsync's
    case Step::ConsoleFailed:
      engine_.console.AddCheckLine("Status: Bad");
      break;
    case Step::ConsolePassed:
      engine_.console.AddCheckLine("Status: OK");
      break;
  }
}

void CheckRun::WriteDatabaseRow(bool passed) {
  if (kind_.databaseCheckType.empty() || !kind_.details) return;
  // A monitor file replaced during the check may hold another monitor in
  // this section now: its row would be about that one.
  if (!engine_.files.MonitorSectionHolds(index_, kind_.typeWord, knownStatus_)) return;
  const int logging = engine_.databaseLogging.load(std::memory_order_relaxed);
  if (logging == 0) return;
  const CheckDetails d = kind_.details(monitor_);
  WriteRowOf(passed, logging, d.host, d.resource);
}

void CheckRun::WriteDatabaseRow(bool passed, std::string_view host, std::string_view resource) {
  if (kind_.databaseCheckType.empty()) return;
  if (!engine_.files.MonitorSectionHolds(index_, kind_.typeWord, knownStatus_)) return;
  const int logging = engine_.databaseLogging.load(std::memory_order_relaxed);
  if (logging == 0) return;
  WriteRowOf(passed, logging, host, resource);
}

void CheckRun::WriteRowOf(bool passed, int logging, std::string_view host, std::string_view resource) {
  WriteCheckToDatabase(host, resource, RowTimeText(CurrentClock().Now()), passed ? "1" : "2",
                       kind_.databaseCheckType, kDatabaseBusyWait,
                       logging < 0 ? std::nullopt : std::optional<bool>(true), engine_.databaseRows.get());
}

void CheckRun::WriteFailureLogLine() {
  if (!kind_.details) return;
  const CheckDetails d = kind_.details(monitor_);
  if (!d.logMessage.empty()) LogLineNoThrow(*engine_.RegistryForChecks(), d.logMessage, d.logDetail);
}

Task<void> CheckRun::NotifyFailureAsync(int failureKind, std::string fileName, const EventRecord* eventRecord) {
  engine_.noticesSinceTrim.store(true, std::memory_order_relaxed);
  const Notice notice{index_,        kind_.className,   &monitor_,
                      failureKind,   fileName,          eventRecord,
                      &engine_.stop, &engine_.programs, &engine_.files.Monitors(),
                      engine_.registry.get(), engine_.loop, engine_.lanes, &engine_.noticeWaits,
                      &engine_.mailServers};
  if (kind_.noticeTray == NoticeTray::BeforeActions) engine_.files.WriteTempTray(true);
  // The pause holds no thread: the check goes on from the notice pool, where
  // actions that run programs and alerts that send mail may take their time.
  // A pause the stop ends goes on at once; the actions then see the stop
  // (notice.stop) and skip every action, each with its line.
  if (const auto pause = notifier_.PauseBeforeActions(); pause.count() > 0)
    co_await PauseAwaiter{*this, pause};
  else
    co_await NoticeLaneAwaiter{*this};
  // The actions and the alert wait on the loop for what they wait for (a
  // program, a mail's server) and go on on the notice lane: another
  // monitor's notice never waits for this one's.
  std::vector<std::string> results;
  try {
    results = co_await notifier_.RunActionsAsync(notice);
  } catch (const std::exception& e) {
    LogLineNoThrow(*engine_.RegistryForChecks(), "Corrective actions of monitor " + std::to_string(index_) + " failed: " + e.what());
  }
  monitor_.ActionsDone = true;
  try {
    co_await notifier_.SendFailureAlertAsync(notice, std::move(results));
  } catch (const std::exception& e) {
    LogLineNoThrow(*engine_.RegistryForChecks(), "Alert of monitor " + std::to_string(index_) + " failed: " + e.what());
  }
  if (kind_.noticeTray == NoticeTray::AfterAlert) engine_.files.WriteTempTray(true);
  if (kind_.logLineInNotice) WriteFailureLogLine();
}

void VerifyLogonQuietly(const std::string& machine, const std::string& user, const std::string& password) {
  if (user.empty() || password.empty()) return;
  try {
    VerifyLogon(machine, user, password);
  } catch (...) {
    // The logon only prepares the access; its failure shows there.
  }
}

bool CheckRun::BackOkDue() const {
  if (!BoolOf(monitor_, EngineKey::NotifiyBackups)) return false;
  if (previousStatus_.empty() || previousStatus_ == "OK") return false;
  // A kind's own passed status counts as "OK" too (the service check's).
  return previousStatus_ != kind_.passedStatus.Text();
}

Task<void> CheckRun::NotifyBackOkAsync() {
  if (!BackOkDue()) co_return;
  engine_.noticesSinceTrim.store(true, std::memory_order_relaxed);
  const Notice notice{index_,        kind_.className,   &monitor_,
                      -1,            std::string(),     nullptr,
                      &engine_.stop, &engine_.programs, &engine_.files.Monitors(),
                      engine_.registry.get(), engine_.loop, engine_.lanes, &engine_.noticeWaits,
                      &engine_.mailServers};
  co_await NoticeLaneAwaiter{*this};  // the alert may send mail
  co_await notifier_.SendBackOkAlertAsync(notice);
}

}  // namespace korvane
