// The worker of the monitoring engine.

#include "korvane/engine/engine.h"

#include <condition_variable>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <exception>
#include <map>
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
#include "korvane/engine/pass_registry.h"
#include "korvane/engine/schedule_test.h"
#include "korvane/engine/status_files.h"
#include "korvane/platform/clock.h"
#include "korvane/platform/event_loop.h"
#include "korvane/platform/ini_file.h"
#include "korvane/platform/process.h"
#include "korvane/platform/registry.h"

namespace korvane {

namespace {

// Waiting jobs, oldest first, in a ring that keeps its room: once it has
// grown to a pass's checks, handing them out allocates nothing (a deque
// allocates and frees a block for every few jobs).
template <typename T>
class Ring {
 public:
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  T& operator[](std::size_t i) { return slots_[(head_ + i) % slots_.size()]; }
  T& front() { return slots_[head_]; }
  void push_back(T item) {
    if (size_ == slots_.size()) Grow();
    (*this)[size_] = std::move(item);
    ++size_;
  }
  // The slot left is emptied, so what it held is released now.
  void pop_front() {
    slots_[head_] = T{};
    head_ = (head_ + 1) % slots_.size();
    --size_;
  }
  void pop_back() {
    (*this)[size_ - 1] = T{};
    --size_;
  }
  // Removes the items `remove` picks (it may take from them), keeping the
  // order of the rest.
  template <typename Pick>
  void RemoveIf(Pick remove) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < size_; ++i) {
      if (remove((*this)[i])) continue;
      if (kept != i) (*this)[kept] = std::move((*this)[i]);
      ++kept;
    }
    while (size_ > kept) pop_back();
  }

 private:
  void Grow() {
    std::vector<T> grown(std::max(kLeastPoolQueueRoom, slots_.size() * 2));
    for (std::size_t i = 0; i < size_; ++i) grown[i] = std::move((*this)[i]);
    slots_.swap(grown);
    head_ = 0;
  }
  std::vector<T> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

// A fixed set of threads: made as jobs need them, at most `most`, and kept
// for the life of the process. Jobs beyond them wait in order for a free
// thread, so no number of checks or notices ever makes more threads.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t most) : most_(most) {}

  void SetMost(std::size_t most) {
    std::lock_guard lock(mutex_);
    most_ = std::max<std::size_t>(1, most);
    wake_.notify_all();
  }

  // Runs Job on a thread of the pool, at once or when one is free. Raises
  // std::system_error only when the pool has no thread and none can be made
  // (Job is then not run). A job posted with an `owner` may be dropped while
  // it waits (DropQueued): `dropped` then runs in its place; a job without
  // one (a result already decided, waiting to be written) always runs.
  void Post(std::function<void()> job, const void* owner = nullptr, std::function<void()> dropped = {}) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(Job{std::move(job), owner, std::move(dropped)});
    // Held: Release wakes for it. A pool without a thread makes one now, so
    // a job that cannot get one is still refused here.
    if (held_ > 0 && threads_ > 0) return;
    if (idle_ > 0) {
      wake_.notify_one();
      return;
    }
    if (threads_ >= most_) return;  // a thread that ends its job takes the next
    try {
      std::thread([this] { Loop(); }).detach();
      ++threads_;
    } catch (...) {
      if (threads_ > 0) return;  // the threads there are take the job in turn
      jobs_.pop_back();
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "no thread for the job");
    }
  }

  // Posts every job of `batch` (none of them with an owner) under one lock,
  // waking no more threads than there are jobs; as Post when the pool has no
  // thread at all and none can be made, except that the jobs are handed back
  // in `batch` rather than raised.
  void PostAll(std::vector<std::function<void()>>& batch) {
    std::lock_guard lock(mutex_);
    const std::size_t queued = jobs_.size();
    for (auto& job : batch) jobs_.push_back(Job{std::move(job), nullptr, {}});
    const std::size_t waiting = batch.size();
    batch.clear();
    if (WakeFor(waiting)) return;
    for (std::size_t i = queued; i < jobs_.size(); ++i) batch.push_back(std::move(jobs_[i].run));
    while (jobs_.size() > queued) jobs_.pop_back();
  }

  // While held (Hold, Release; nested: by count), Post only queues its job:
  // the threads are woken, and made up to the most, once at Release, with
  // no switch of threads for every job posted meanwhile. Jobs already
  // queued and the threads busy with them go on as ever.
  void Hold() {
    std::lock_guard lock(mutex_);
    ++held_;
  }
  void Release() {
    std::lock_guard lock(mutex_);
    if (--held_ > 0) return;
    // Post made one thread at least: should no more be made, those there
    // are take the jobs in turn.
    (void)WakeFor(jobs_.size());
  }

  // The stop path: the jobs of `owner` still waiting for a thread never run;
  // their `dropped` functions run instead, on the calling thread, once they
  // are off the queue. Jobs that run already are not touched.
  void DropQueued(const void* owner) {
    std::vector<std::function<void()>> dropped;
    {
      std::lock_guard lock(mutex_);
      jobs_.RemoveIf([&](Job& job) {
        if (job.owner != owner) return false;
        if (job.dropped) dropped.push_back(std::move(job.dropped));
        return true;
      });
    }
    for (auto& end : dropped) end();
  }

 private:
  // Wakes idle threads for `waiting` jobs and makes threads, up to the most,
  // for the rest. False when no thread could be made and the pool has none
  // (the threads there are otherwise take the jobs in turn). The caller
  // holds mutex_.
  bool WakeFor(std::size_t waiting) {
    for (std::size_t woken = std::min(idle_, waiting); woken > 0; --woken, --waiting) wake_.notify_one();
    for (; waiting > 0 && threads_ < most_; --waiting) {
      try {
        std::thread([this] { Loop(); }).detach();
        ++threads_;
      } catch (...) {
        return threads_ > 0;
      }
    }
    return true;
  }

  void Loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      wake_.wait(lock, [this] { return !jobs_.empty() && busy_ < most_; });
      --idle_;
      std::function<void()> job = std::move(jobs_.front().run);
      jobs_.pop_front();
      ++busy_;
      lock.unlock();
      try {
        job();
      } catch (...) {
        // A job has its own catch-all; nothing may end this thread early.
      }
      job = nullptr;
      lock.lock();
      --busy_;
    }
  }

  struct Job {
    std::function<void()> run;
    const void* owner = nullptr;    // whose stop may drop it (nullptr: nobody's)
    std::function<void()> dropped;  // runs in place of a dropped job
  };

  std::mutex mutex_;  // guards everything below
  std::condition_variable wake_;
  Ring<Job> jobs_;
  std::size_t most_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;  // threads waiting for a job
  std::size_t busy_ = 0;  // jobs running (never more than most_)
  int held_ = 0;          // Hold calls not yet released
};

// The engine's pools (see engine.h): process-wide, their threads live as
// long as the process.
struct CheckPools {
  WorkerPool local{kLeastLocalThreads};
  WorkerPool waiting{kMostWaitingThreads};
  WorkerPool notices{kLeastNoticeThreads};
  WorkerPool finishing{kFinishingThreads};
};

CheckPools& Pools() {
  static CheckPools* pools = new CheckPools();  // lives as long as its threads
  return *pools;
}

// The check pools held (WorkerPool::Hold) for a scope: the pass hands out
// its checks, then wakes the threads once.
struct PoolsHeld {
  PoolsHeld() {
    Pools().local.Hold();
    Pools().waiting.Hold();
  }
  ~PoolsHeld() {
    Pools().local.Release();
    Pools().waiting.Release();
  }
  PoolsHeld(const PoolsHeld&) = delete;
  PoolsHeld& operator=(const PoolsHeld&) = delete;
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

// The results the loop's thread has collected in one turn, handed to the
// finishing lane at the turn's end with one wake of it, not one per check:
// a wake is a switch of threads, dearer than a loopback test itself. Only
// that thread touches it; a loop that ends before the hand-over still hands
// them over, as its thread ends.
struct FinishBatch {
  std::vector<std::function<void()>> jobs;
  FinishBatch() = default;
  FinishBatch(const FinishBatch&) = delete;
  FinishBatch& operator=(const FinishBatch&) = delete;
  ~FinishBatch() {
    if (!jobs.empty()) PostAllOrRun(Pools().finishing, jobs);
  }
};

void HandToFinishing(EventLoop* loop, std::function<void()> finish) {
  if (!loop || !loop->InLoopThread()) {
    PostOrRun(Pools().finishing, std::move(finish));
    return;
  }
  thread_local FinishBatch batch;
  batch.jobs.push_back(std::move(finish));
  if (batch.jobs.size() > 1) return;  // the hand-over is posted already
  try {
    // Runs after every job the loop took up with this one.
    loop->Post([] { PostAllOrRun(Pools().finishing, batch.jobs); });
  } catch (...) {
    PostAllOrRun(Pools().finishing, batch.jobs);
  }
}

}  // namespace

// The pauses before corrective actions: one timer each on the engine's loop,
// their continuations handed to the notice pool. A stop runs every pending
// continuation at once, told that the engine stops.
class Engine::NoticeLanes final : public CheckLanes {
 public:
  NoticeLanes(EventLoop* loop, EngineStop& engineStop) : loop_(loop), engineStop_(engineStop) {}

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
      if (auto due = Take(serial)) PostOrRun(Pools().notices, [due = std::move(due)] { due(false); });
    });
    std::lock_guard lock(mutex_);
    if (const auto it = pending_.find(serial); it != pending_.end()) it->second.timer = timer;
  }

  void ToNotices(std::function<void()> job) override { PostOrRun(Pools().notices, std::move(job)); }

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

  EventLoop* const loop_;
  EngineStop& engineStop_;
  std::mutex mutex_;  // guards pending_, serial_ and the setting of stopped_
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
    : options_(std::move(options)), loop_(std::make_unique<EventLoop>()) {
  lanes_ = std::make_unique<NoticeLanes>(loop_.get(), state_.stop);
  state_.loop = loop_.get();
  state_.lanes = lanes_.get();
  state_.hostTests.SetMost(options_.budget ? options_.budget->hostTests : kDefaultHostTests);
  state_.ldapBinds.SetThreads(kLdapBindThreads);
  if (!options_.notifier) options_.notifier = std::make_shared<NullNotifier>();
  if (options_.kinds.empty()) options_.kinds = CheckKinds();
  if (options_.groupStatusWrites) {
    state_.files.SetErrorHandler(
        [](const std::string& error) { LogLineNoThrow("Status not saved yet, tried again shortly", error); });
    state_.files.SetGrouping(true);
    passRegistry_ = std::make_shared<PassRegistry>(Registry());
    registryBefore_ = SetRegistry(passRegistry_);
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
  state_.files.Flush();
  if (passRegistry_) SetRegistry(registryBefore_);
}

namespace {

// `room`, within `least` and `most`; below `least` only when there is no
// room for it, and then one at the least.
std::size_t WithinRoom(std::size_t room, std::size_t least, std::size_t most) {
  return std::clamp(room, std::min(least, std::max<std::size_t>(1, room)), most);
}

}  // namespace

CheckBudget CheckBudgetFor(std::size_t openFiles, unsigned processors) {
  CheckBudget budget;
  budget.reservedDescriptors =
      std::clamp(openFiles / kReservedShare, kLeastReservedDescriptors, kReservedDescriptors) + kLdapBindThreads;
  const std::size_t spare = openFiles > budget.reservedDescriptors ? openFiles - budget.reservedDescriptors : 0;
  // Local checks are short and mostly system calls: a few threads keep up
  // with thousands a second, and more would only wait for each other.
  budget.localThreads =
      std::clamp<std::size_t>(std::max(1u, processors) / kProcessorsPerLocalThread, kLeastLocalThreads,
                              std::max(kLeastLocalThreads, spare / kLocalThreadShare));
  budget.waitingThreads =
      std::clamp<std::size_t>(spare / kWaitingThreadShare, kLeastWaitingThreads, kMostWaitingThreads);
  budget.noticeThreads = std::clamp<std::size_t>(spare / kNoticeThreadShare, kLeastNoticeThreads, kMostNoticeThreads);
  // The fetches of web pages take what the threads leave: every silent page
  // holds its connection for its whole time-out, so the more at once, the
  // sooner a pass with many of them ends.
  const std::size_t held = kLocalCheckDescriptors * budget.localThreads +
                           kWaitingCheckDescriptors * budget.waitingThreads + kNoticeDescriptors * budget.noticeThreads;
  const std::size_t rest = spare > held ? spare - held : 0;
  budget.webFetches = WithinRoom(rest / 2 / kWebFetchDescriptors, kLeastWebFetches, kMostWebFetches);
  budget.hostTests = WithinRoom(rest / 2 / kHostTestDescriptors, kLeastHostTests, kMostHostTests);
  budget.finishingThreads = kFinishingThreads;
  return budget;
}

void SetCheckConcurrency(std::size_t localThreads, std::size_t waitingThreads, std::size_t noticeThreads,
                         std::size_t finishingThreads) {
  Pools().local.SetMost(localThreads);
  Pools().waiting.SetMost(waitingThreads);
  Pools().notices.SetMost(noticeThreads);
  Pools().finishing.SetMost(finishingThreads);
}

// The console is buffered: it is flushed when a pass has started its checks
// and when they have ended, not at every line.
void Engine::Console(std::string_view line) {
  if (options_.console) *options_.console << line << '\n';
}

void Engine::FlushConsole() {
  if (options_.console) options_.console->flush();
}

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
    slots_.push_back(std::move(slot));
  }
  state_.files.NewPass();
  state_.files.ResetTempCounters();
  state_.eventLogBaselineTaken = false;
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
  const MonitorLoadSettings* passSettings = nullptr;
  if (options_.groupStatusWrites) {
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
      state_.databaseLogging = IsDatabaseLoggingEnabled() ? 1 : 0;
    } catch (const std::exception&) {
      state_.databaseLogging = -1;
    }
  }
  {
    std::lock_guard lock(mutex_);
    passSerial_ = passes_ + 1;
    // The pass itself counts as running until every check is started.
    passTallies_[passSerial_] = PassTally{std::chrono::steady_clock::now(), 0, 1};
  }
  if (firstPass_) {
    try {
      state_.files.ResetMonitorAlerts();
    } catch (const std::exception& e) {
      LogLineNoThrow(std::string("Alert counts not reset: ") + e.what());
    }
  }
  // The monitors are re-read from the file in one read of it (the file as
  // it is now, with this process's writes not yet on disk); their checks
  // start once every section is read, so the worker never holds the file
  // while checks want to read it.
  std::string monitorFile;
  try {
    monitorFile = GetMonitorFileName();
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
  if (!stop_ && !monitorFile.empty()) {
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
          try {
            // A section unchanged since its monitor read it still names its type.
            if (slot.printVersion != viewVersion) {
              slot.sectionPrint = TMonitoring::SectionPrint(doc, slot.monitor->Index);
              slot.printVersion = viewVersion;
            }
            const std::uint64_t print = slot.sectionPrint;
            if (!slot.monitor->LoadedFrom(print) && !SectionStillHolds(slot, doc)) continue;
            const bool changed = slot.monitor->ReloadSectionFrom(doc, slot.monitor->Index, print, passSettings);
            if (options_.groupStatusWrites && (changed || !slot.sectionValuesRead)) {
              slot.interval = doc.ReadString(std::to_string(slot.monitor->Index), "CheckInterval", "ERROR");
              slot.schedule = ParseSchedule(ReadScheduleEntries(doc, slot.monitor->Index));
              slot.sectionValuesRead = true;
            }
          } catch (const std::exception& e) {
            LogLineNoThrow(CheckAbortMessage(slot.monitor->Index, slot.kind->typeWord, e.what()));
            continue;
          }
          ready.push_back(&slot);
        }
      });
    } catch (const std::exception& e) {
      LogLineNoThrow(std::string("Monitors not read: ") + e.what());
    }
  }
  if (options_.console) options_.console->write(lines.data(), static_cast<std::streamsize>(lines.size()));
  {
    // The pools' threads are woken once for the pass's checks, not for each
    // check while the worker is still handing out the next ones.
    const PoolsHeld held;
    for (Slot* slot : ready) {
      if (stop_) break;
      if (firstPass_) slot->monitor->Countdown = 1;
      StartCheck(*slot);
    }
  }
  firstPass_ = false;
  ++passes_;
  FlushConsole();
  CheckEnded(passes_);  // the pass's own share
  if (!stop_ && IsSummaryEnabled()) StartReport();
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
}

void Engine::StartCheck(Slot& slot) {
  slot.busy = true;
  ThreadStarted();
  int pass = 0;
  {
    std::lock_guard lock(mutex_);
    pass = passSerial_;
    PassTally& tally = passTallies_[pass];
    ++tally.checks;
    ++tally.running;
  }
  ++checksStarted_;
  // Ends the check once, whichever way it ends.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto endCheck = [this, &slot, pass, ended] {
    if (ended->exchange(true)) return;
    slot.busy = false;
    CheckEnded(pass);
    ThreadEnded();
  };
  auto logError = [&slot](std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      LogLineNoThrow(CheckAbortMessage(slot.monitor->Index, slot.kind->typeWord, e.what()));
    } catch (...) {
      LogLineNoThrow(CheckAbortMessage(slot.monitor->Index, slot.kind->typeWord, "unknown error"));
    }
  };
  auto guarded = [logError](const std::function<void()>& step) {
    try {
      step();
    } catch (...) {
      logError(std::current_exception());
    }
  };
  // The frame runs as a coroutine: it leaves its thread in the pause before
  // corrective actions and goes on from the notice pool; the check ends
  // when the frame does, on whatever thread that is.
  auto startFrame = [endCheck, logError](const std::shared_ptr<CheckRun>& run, Task<void> frame) {
    try {
      run->Start(std::move(frame), [run, endCheck, logError](std::exception_ptr error) {
        if (error) logError(error);
        endCheck();
      });
    } catch (...) {
      logError(std::current_exception());
      endCheck();
    }
  };
  WorkerPool& pool = slot.kind->waits ? Pools().waiting : Pools().local;
  try {
    pool.Post([this, &slot, endCheck, guarded, startFrame] {
      // Posted just before the stop began and not dropped: it still starts
      // nothing.
      if (stop_) {
        endCheck();
        return;
      }
      auto run = std::make_shared<CheckRun>(*slot.kind, *slot.monitor, slot.monitor->Index, *options_.notifier, state_);
      if (slot.sectionValuesRead) run->UseSectionValues(&slot.interval, &slot.schedule);
      run->UseKnownStatus(&slot.knownStatus);
      if (!slot.kind->startTest) {
        startFrame(run, run->ExecuteAsync());
        return;
      }
      // The test runs elsewhere (a page fetched among many others); its
      // result comes back to the finishing lane, which never waits on
      // anything slow, so no check's wait delays this one's result.
      bool due = false;
      guarded([&] { due = run->Prepare(); });
      if (!due) {
        endCheck();
        return;
      }
      bool started = false;
      guarded([&] {
        slot.kind->startTest(*run, [run, startFrame](bool passed) {
          HandToFinishing(run->Engine().loop, [run, startFrame, passed] { startFrame(run, run->FinishAsync(passed)); });
        });
        started = true;
      });
      if (!started) endCheck();
    }, this, endCheck);
  } catch (const std::exception& e) {
    // No thread could be made: the monitor waits for the next pass.
    endCheck();
    LogLineNoThrow(CheckAbortMessage(slot.monitor->Index, slot.kind->typeWord, e.what()));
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
        if (!stopped) WriteStatusReport();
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
  state_.stop.Begin();
  wake_.notify_all();
  // Checks still waiting for a thread end without running (their pass
  // tallies and busy marks are settled as for a check that ran). Notices
  // and finishing steps are never dropped: their results are decided.
  Pools().local.DropQueued(this);
  Pools().waiting.DropQueued(this);
  // Pauses before actions end now; their actions are skipped.
  lanes_->Stop();
  // Host tests: none starts any more, and every wait of those under way
  // ends now, so they end without a result.
  state_.hostTests.Stop();
  loop_->EndWaits();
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
  // No program starts from here on, before anything else: the checks go on
  // running meanwhile.
  RefuseWaitedPrograms();
  Stop();
  // Programs first: a check waiting for one can then write its result.
  const auto began = std::chrono::steady_clock::now();
  (void)EndWaitedPrograms(kStopProgramGrace);
  std::vector<std::string> unsaved;
  if (!WaitIdle(kStopCheckBound)) {
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(waited.count()) / 1000.0);
    unsaved.push_back(std::string("the results of the checks still running after ") + seconds +
                      " s: " + RunningChecksText());
  }
  if (!state_.files.Flush()) unsaved.push_back("some status and counter writes");
  if (const std::size_t rows = FlushDatabaseRows()) unsaved.push_back(std::to_string(rows) + " database rows");
  FlushConsole();
  if (unsaved.empty()) return 0;
  std::string line = "KorvaneEngine: stopped without saving ";
  for (std::size_t i = 0; i < unsaved.size(); ++i) line += (i ? "; " : "") + unsaved[i];
  errors << line << std::endl;
  return 1;
}

}  // namespace korvane
