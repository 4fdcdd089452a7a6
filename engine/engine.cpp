// The worker of the monitoring engine.

#include "korvane/engine/engine.h"

#include <malloc.h>

#include <condition_variable>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <limits>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "korvane/common/database_log.h"
#include "korvane/common/paths.h"
#include "korvane/config/monitoring.h"
#include "korvane/engine/check_kinds.h"
#include "korvane/engine/html_report.h"
#include "korvane/engine/monitor_schedule.h"
#include "korvane/engine/pass_registry.h"
#include "korvane/engine/status_files.h"
#include "korvane/engine/worker_pool.h"
#include "korvane/platform/clock.h"
#include "korvane/platform/event_loop.h"
#include "korvane/platform/ini_file.h"
#include "korvane/platform/process.h"
#include "korvane/platform/registry.h"

namespace korvane {

// The engine's pools (engine.h's thread list). Declared so that the pools
// whose jobs may hand work to another one end first. Each pool guards itself
// (its own mutex); the set is made and ended by the Engine alone. Their
// threads start programs under the engine's group (ThreadProgramGroup).
struct Engine::Pools {
  Pools(const CheckBudget& budget, ProgramGroup& programs)
      : finishing(budget.finishingThreads, kLeastPoolQueueRoom, &programs),
        notices(budget.noticeThreads, kLeastPoolQueueRoom, &programs, PoolGrowth{.ceiling = budget.noticeThreadCeiling}),
        waiting(budget.waitingThreads, kLeastPoolQueueRoom, &programs,
                PoolGrowth{.ceiling = budget.waitingThreadCeiling}),
        local(budget.localThreads, kLeastPoolQueueRoom, &programs) {}
  WorkerPool finishing;
  WorkerPool notices;
  WorkerPool waiting;
  WorkerPool local;
};

namespace {

// The sizes of an engine's pools: its budget's, or a small engine's.
CheckBudget PoolSizes(const std::optional<CheckBudget>& budget) {
  if (budget) return *budget;
  CheckBudget small;
  small.localThreads = kSmallEngineLocalThreads;
  small.waitingThreads = kSmallEngineWaitingThreads;
  small.noticeThreads = kSmallEngineNoticeThreads;
  small.finishingThreads = kSmallEngineFinishingThreads;
  small.noticeWaits = kDefaultNoticeWaits;
  small.waitingThreadCeiling = kWaitingThreadCeiling;
  small.noticeThreadCeiling = kNoticeThreadCeiling;
  return small;
}

// The check pools held (WorkerPool::Hold) for a scope: the pass hands out
// its checks, then wakes the threads once.
class PoolsHeld {
 public:
  PoolsHeld(WorkerPool& local, WorkerPool& waiting) : local_(local), waiting_(waiting) {
    local_.Hold();
    waiting_.Hold();
  }
  ~PoolsHeld() {
    local_.Release();
    waiting_.Release();
  }
  PoolsHeld(const PoolsHeld&) = delete;
  PoolsHeld& operator=(const PoolsHeld&) = delete;

 private:
  WorkerPool& local_;
  WorkerPool& waiting_;
};

// Hands a job to a pool; runs it here when the pool has no thread at all.
void PostOrRun(WorkerPool& pool, std::function<void()> job) {
  try {
    pool.Post(job);
  } catch (...) {
    job();
  }
}

// Hands jobs to a pool together; runs them here when the pool has no thread
// at all.
void PostAllOrRun(WorkerPool& pool, std::vector<std::function<void()>>& jobs) {
  pool.PostAll(jobs);
  for (auto& job : std::exchange(jobs, {})) job();
}

}  // namespace

// The pauses before corrective actions: one timer each on the engine's loop,
// their continuations handed to the notice pool. A stop runs every pending
// continuation at once, told that the engine stops.
class Engine::NoticeLanes final : public CheckLanes {
 public:
  NoticeLanes(EventLoop* loop, EngineStop& engineStop, WorkerPool& notices)
      : loop_(loop), engineStop_(engineStop), notices_(notices) {}

  void Pause(std::chrono::milliseconds delay, std::function<void(bool stopped)> then) override {
    // The loop's timers run on steady time; a suite run on another clock (a
    // test's manual clock) waits the pause on that clock instead, on the
    // notice pool.
    if (!loop_ || &CurrentClock() != &SystemClock()) {
      ToNotices([this, delay, then = std::move(then)] { then(engineStop_.WaitUnlessStopped(delay)); });
      return;
    }
    std::uint64_t serial = 0;
    {
      std::lock_guard lock(mutex_);
      if (!stopped_) {
        serial = ++serial_;
        pending_.emplace(serial, Pending{std::move(then), 0});
      }
    }
    if (serial == 0) {
      ToNotices([then = std::move(then)] { then(true); });
      return;
    }
    const EventLoop::TimerId timer = loop_->After(delay, [this, serial] {
      if (auto due = Take(serial)) PostOrRun(notices_, [due = std::move(due)] { due(false); });
    });
    std::lock_guard lock(mutex_);
    if (const auto it = pending_.find(serial); it != pending_.end()) it->second.timer = timer;
  }

  void ToNotices(std::function<void()> job) override { PostOrRun(notices_, std::move(job)); }

  // Ends every pause now (their actions are skipped) and every later one at
  // once.
  void Stop() {
    std::map<std::uint64_t, Pending> ended;
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      ended.swap(pending_);
    }
    for (auto& [serial, pending] : ended) {
      if (pending.timer != 0) loop_->Cancel(pending.timer);
      ToNotices([then = std::move(pending.then)] { then(true); });
    }
  }

 private:
  struct Pending {
    std::function<void(bool)> then;
    EventLoop::TimerId timer = 0;
  };

  std::function<void(bool)> Take(std::uint64_t serial) {
    std::lock_guard lock(mutex_);
    const auto it = pending_.find(serial);
    if (it == pending_.end()) return nullptr;
    auto then = std::move(it->second.then);
    pending_.erase(it);
    return then;
  }

  // Set at construction; each guards itself.
  EventLoop* const loop_;
  EngineStop& engineStop_;
  WorkerPool& notices_;
  std::mutex mutex_;  // guards pending_, serial_ and the setting of stopped_ (read without it)
  std::map<std::uint64_t, Pending> pending_;
  std::uint64_t serial_ = 0;
  std::atomic<bool> stopped_{false};
};

namespace {

std::string TimeOfDayText() {
  const std::tm t = CurrentClock().LocalNow();
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
  return text;
}

}  // namespace

std::chrono::milliseconds ReadPassPeriod() {
  try {
    const auto value = Registry()->ReadValue(RegRoot::LocalMachine, kKorvaneKey, "PassPeriod");
    if (!value) return kDefaultPassPeriod;
    std::optional<std::int64_t> ms;
    if (value->IsString())
      ms = ParseIniNumber(value->text);
    else
      ms = value->number;
    if (!ms || *ms < 1) return kDefaultPassPeriod;
    return std::chrono::milliseconds(*ms);
  } catch (const std::exception&) {
    return kDefaultPassPeriod;  // an unreadable store: the usual minute
  }
}

std::string CheckAbortMessage(int index, std::string_view typeWord, std::string_view reason) {
  return "Check of monitor " + std::to_string(index) + " (" + std::string(typeWord) + ") ended: " +
         std::string(reason);
}

Engine::Engine(EngineOptions options)
    : options_(std::move(options)),
      // The group is only named here: the pools make their threads at the
      // first check, and end them before state_ goes.
      pools_(std::make_unique<Pools>(PoolSizes(options_.budget), state_.programs)),
      loop_(std::make_unique<EventLoop>()) {
  lanes_ = std::make_unique<NoticeLanes>(loop_.get(), state_.stop, pools_->notices);
  state_.loop = loop_.get();
  state_.lanes = lanes_.get();
  state_.console.SetStream(options_.console);
  state_.webFetcher.SetMostInFlight(static_cast<int>(std::min<std::size_t>(
      options_.budget ? options_.budget->webFetches : kDefaultWebFetches, std::numeric_limits<int>::max())));
  state_.hostTests.SetMost(options_.budget ? options_.budget->hostTests : kDefaultHostTests);
  state_.noticeWaits.SetMost(PoolSizes(options_.budget).noticeWaits);
  state_.checkPrograms.SetMost(options_.budget ? options_.budget->checkPrograms : kDefaultCheckPrograms);
  state_.folderListings.SetBudget(kKeptListingBytes, kKeptListingIdleAge);
  if (!options_.notifier) options_.notifier = std::make_shared<NullNotifier>();
  if (options_.kinds.empty()) options_.kinds = CheckKinds();
  if (options_.groupStatusWrites) {
    state_.files.SetErrorHandler(
        [](const std::string& error) { LogLineNoThrow("Status not saved yet, tried again shortly", error); },
        [](const std::string& path) { LogLineNoThrow("Held-back status writes saved", path); });
    state_.files.SetGrouping(true);
    state_.databaseRows = std::make_unique<DatabaseRowQueue>(kStatusWriteDelay, kMostHeldDatabaseRows);
    // The engine's checks read the registry through it; the rest of the
    // process reads the store as it is.
    passRegistry_ = std::make_shared<PassRegistry>(Registry());
    state_.registry = passRegistry_;
    // The process checks of a pass share one listing of the processes,
    // taken at most kProcessListingReuse (a tenth of a short pass period)
    // before each of them.
    state_.processNames.SetReuse(std::min<std::chrono::milliseconds>(kProcessListingReuse, options_.passPeriod / 10));
  }
}

Engine::~Engine() {
  Stop();
  WaitIdle(std::chrono::hours(1));
  loop_.reset();  // no timer of lanes_ fires after this
  // A loop that ended before its hand-over ran leaves its finishing steps
  // here; its thread is gone, so they are this thread's now.
  if (!finishBatch_.empty()) PostAllOrRun(pools_->finishing, finishBatch_);
  // Every check has ended: what their jobs still do (giving back what they
  // hold) ends before the pools' threads are joined.
  pools_.reset();
  state_.files.Flush();
}

// The console is buffered: it is flushed when a pass has started its checks
// and when they have ended, not at every line.
void Engine::Console(std::string_view line) { state_.console.WriteLine(line); }

void Engine::FlushConsole() { state_.console.Flush(); }

void Engine::Initialize() {
  TMonitoring list;
  // Through the engine's view of the file: the one copy of it the engine
  // keeps.
  state_.files.Monitors().Read([&](const IniDocument& doc) { list.LoadFrom(doc); });
  slots_.clear();
  for (auto& monitor : list.Items) {
    auto slot = std::make_unique<Slot>();
    slot->kind = FindCheckKind(options_.kinds, monitor->TypeWord());
    slot->monitor = std::move(monitor);
    // Before the first pass, so that its tests find what they need ready.
    if (slot->kind && slot->kind->prepare) slot->kind->prepare(*slot->monitor);
    slots_.push_back(std::move(slot));
  }
  state_.files.NewPass();
  state_.files.ResetTempCounters();
  state_.eventLogPositions.Clear();
  firstPass_ = true;
  for (const auto& slot : slots_) state_.files.WriteMonitorNotified(slot->monitor->Index, false);
}

bool Engine::SectionStillHolds(Slot& slot, const IniDocument& doc) {
  const std::string word = doc.ReadString(std::to_string(slot.monitor->Index), "MonitoryType", std::string());
  if (word == slot.monitor->TypeWord()) return true;
  slot.retired = true;
  LogLineNoThrow("Monitor " + std::to_string(slot.monitor->Index) + " (" + std::string(slot.monitor->TypeWord()) +
                 ") is no longer in the monitor file and is not checked until the engine restarts");
  return false;
}

void Engine::RunPass() {
  // The pass reads the monitor file and the settings its checks need as they
  // are now, once; its checks then share what it read.
  MonitorLoadSettings loadSettings;
  const MonitorLoadSettings* passSettings = RefreshPassReads(loadSettings);
  OpenPassTally();
  if (firstPass_) {
    try {
      state_.files.ResetMonitorAlerts();
    } catch (const std::exception& e) {
      LogLineNoThrow(std::string("Alert counts not reset: ") + e.what());
    }
  }
  TakeSections(passSettings);
  state_.console.Write(passLines_);
  StartReadyChecks();
  firstPass_ = false;
  ++passes_;
  FlushConsole();
  CheckEnded(passes_);  // the pass's own share
  if (!stop_ && IsSummaryEnabled()) StartReport();
}

const MonitorLoadSettings* Engine::RefreshPassReads(MonitorLoadSettings& loadSettings) {
  if (!options_.groupStatusWrites) return nullptr;
  const MonitorLoadSettings* passSettings = nullptr;
  passRegistry_->NewPass();
  try {
    state_.files.NewPass();
  } catch (const std::exception& e) {
    LogLineNoThrow(std::string("Status files not read: ") + e.what());
  }
  try {
    loadSettings = ReadMonitorLoadSettings();
    passSettings = &loadSettings;
  } catch (const std::exception&) {
    // each monitor reads them itself, and says so
  }
  try {
    state_.programLimits.Set(ReadCheckProgramLimits(*passRegistry_));
  } catch (const std::exception&) {
    // the checks keep the last pass's, or read them themselves
  }
  try {
    state_.databaseLogging = IsDatabaseLoggingEnabled() ? 1 : 0;
  } catch (const std::exception&) {
    state_.databaseLogging = -1;
  }
  return passSettings;
}

void Engine::OpenPassTally() {
  std::lock_guard lock(mutex_);
  passSerial_ = passes_ + 1;
  // The pass itself counts as running until every check is started.
  passTallies_[passSerial_] = PassTally{std::chrono::steady_clock::now(), 0, 1};
}

void Engine::TakeSections(const MonitorLoadSettings* passSettings) {
  // The monitors are re-read from the file in one read of it (the file as
  // it is now, with this process's writes not yet on disk); their checks
  // start once every section is read, so the worker never holds the file
  // while checks want to read it.
  std::string monitorFile;
  try {
    monitorFile = GetMonitorFileName(*state_.RegistryForChecks());
  } catch (const std::exception& e) {
    LogLineNoThrow(std::string("Engine pass ended: ") + e.what());
  }
  // The pass's own lists keep their room from one pass to the next: a large
  // block asked for anew every pass makes the allocator sort through every
  // small block the last pass's checks gave back.
  std::vector<Slot*>& ready = passReady_;
  ready.clear();
  ready.reserve(slots_.size());
  // The pass's console lines, written in one piece once every section is
  // read: a stream insertion per line costs more than the line.
  std::string& lines = passLines_;
  lines.clear();
  if (stop_ || monitorFile.empty()) return;
  const std::string timeOfDay = TimeOfDayText();
  if (options_.console) lines.reserve(slots_.size() * kConsoleBytesPerMonitor);
  try {
    state_.files.Monitors().Read([&](const IniDocument& doc) {
      const StatusFile::Version viewVersion = state_.files.Monitors().VersionOf(doc);
      for (auto& owned : slots_) {
        Slot& slot = *owned;
        if (options_.console) lines += "\nProcessing worker thread...\n";
        if (!slot.kind || slot.retired) continue;
        if (slot.busy) continue;  // the check of an earlier pass still runs
        if (options_.console) lines.append(slot.kind->consoleText).append(timeOfDay) += '\n';
        if (TakeSection(slot, doc, viewVersion, passSettings)) ready.push_back(&slot);
      }
    });
  } catch (const std::exception& e) {
    LogLineNoThrow(std::string("Monitors not read: ") + e.what());
  }
}

bool Engine::TakeSection(Slot& slot, const IniDocument& doc, const StatusFile::Version& viewVersion,
                         const MonitorLoadSettings* passSettings) {
  try {
    // A section unchanged since its monitor read it still names its type.
    if (slot.printVersion != viewVersion) {
      slot.sectionPrint = TMonitoring::SectionPrint(doc, slot.monitor->Index);
      slot.printVersion = viewVersion;
    }
    const std::uint64_t print = slot.sectionPrint;
    if (!slot.monitor->LoadedFrom(print) && !SectionStillHolds(slot, doc)) return false;
    const bool changed = slot.monitor->ReloadSectionFrom(doc, slot.monitor->Index, print, passSettings);
    if (options_.groupStatusWrites && (changed || !slot.sectionValuesRead)) {
      slot.interval = doc.ReadString(std::to_string(slot.monitor->Index), "CheckInterval", "ERROR");
      slot.schedule = ParseSchedule(ReadScheduleEntries(doc, slot.monitor->Index));
      slot.sectionValuesRead = true;
    }
    return true;
  } catch (const std::exception& e) {
    LogLineNoThrow(*state_.RegistryForChecks(),
                   CheckAbortMessage(slot.monitor->Index, slot.kind->typeWord, e.what()));
    return false;
  }
}

void Engine::StartReadyChecks() {
  // The pools' threads are woken once for the pass's checks, not for each
  // check while the worker is still handing out the next ones.
  const PoolsHeld held(pools_->local, pools_->waiting);
  for (Slot* slot : passReady_) {
    if (stop_) break;
    if (firstPass_) slot->monitor->Countdown = 1;
    StartCheck(*slot);
  }
}

void Engine::ThreadStarted() {
  std::lock_guard lock(mutex_);
  ++running_;
}

void Engine::ThreadEnded() {
  std::lock_guard lock(mutex_);
  // Only WaitIdle waits for this; waking the sleeping worker for every check
  // that ends would cost a switch per check.
  if (--running_ == 0) wake_.notify_all();
}

void Engine::CheckEnded(int pass) {
  std::string line;
  {
    std::lock_guard lock(mutex_);
    // Each pass is told apart, also when its checks end after the next pass
    // began (a slow host or a storm of failures).
    const auto it = passTallies_.find(pass);
    if (it == passTallies_.end() || --it->second.running != 0) return;
    const PassTally tally = it->second;
    passTallies_.erase(it);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - tally.start);
    line = "Pass " + std::to_string(pass) + " checks ended after " + std::to_string(ms.count()) + " ms (" +
           std::to_string(tally.checks) + " checks, " + std::to_string(state_.files.BytesWritten()) +
           " bytes of ini files written so far)";
  }
  Console(line);
  FlushConsole();
  // Notices run on the notice pool's threads, whose allocator arenas keep
  // what they freed: given back after a pass that ran any, it never stays
  // resident for the engine's life. A pass without notices has nothing of
  // the kind to give back, and the trim, a walk over every arena, would
  // cost it more than its checks.
  if (state_.noticesSinceTrim.exchange(false, std::memory_order_relaxed)) ::malloc_trim(0);
}

// One check from its start to its end, shared by whatever runs a part of
// it: it ends the check once, whichever way the check ends. It holds the
// check's CheckRun too, so that a check makes one block of these, not two.
struct Engine::StartedCheck {
  StartedCheck(Engine& owner, Slot& checked, int passNumber) : engine(owner), slot(checked), pass(passNumber) {}

  // Clears the monitor's busy mark and counts the check off its pass.
  void End() {
    if (ended.exchange(true)) return;
    // Before the slot is free: a next check of it names its peer anew.
    if (std::exchange(slot.holdsPeerTurn, false)) engine.peerTurns_.Give(*slot.peer);
    slot.busy = false;
    engine.CheckEnded(pass);
    engine.ThreadEnded();
  }

  // The catch-all's line for `error`.
  void LogError(std::exception_ptr error) const {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      LogLineNoThrow(*engine.state_.RegistryForChecks(),
                     CheckAbortMessage(slot.monitor->Index, slot.kind->typeWord, e.what()));
    } catch (...) {
      LogLineNoThrow(*engine.state_.RegistryForChecks(),
                     CheckAbortMessage(slot.monitor->Index, slot.kind->typeWord, "unknown error"));
    }
  }

  // Runs `step`; an error it raises is logged. False when it raised.
  template <typename Step>
  bool Guarded(Step&& step) const {
    try {
      step();
      return true;
    } catch (...) {
      LogError(std::current_exception());
      return false;
    }
  }

  // The check as it holds itself while its frame runs: the frame's
  // callbacks keep only its address, which a std::function holds without a
  // block of its own. Taken back when the frame ends.
  std::shared_ptr<StartedCheck> Release() { return std::move(self); }

  Engine& engine;
  Slot& slot;
  const int pass;
  std::atomic<bool> ended{false};
  std::shared_ptr<StartedCheck> self;
  std::optional<CheckRun> run;
};

void Engine::StartCheck(Slot& slot) {
  CountCheckStarted(slot);
  if (!slot.kind->peer) {
    PostCheck(slot);
    return;
  }
  // A check whose test blocks on a peer (a data source) waits for a turn of
  // that peer without a thread: a peer that hangs holds at most
  // kChecksPerPeer threads, whatever number of monitors ask it.
  Slot* const queued = &slot;
  try {
    if (!slot.peer) slot.peer = std::make_unique<std::string>();
    *slot.peer = slot.kind->peer(*slot.monitor);
    peerTurns_.Take(
        *slot.peer,
        [this, queued] {
          queued->holdsPeerTurn = true;
          PostCheck(*queued);
        },
        [this, queued] { EndQueued(*queued); });
  } catch (const std::exception& e) {
    EndQueued(slot);
    LogLineNoThrow(*state_.RegistryForChecks(),
                   CheckAbortMessage(slot.monitor->Index, slot.kind->typeWord, e.what()));
  }
}

void Engine::PostCheck(Slot& slot) {
  WorkerPool& pool = slot.kind->waits ? pools_->waiting : pools_->local;
  Slot* const queued = &slot;
  try {
    // A stop drops the check while it waits for a thread: it then only ends.
    pool.Post([this, queued] { RunCheck(*queued); }, this, [this, queued] { EndQueued(*queued); });
  } catch (const std::exception& e) {
    // No thread could be made: the monitor waits for the next pass.
    EndQueued(slot);
    LogLineNoThrow(*state_.RegistryForChecks(),
                   CheckAbortMessage(slot.monitor->Index, slot.kind->typeWord, e.what()));
  }
}

void Engine::CountCheckStarted(Slot& slot) {
  slot.busy = true;
  ThreadStarted();
  {
    std::lock_guard lock(mutex_);
    slot.checkPass = passSerial_;
    PassTally& tally = passTallies_[slot.checkPass];
    ++tally.checks;
    ++tally.running;
  }
  ++checksStarted_;
}

void Engine::EndQueued(Slot& slot) { StartedCheck(*this, slot, slot.checkPass).End(); }

void Engine::RunCheck(Slot& slot) {
  // Posted just before the stop began and not dropped: it still starts
  // nothing.
  if (stop_) {
    EndQueued(slot);
    return;
  }
  // Made here, on the thread that runs the check and mostly also ends it: a
  // block made on the worker's thread and freed on a pool's costs the
  // allocator more than the check's own work.
  const auto check = std::make_shared<StartedCheck>(*this, slot, slot.checkPass);
  // The run lives as long as its check (one block for both).
  check->run.emplace(*slot.kind, *slot.monitor, slot.monitor->Index, *options_.notifier, state_);
  const std::shared_ptr<CheckRun> run(check, &*check->run);
  if (slot.sectionValuesRead) run->UseSectionValues(&slot.interval, &slot.schedule);
  run->UseKnownStatus(&slot.knownStatus);
  if (slot.kind->startTest) {
    StartTestElsewhere(check, run);
    return;
  }
  // The steps before the test run here, outside a task: a check that is
  // not due ends without one, and one that is needs no task of its own
  // around its kind's.
  std::optional<Task<void>> rest;
  if (!check->Guarded([&] { rest = run->Begin(); }) || !rest) {
    check->End();
    return;
  }
  StartFrame(check, std::move(*rest));
}

// The test runs elsewhere (a page fetched among many others); its result
// comes back to the finishing lane, which never waits on anything slow, so
// no check's wait delays this one's result.
void Engine::StartTestElsewhere(const std::shared_ptr<StartedCheck>& check, const std::shared_ptr<CheckRun>& run) {
  bool due = false;
  check->Guarded([&] { due = run->Prepare(); });
  if (!due) {
    check->End();
    return;
  }
  const bool started = check->Guarded([&] {
    check->slot.kind->startTest(*run, [this, check, run](StartedTestEnd end) {
      HandToFinishing([this, check, run, end] {
        if (end.cutOff) {
          // The stop, or a test that could not begin, cut the test off:
          // one line, and no result.
          check->LogError(end.cutOff);
          check->End();
          return;
        }
        StartFrame(check, run->FinishAsync(end.passed));
      });
    });
  });
  if (!started) check->End();
}

// The frame runs as a coroutine: it leaves its thread in the pause before
// corrective actions and goes on from the notice pool; the check ends when
// the frame does, on whatever thread that is.
void Engine::StartFrame(const std::shared_ptr<StartedCheck>& check, Task<void> frame) {
  // The running frame holds the check (and with it the run); its end takes
  // that hold back.
  StartedCheck* const running = check.get();
  running->self = check;
  try {
    StartTask<void>(
        std::move(frame), [running] { running->Release()->End(); },
        [running](std::exception_ptr error) {
          const auto ending = running->Release();
          ending->LogError(error);
          ending->End();
        });
  } catch (...) {
    running->Release();
    check->LogError(std::current_exception());
    check->End();
  }
}

// The results the loop's thread collects in one turn go to the finishing
// lane at the turn's end with one wake of it, not one per check: a wake is a
// switch of threads, dearer than a loopback test itself.
void Engine::HandToFinishing(std::function<void()> finish) {
  if (!loop_->InLoopThread()) {
    PostOrRun(pools_->finishing, std::move(finish));
    return;
  }
  finishBatch_.push_back(std::move(finish));
  if (finishBatch_.size() > 1) return;  // the hand-over is posted already
  try {
    // Runs after every job the loop took up with this one.
    loop_->Post([this] { PostAllOrRun(pools_->finishing, finishBatch_); });
  } catch (...) {
    PostAllOrRun(pools_->finishing, finishBatch_);
  }
}

void Engine::StartReport() {
  bool expected = false;
  if (!reportBusy_.compare_exchange_strong(expected, true)) return;  // one report at a time
  ThreadStarted();
  try {
    std::thread([this] {
      try {
        const bool stopped =
            CurrentClock().SleepUntilStopped(options_.reportDelay, mutex_, wake_, [this] { return stop_.load(); });
        if (!stopped) WriteStatusReport(reportOutcome_, &state_.files.Monitors());
      } catch (const std::exception& e) {
        LogLineNoThrow(std::string("Status report not written: ") + e.what());
      } catch (...) {
        LogLineNoThrow("Status report not written: unknown error");
      }
      reportBusy_ = false;
      ThreadEnded();
    }).detach();
  } catch (const std::exception& e) {
    reportBusy_ = false;
    ThreadEnded();
    LogLineNoThrow(std::string("Status report not started: ") + e.what());
  }
}

void Engine::Run() {
  while (!stop_) {
    try {
      RunPass();
    } catch (const std::exception& e) {
      LogLineNoThrow(std::string("Engine pass ended: ") + e.what());
    }
    CurrentClock().SleepUntilStopped(options_.passPeriod, mutex_, wake_, [this] { return stop_.load(); });
  }
}

void Engine::Stop() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  // One step: no program starts from here on, waited for or not, before any
  // check can see the stop and go on to something else.
  state_.programs.Refuse();
  state_.stop.Begin();
  wake_.notify_all();
  // Host tests: none starts any more, and every wait on the loop ends now
  // (sockets, lookups, web names among them), so those checks end without
  // a result. First, before anything below that may take a while: the gate
  // must not go on starting tests meanwhile. The waits end before the gate
  // stops, so a test the gate admits in between finds them ended and makes
  // no first move.
  loop_->EndWaits();
  state_.hostTests.Stop();
  // Notices waiting for a turn to wait on the loop (a program, a mail) start
  // none: the action is skipped and the mail not sent, each with its line.
  state_.noticeWaits.Stop();
  state_.mailServers.Stop();
  state_.checkPrograms.Stop();
  // Checks still waiting for a thread end without running (their pass
  // tallies and busy marks are settled as for a check that ran). Notices
  // and finishing steps are never dropped: their results are decided.
  pools_->local.DropQueued(this);
  pools_->waiting.DropQueued(this);
  peerTurns_.Stop();
  // Pauses before actions end now; their actions are skipped.
  lanes_->Stop();
  // Web fetches end now, queued, looking up or under way, and none starts
  // after this: their checks end without a result (bounded:
  // kWebFetcherStopBound).
  state_.webFetcher.Stop();
}

bool Engine::WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return wake_.wait_for(lock, timeout, [this] { return running_ == 0; });
}

std::string Engine::RunningChecksText() const {
  std::string text;
  std::size_t running = 0;
  for (const auto& slot : slots_) {
    if (!slot->busy || !slot->kind) continue;
    if (++running > kStopLineMonitors) continue;
    if (!text.empty()) text += ", ";
    text += "monitor " + std::to_string(slot->monitor->Index) + " (" + std::string(slot->kind->typeWord) + ")";
  }
  if (running > kStopLineMonitors) text += " and " + std::to_string(running - kStopLineMonitors) + " more";
  return text.empty() ? "the status report" : text;
}

int Engine::Shutdown(std::ostream& errors) {
  Stop();
  // Programs first: a check waiting for one can then write its result.
  const auto began = std::chrono::steady_clock::now();
  (void)state_.programs.End(kStopProgramGrace);
  std::vector<std::string> unsaved;
  if (!WaitIdle(kStopCheckBound)) {
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(waited.count()) / 1000.0);
    unsaved.push_back(std::string("the results of the checks still running after ") + seconds +
                      " s: " + RunningChecksText());
  }
  for (const std::string& file : state_.files.FlushWithin(kStopStatusFlushBound))
    unsaved.push_back("the status and counter writes of " + file);
  if (const std::size_t rows = state_.databaseRows ? state_.databaseRows->Flush(kStopRowFlushBound) : 0)
    unsaved.push_back(std::to_string(rows) + " database rows");
  FlushConsole();
  if (unsaved.empty()) return 0;
  std::string line = "KorvaneEngine: stopped without saving ";
  for (std::size_t i = 0; i < unsaved.size(); ++i) line += (i ? "; " : "") + unsaved[i];
  errors << line << std::endl;
  return 1;
}

}  // namespace korvane
