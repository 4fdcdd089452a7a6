// The worker of the monitoring engine.

#include "korvane/engine/engine.h"

#include <condition_variable>
#include <algorithm>
#include <cstdio>
#include <deque>
#include <functional>
#include <exception>
#include <string>
#include <thread>

#include "korvane/common/paths.h"
#include "korvane/config/monitoring.h"
#include "korvane/engine/check_kinds.h"
#include "korvane/engine/html_report.h"
#include "korvane/engine/status_files.h"
#include "korvane/platform/clock.h"
#include "korvane/platform/ini_file.h"
#include "korvane/platform/registry.h"

namespace korvane {

namespace {

// The threads checks run on. Every check gets a thread at once, as before
// (a check never waits for another one, however long that one takes), but a
// thread whose check has ended waits a while for the next check before it
// ends: a pass of thousands of checks makes only as many threads as run at
// the same time, not one per check. Process-wide; its threads hold no
// reference to an engine once their check has ended.
class CheckThreads {
 public:
  static CheckThreads& Instance() {
    static CheckThreads* threads = new CheckThreads();  // lives as long as its threads
    return *threads;
  }

  // Runs Job on an idle thread or a new one. Raises std::system_error when
  // no thread can be made (Job is then not run).
  void Run(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    if (idle_ >= static_cast<int>(jobs_.size())) {
      wake_.notify_one();
      return;
    }
    try {
      std::thread([this] { Loop(); }).detach();
    } catch (...) {
      jobs_.pop_back();
      throw;
    }
  }

 private:
  // A thread waits this long for the next check, and only this many wait at
  // once: the rest end with their check, so a burst of checks leaves no crowd
  // of idle threads (and their stacks) behind.
  static constexpr auto kLinger = std::chrono::seconds(5);
  static constexpr int kMostIdle = 64;

  void Loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (jobs_.empty()) {
        if (idle_ >= kMostIdle) return;
        ++idle_;
        const bool woken = wake_.wait_for(lock, kLinger, [this] { return !jobs_.empty(); });
        --idle_;
        if (!woken) return;  // nothing to do for a while: the thread ends
      }
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      try {
        job();
      } catch (...) {
        // A job has its own catch-all; nothing may end this thread early.
      }
      job = nullptr;
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  int idle_ = 0;  // threads waiting for a job
};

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
}

Engine::~Engine() {
  Stop();
  WaitIdle(std::chrono::hours(1));
}

void Engine::Console(const std::string& line) {
  if (options_.console) *options_.console << line << '\n' << std::flush;
}

void Engine::Initialize() {
  TMonitoring list;
  list.Load();
  slots_.clear();
  for (auto& monitor : list.Items) {
    auto slot = std::make_unique<Slot>();
    slot->kind = FindCheckKind(options_.kinds, monitor->TypeWord());
    slot->monitor = std::move(monitor);
    slots_.push_back(std::move(slot));
  }
  ResetTempCounters();
  state_.eventLogBaselineTaken = false;
  firstPass_ = true;
  for (const auto& slot : slots_) WriteMonitorNotified(slot->monitor->Index, false);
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
  {
    std::lock_guard lock(mutex_);
    passStart_ = std::chrono::steady_clock::now();
    passSerial_ = passes_ + 1;
    passChecks_ = 0;
    passChecksRunning_ = 1;  // the pass itself, until every check is started
  }
  if (firstPass_) {
    try {
      ResetMonitorAlerts();
    } catch (const std::exception& e) {
      LogLineNoThrow(std::string("Alert counts not reset: ") + e.what());
    }
  }
  // The monitors are re-read from the file in groups, each group under one
  // read of the file (the file as it is now, with this process's writes not
  // yet on disk); their checks start when the group is read. One read per
  // monitor would make the worker compete with every running check for the
  // file.
  constexpr std::size_t kGroup = 64;
  std::string monitorFile;
  try {
    monitorFile = GetMonitorFileName();
  } catch (const std::exception& e) {
    LogLineNoThrow(std::string("Engine pass ended: ") + e.what());
  }
  std::vector<Slot*> ready;
  for (std::size_t next = 0; next < slots_.size() && !stop_ && !monitorFile.empty();) {
    const std::size_t end = std::min(slots_.size(), next + kGroup);
    ready.clear();
    try {
      IniFile(monitorFile).Read([&](const IniDocument& doc) {
        for (; next < end; ++next) {
          Slot& slot = *slots_[next];
          Console("");
          Console("Processing worker thread...");
          if (!slot.kind || slot.retired) continue;
          if (slot.busy) continue;  // the check of an earlier pass still runs
          Console(std::string(slot.kind->consoleText) + TimeOfDayText());
          try {
            if (!SectionStillHolds(slot, doc)) continue;
            slot.monitor->LoadSectionFrom(doc, slot.monitor->Index, false);
          } catch (const std::exception& e) {
            LogLineNoThrow(CheckAbortMessage(slot.monitor->Index, slot.kind->typeWord, e.what()));
            continue;
          }
          ready.push_back(&slot);
        }
      });
    } catch (const std::exception& e) {
      LogLineNoThrow(std::string("Monitors not read: ") + e.what());
      next = end;
    }
    for (Slot* slot : ready) {
      if (stop_) break;
      if (firstPass_) slot->monitor->Countdown = 1;
      StartCheck(*slot);
    }
  }
  firstPass_ = false;
  ++passes_;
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
    if (pass != passSerial_ || --passChecksRunning_ != 0) return;
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - passStart_);
    line = "Pass " + std::to_string(pass) + " checks ended after " + std::to_string(ms.count()) + " ms (" +
           std::to_string(passChecks_) + " checks, " + std::to_string(IniFile::BytesWritten()) +
           " bytes of ini files written so far)";
  }
  Console(line);
}

void Engine::StartCheck(Slot& slot) {
  slot.busy = true;
  ThreadStarted();
  int pass = 0;
  {
    std::lock_guard lock(mutex_);
    pass = passSerial_;
    ++passChecks_;
    ++passChecksRunning_;
  }
  ++checksStarted_;
  try {
    CheckThreads::Instance().Run([this, &slot, pass] {
      try {
        CheckRun run(*slot.kind, *slot.monitor, slot.monitor->Index, *options_.notifier, state_);
        run.Execute();
      } catch (const std::exception& e) {
        LogLineNoThrow(CheckAbortMessage(slot.monitor->Index, slot.kind->typeWord, e.what()));
      } catch (...) {
        LogLineNoThrow(CheckAbortMessage(slot.monitor->Index, slot.kind->typeWord, "unknown error"));
      }
      slot.busy = false;
      CheckEnded(pass);
      ThreadEnded();
    });
  } catch (const std::exception& e) {
    // No thread could be made: the monitor waits for the next pass.
    slot.busy = false;
    CheckEnded(pass);
    ThreadEnded();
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
