// The worker of the monitoring engine.

#include "korvane/engine/engine.h"

#include <condition_variable>
#include <algorithm>
#include <cstdio>
#include <deque>
#include <functional>
#include <exception>
#include <string>
#include <system_error>
#include <thread>

#include "korvane/common/database_log.h"
#include "korvane/common/paths.h"
#include "korvane/config/monitoring.h"
#include "korvane/engine/check_kinds.h"
#include "korvane/engine/html_report.h"
#include "korvane/engine/pass_registry.h"
#include "korvane/engine/schedule_test.h"
#include "korvane/engine/status_files.h"
#include "korvane/platform/clock.h"
#include "korvane/platform/ini_file.h"
#include "korvane/platform/registry.h"

namespace korvane {

namespace {

// The threads checks run on: a fixed set, made as checks need them and kept
// for the life of the process. At most `most` checks run at once; checks
// beyond them wait in order for a free thread, so a pass never makes a
// thread per check. A check that waits for something slow on its way (the
// pause before corrective actions, an alert going out) steps aside while it
// waits (CheckWaitBegins): another check takes its place, on a further
// thread if need be, up to `cap` threads.
class WorkerPool {
 public:
  WorkerPool(std::size_t most, std::size_t cap) : most_(most), cap_(cap) {}

  void SetMost(std::size_t most, std::size_t cap) {
    std::lock_guard lock(mutex_);
    most_ = std::max<std::size_t>(1, most);
    cap_ = std::max(most_, cap);
    wake_.notify_all();
  }

  // Runs Job on a thread of the pool, at once or when one is free. Raises
  // std::system_error only when the pool has no thread and none can be made
  // (Job is then not run).
  void Post(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    if (!StartOne()) {
      jobs_.pop_back();
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                              "no thread for the check");
    }
  }

  // The calling job waits for something slow until WaitEnds: it no longer
  // counts among the checks that run.
  void WaitBegins() {
    std::lock_guard lock(mutex_);
    --busy_;
    ++waiting_;
    StartOne();
  }
  void WaitEnds() {
    std::lock_guard lock(mutex_);
    ++busy_;
    --waiting_;
  }

  // The pool whose job runs on this thread (nullptr on other threads).
  static WorkerPool*& Current() {
    thread_local WorkerPool* current = nullptr;
    return current;
  }

 private:
  // Lets a queued job start: wakes an idle thread or makes one. False only
  // when no thread exists and none can be made. The caller holds mutex_.
  bool StartOne() {
    if (jobs_.empty() || busy_ >= most_) return true;
    if (idle_ > 0) {
      wake_.notify_one();
      return true;
    }
    // Threads for the checks that may run plus those stepped aside, no more:
    // a thread that has just ended its job takes the next one itself.
    if (threads_ >= std::min(cap_, most_ + waiting_)) return true;
    try {
      std::thread([this] { Loop(); }).detach();
      ++threads_;
    } catch (...) {
      return threads_ > 0;  // the threads there are take the job in turn
    }
    return true;
  }

  void Loop() {
    Current() = this;
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      const bool woken =
          wake_.wait_for(lock, kLinger, [this] { return !jobs_.empty() && busy_ < most_; });
      --idle_;
      if (!woken) {
        // Threads made for checks that stepped aside end once idle a while.
        if (threads_ > most_) {
          --threads_;
          return;
        }
        continue;
      }
      std::function<void()> job = std::move(jobs_.front());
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

  static constexpr auto kLinger = std::chrono::seconds(60);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::size_t most_;
  std::size_t cap_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;     // threads waiting for a job
  std::size_t busy_ = 0;     // jobs running, not waiting (never more than most_)
  std::size_t waiting_ = 0;  // jobs waiting for something slow
};

// Local checks (files, folders, processes, drives, ...) keep a processor
// busy while they run: a few threads per processor serve them. Checks that
// wait on other machines or programs get threads of their own, many more,
// so a slow host never holds up a local check.
struct CheckPools {
  WorkerPool local{2, 256};
  WorkerPool waiting{64, 256};
};

CheckPools& Pools() {
  static CheckPools* pools = new CheckPools();  // lives as long as its threads
  return *pools;
}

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

Engine::Engine(EngineOptions options) : options_(std::move(options)) {
  if (!options_.notifier) options_.notifier = std::make_shared<NullNotifier>();
  if (options_.kinds.empty()) options_.kinds = CheckKinds();
  if (options_.groupStatusWrites) {
    state_.files.SetErrorHandler(
        [](const std::string& error) { LogLineNoThrow("Status not saved yet, tried again shortly", error); });
    state_.files.SetGrouping(true);
    passRegistry_ = std::make_shared<PassRegistry>(Registry());
    registryBefore_ = SetRegistry(passRegistry_);
  }
}

Engine::~Engine() {
  Stop();
  WaitIdle(std::chrono::hours(1));
  state_.files.Flush();
  if (passRegistry_) SetRegistry(registryBefore_);
}

CheckBudget CheckBudgetFor(std::size_t openFiles, unsigned processors) {
  constexpr std::size_t kReserve = 96;  // logs, database, ini files, journal, standard streams
  const std::size_t spare = openFiles > kReserve + 64 ? openFiles - kReserve : 64;
  CheckBudget budget;
  // Local checks are short and mostly system calls: a few threads keep up
  // with thousands a second, and more would only wait for each other.
  budget.localThreads = std::clamp<std::size_t>(std::max(1u, processors) / 4, 2, std::max<std::size_t>(2, spare / 12));
  budget.waitingThreads = std::clamp<std::size_t>(spare / 16, 4, 256);
  budget.webFetches = std::clamp<std::size_t>(spare / 5, 8, 512);
  budget.asideChecks = std::clamp<std::size_t>(spare / 4, 16, 16384);
  return budget;
}

void SetCheckConcurrency(std::size_t localThreads, std::size_t waitingThreads, std::size_t asideChecks) {
  // Checks that step aside while they wait (mostly the pause before their
  // actions) take further threads, so a storm of failures does not hold up
  // the checks behind it.
  Pools().local.SetMost(localThreads, localThreads + asideChecks / 2);
  Pools().waiting.SetMost(waitingThreads, waitingThreads + asideChecks / 2);
  // (Half each: a storm of local failures and one of network failures both
  // find room.)
}

void CheckWaitBegins() {
  if (WorkerPool* pool = WorkerPool::Current()) pool->WaitBegins();
}

void CheckWaitEnds() {
  if (WorkerPool* pool = WorkerPool::Current()) pool->WaitEnds();
}

// The console is buffered: it is flushed when a pass has started its checks
// and when they have ended, not at every line.
void Engine::Console(const std::string& line) {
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
  std::vector<Slot*> ready;
  ready.reserve(slots_.size());
  if (!stop_ && !monitorFile.empty()) {
    const std::string timeOfDay = TimeOfDayText();
    try {
      state_.files.Monitors().Read([&](const IniDocument& doc) {
        for (auto& owned : slots_) {
          Slot& slot = *owned;
          Console("");
          Console("Processing worker thread...");
          if (!slot.kind || slot.retired) continue;
          if (slot.busy) continue;  // the check of an earlier pass still runs
          Console(std::string(slot.kind->consoleText) + timeOfDay);
          try {
            // A section unchanged since its monitor read it still names its type.
            const std::uint64_t print = TMonitoring::SectionPrint(doc, slot.monitor->Index);
            if (!slot.monitor->LoadedFrom(print) && !SectionStillHolds(slot, doc)) continue;
            const bool changed = slot.monitor->ReloadSectionFrom(doc, slot.monitor->Index, print, passSettings);
            if (options_.groupStatusWrites && (changed || !slot.sectionValuesRead)) {
              slot.interval = doc.ReadString(std::to_string(slot.monitor->Index), "CheckInterval", "ERROR");
              slot.schedule = ReadScheduleEntries(doc, slot.monitor->Index);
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
  for (Slot* slot : ready) {
    if (stop_) break;
    if (firstPass_) slot->monitor->Countdown = 1;
    StartCheck(*slot);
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
  auto guarded = [this, &slot](const std::function<void()>& step) {
    try {
      step();
    } catch (const std::exception& e) {
      LogLineNoThrow(CheckAbortMessage(slot.monitor->Index, slot.kind->typeWord, e.what()));
    } catch (...) {
      LogLineNoThrow(CheckAbortMessage(slot.monitor->Index, slot.kind->typeWord, "unknown error"));
    }
  };
  WorkerPool& pool = slot.kind->waits ? Pools().waiting : Pools().local;
  try {
    pool.Post([this, &slot, endCheck, guarded] {
      auto run = std::make_shared<CheckRun>(*slot.kind, *slot.monitor, slot.monitor->Index, *options_.notifier, state_);
      if (slot.sectionValuesRead) run->UseSectionValues(&slot.interval, &slot.schedule);
      if (!slot.kind->startTest) {
        guarded([&] { run->Execute(); });
        endCheck();
        return;
      }
      // The test runs elsewhere (a page fetched among many others); its
      // result comes back to a thread of the waiting checks for the rest of
      // the frame.
      bool due = false;
      guarded([&] { due = run->Prepare(); });
      if (!due) {
        endCheck();
        return;
      }
      bool started = false;
      guarded([&] {
        slot.kind->startTest(*run, [run, endCheck, guarded](bool passed) {
          auto finish = [run, endCheck, guarded, passed] {
            guarded([&] { run->Finish(passed); });
            endCheck();
          };
          try {
            Pools().waiting.Post(finish);
          } catch (...) {
            finish();  // no thread to hand it to: finish here
          }
        });
        started = true;
      });
      if (!started) endCheck();
    });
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
  wake_.notify_all();
}

bool Engine::WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return wake_.wait_for(lock, timeout, [this] { return running_ == 0; });
}

}  // namespace korvane
