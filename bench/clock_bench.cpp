// What a check pays for a time read through the process's clock, from one
// thread and from many at once (the engine's checks read it on every step).

#include <benchmark/benchmark.h>

#include "korvane/platform/clock.h"

namespace {

void BM_CurrentClockSteadyNow(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(korvane::CurrentClock().SteadyNow());
}
BENCHMARK(BM_CurrentClockSteadyNow)->ThreadRange(1, 8)->UseRealTime();

// The look-up alone, without the system call's cost around it.
void BM_CurrentClockLookUp(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(&korvane::CurrentClock());
}
BENCHMARK(BM_CurrentClockLookUp)->ThreadRange(1, 8)->UseRealTime();

}  // namespace
