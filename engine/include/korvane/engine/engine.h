#pragma once
// The monitoring engine: the worker's passes over the monitor list.
//
// Initialize loads the monitor list once (monitors added later take effect at
// the next start), zeroes the counters of "Temp.ini" and writes Notified :=
// false for every monitor. Each pass then, for every monitor in section
// order: finds the kind's row by the type word, skips a monitor whose check
// still runs, makes sure the section still holds the monitor's type (else
// the monitor is retired until the engine restarts), re-reads its section,
// and starts one check thread. The first pass also resets every Alerts and
// forces each countdown to 1. After the pass the report thread starts when
// the report is enabled and no report thread runs. Then the worker waits the
// pass period (or until Stop).
//
// When the last check a pass started has ended, the console gets the line
// "Pass <n> checks ended after <ms> ms (<k> checks, <b> bytes of ini files
// written so far)".
//
// Every thread has a catch-all: an error ends that check with one text-log
// line naming the monitor (section number and type word) and the reason.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "korvane/engine/check_frame.h"
#include "korvane/engine/notifier.h"
#include "korvane/engine/status_files.h"

namespace korvane {

class IniDocument;
class TMonitoring;

inline constexpr std::chrono::milliseconds kDefaultPassPeriod{60000};
inline constexpr std::chrono::milliseconds kDefaultReportDelay{5000};
// KorvaneEngine groups the status writes of its checks (StatusFile): a
// status or counter is on disk within kStatusLatencyBound, a database row
// kStatusWriteDelay after it was made (plus one transaction). The engine
// itself reads its own writes at once.

// The registry value PassPeriod of the product key (milliseconds, a string or
// an integer value); the default when missing, no number or below 1. Never
// raises.
std::chrono::milliseconds ReadPassPeriod();

struct EngineOptions {
  std::chrono::milliseconds passPeriod = kDefaultPassPeriod;
  // The report thread's wait before it reads the monitor file.
  std::chrono::milliseconds reportDelay = kDefaultReportDelay;
  // Actions and alerts; NullNotifier when empty.
  std::shared_ptr<Notifier> notifier;
  // The dispatch table; CheckKinds() when empty.
  std::vector<const CheckKind*> kinds;
  // Console lines; nullptr for none.
  std::ostream* console = nullptr;
  // KorvaneEngine: status and counter writes grouped (StatusFile), and the
  // settings a check needs read once per pass. Off: every write on disk
  // when it returns, every value read when needed.
  bool groupStatusWrites = false;
};

class Engine {
 public:
  explicit Engine(EngineOptions options);
  // Stops and waits for every check and report thread.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  void Initialize();
  // One pass (starts threads, does not wait for them).
  void RunPass();
  // Passes until Stop, each followed by the pass period.
  void Run();
  // Asks Run to end; no pass starts after it. Thread-safe.
  void Stop();
  bool Stopping() const { return stop_.load(); }
  // Waits until no check or report thread runs, at most Timeout; true when
  // none runs.
  bool WaitIdle(std::chrono::milliseconds timeout);

  int PassNumber() const { return passes_; }
  std::size_t MonitorCount() const { return slots_.size(); }
  // The monitor object of list position I (tests).
  TMonitoring& MonitorAt(std::size_t i) { return *slots_[i]->monitor; }
  // Checks started so far (tests).
  std::int64_t ChecksStarted() const { return checksStarted_.load(); }
  EngineState& State() { return state_; }
  // Puts every pending status and counter write on disk. True when all of
  // them are there.
  bool FlushStatusFiles() { return state_.files.Flush(); }

 private:
  struct Slot {
    std::unique_ptr<TMonitoring> monitor;
    const CheckKind* kind = nullptr;
    std::atomic<bool> busy{false};
    bool retired = false;
    // The interval and schedule entries as the section held them when it
    // was last read (grouped writes on: one read per change, not per check).
    bool sectionValuesRead = false;
    std::string interval;
    std::vector<std::string> schedule;
  };
  void Console(const std::string& line);
  void FlushConsole();
  void StartCheck(Slot& slot);
  void StartReport();
  void ThreadStarted();
  void ThreadEnded();
  bool SectionStillHolds(Slot& slot, const IniDocument& doc);
  void CheckEnded(int pass);

  EngineOptions options_;
  // With groupStatusWrites: the registry store read once per pass, and the
  // store it stands in front of.
  std::shared_ptr<class PassRegistry> passRegistry_;
  std::shared_ptr<class RegistryStore> registryBefore_;
  std::vector<std::unique_ptr<Slot>> slots_;
  bool firstPass_ = true;
  int passes_ = 0;
  EngineState state_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> reportBusy_{false};
  std::atomic<std::int64_t> checksStarted_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  int running_ = 0;
  // The checks of the latest pass still running, and when that pass began.
  // The checks of each pass still running, and when that pass began.
  struct PassTally {
    std::chrono::steady_clock::time_point start;
    int checks = 0;
    int running = 0;
  };
  int passSerial_ = 0;
  std::map<int, PassTally> passTallies_;
};

// How long a stop waits for running checks to finish their frame before it
// ends the programs they wait for.
inline constexpr std::chrono::milliseconds kStopGrace{4000};

// How many checks may run at once with `openFiles` descriptors and
// `processors` processors: a reserve for the engine's own files, and the
// rest shared so that every check at once still finds its descriptors
// (a local check holds up to 3, a waiting one up to 4, a web fetch 2, a
// check that stepped aside 1).
struct CheckBudget {
  std::size_t localThreads = 0;
  std::size_t waitingThreads = 0;
  std::size_t webFetches = 0;
  // Checks that step aside for their actions' pause or their alerts (each
  // may hold one connection of its alert; their threads end when idle).
  std::size_t asideChecks = 0;
};
CheckBudget CheckBudgetFor(std::size_t openFiles, unsigned processors);

// How many checks run at once, process-wide: local checks on at most
// `localThreads` threads, checks that wait on other machines or programs on
// at most `waitingThreads`, and at most `asideChecks` more that stepped
// aside while they wait for their actions or alerts. Further checks wait
// for a free thread.
void SetCheckConcurrency(std::size_t localThreads, std::size_t waitingThreads, std::size_t asideChecks = 64);

// The catch-all line of a thread: "Check of monitor <index> (<type>) ended: <reason>".
std::string CheckAbortMessage(int index, std::string_view typeWord, std::string_view reason);

}  // namespace korvane
