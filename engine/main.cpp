// KorvaneEngine: the console program that does the monitoring. It runs until
// SIGTERM or SIGINT, then stops as Engine::Shutdown describes: no queued
// check and no new program starts, the programs the checks wait for are
// ended, every decided result is written, and the program ends with exit
// code 0 (1, with one line on standard error, when something could not be
// saved).

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <malloc.h>
#include <thread>
#include <unistd.h>

#include "korvane/common/texts.h"
#include "korvane/engine/alert_notifier.h"
#include "korvane/engine/check_probes.h"
#include "korvane/engine/engine.h"
#include "korvane/platform/process.h"
#include "korvane/platform/process_table.h"

namespace {

// The allocator arenas the engine's threads share. The C library would give
// every thread that allocates an arena of its own (up to eight per
// processor), and each keeps what its thread freed: a pass of thousands of
// host tests and database rows leaves megabytes spread over a dozen arenas,
// which the next pass's threads, each in its own, cannot use again. Two are
// enough for the threads that allocate at once (most blocks come from and go
// to each thread's own cache without taking an arena's lock).
constexpr int kEngineMallocArenas = 2;

}  // namespace

int main() {
  using namespace korvane;
  // Before any thread starts: a thread takes its arena with its first block.
  mallopt(M_ARENA_MAX, kEngineMallocArenas);
  // The two signals are taken by a thread of their own, never by a handler.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // Descriptors: as many as the system lets the engine have, and never more
  // checks at once than they serve. A check beyond that waits for a free
  // thread; it never fails for want of a descriptor.
  const std::size_t openFiles = RaiseOpenFileLimit();
  const CheckBudget budget = CheckBudgetFor(openFiles, std::thread::hardware_concurrency());
  if (openFiles < kLeastOpenFiles)
    std::cout << "Open files: the limit of " << openFiles << " is below " << kLeastOpenFiles << ": "
              << budget.hostTests << " host tests and " << budget.webFetches
              << " web fetches at once, so slow tests may keep monitors waiting beyond two passes" << std::endl;

  LoadLanguageLibrary();
  std::cout << "Starting worker thread..." << std::endl;

  EngineOptions options;
  options.passPeriod = ReadPassPeriod();
  // A shortened pass period shortens the report's wait with it.
  options.reportDelay = std::min(kDefaultReportDelay, options.passPeriod);
  options.console = &std::cout;
  // Status keys, counters and database rows of many checks go to disk
  // together; everything waiting is written when the engine stops.
  options.groupStatusWrites = true;
  options.budget = budget;
  // Corrective actions and alerts.
  options.notifier = MakeEngineNotifier();
  Engine engine(options);
  try {
    engine.Initialize();
  } catch (const std::exception& e) {
    std::cerr << "KorvaneEngine: the monitor list cannot be loaded: " << e.what() << std::endl;
    return 1;
  }

  std::thread worker([&engine] { engine.Run(); });
  std::cout << "worker thread started..." << std::endl;

  // The signal's thread runs the whole stop at once: the sooner the stop
  // begins, the fewer programs a check can start after the signal.
  int exitCode = 0;
  std::thread watcher([&engine, &exitCode, signals] {
    int received = 0;
    sigwait(&signals, &received);
    exitCode = engine.Shutdown(std::cerr);
  });

  worker.join();
  watcher.join();
  std::cout << std::flush;
  // Checks still running (named on standard error) end with the process,
  // which must then not wait for them in the engine's destructor.
  if (exitCode != 0) _exit(exitCode);
  return 0;
}
