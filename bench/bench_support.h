#pragma once
// What the heap and engine benchmarks share: every heap block the process
// takes, counted on any thread (malloc, calloc and realloc are replaced in
// bench_support.cpp, which such a benchmark links in), its processor time,
// and an engine run as KorvaneEngine runs it.

#include <initializer_list>
#include <memory>
#include <string_view>
#include <utility>

#include "korvane/engine/engine.h"

namespace korvane::bench {

struct Figures {
  long long blocks = 0;
  long long bytes = 0;
  double cpuSeconds = 0;
};

// Reads the command line's "--name N" pairs into the counts named; other
// names are passed over.
void ReadCounts(int argc, char** argv, std::initializer_list<std::pair<std::string_view, int*>> counts);

// The blocks and bytes taken so far, and the process's processor time.
Figures Now();

// An engine on the installation in place, as KorvaneEngine runs it (grouped
// status writes), after two passes: the statuses settle and the pools and
// queues grow to the pass.
std::unique_ptr<Engine> SettledEngine();
// Runs `passes` passes of `engine`, each to the end of its checks.
void RunPasses(Engine& engine, int passes);

}  // namespace korvane::bench
