// The worker of the monitoring engine.

#include "korvane/engine/engine.h"

#include <cstdio>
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

bool Engine::SectionStillHolds(Slot& slot) {
  const std::string word = IniFile(GetMonitorFileName())
                               .ReadString(std::to_string(slot.monitor->Index), "MonitoryType", std::string());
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
  for (const auto& slotPtr : slots_) {
    if (stop_) break;
    Slot& slot = *slotPtr;
    Console("");
    Console("Processing worker thread...");
    if (!slot.kind || slot.retired) continue;
    if (slot.busy) continue;  // the check of an earlier pass still runs
    Console(std::string(slot.kind->consoleText) + TimeOfDayText());
    try {
      if (!SectionStillHolds(slot)) continue;
      slot.monitor->LoadSection(slot.monitor->Index, false);
    } catch (const std::exception& e) {
      LogLineNoThrow(CheckAbortMessage(slot.monitor->Index, slot.kind->typeWord, e.what()));
      continue;
    }
    if (firstPass_) slot.monitor->Countdown = 1;
    StartCheck(slot);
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
  --running_;
  wake_.notify_all();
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
    std::thread([this, &slot, pass] {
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
    }).detach();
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
