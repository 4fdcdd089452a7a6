// What the benchmarks share: see bench_support.h.

#include "bench_support.h"

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>

extern "C" {
// The C library's own allocators; the replacements below count each request before passing it on
// to them.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void __libc_free(void* block);
}

namespace {
// These are running totals that free never lowers, so the difference between two readings is what
// was taken in between, not what is held.
std::atomic<long long> gBlocks{0};
std::atomic<long long> gBytes{0};
}  // namespace

extern "C" {
void* malloc(std::size_t size) {
  gBlocks.fetch_add(1, std::memory_order_relaxed);
  gBytes.fetch_add(static_cast<long long>(size), std::memory_order_relaxed);
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
  gBlocks.fetch_add(1, std::memory_order_relaxed);
  gBytes.fetch_add(static_cast<long long>(count * size), std::memory_order_relaxed);
  return __libc_calloc(count, size);
}
// Each call counts as one block plus its new size, whether the block grows, shrinks or moves.
void* realloc(void* block, std::size_t size) {
  gBlocks.fetch_add(1, std::memory_order_relaxed);
  gBytes.fetch_add(static_cast<long long>(size), std::memory_order_relaxed);
  return __libc_realloc(block, size);
}
void free(void* block) { __libc_free(block); }
}

namespace korvane::bench {

namespace {

double ProcessCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // User plus system time, with seconds and microseconds summed separately: 1 s and 500000 us give
  // 1.5.
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

void ReadCounts(int argc, char** argv, std::initializer_list<std::pair<std::string_view, int*>> counts) {
  // Pairs start at argv[1]. A trailing name without a value is passed over, and atoi reads a
  // non-number as 0.
  for (int i = 1; i + 1 < argc; i += 2)
    for (const auto& [name, count] : counts)
      if (argv[i] == name) *count = std::atoi(argv[i + 1]);
}

Figures Now() { return Figures{gBlocks.load(), gBytes.load(), ProcessCpuSeconds()}; }

std::unique_ptr<Engine> SettledEngine() {
  EngineOptions options;
  options.groupStatusWrites = true;
  options.reportDelay = std::chrono::milliseconds(0);
  auto engine = std::make_unique<Engine>(options);
  engine->Initialize();
  RunPasses(*engine, 2);
  return engine;
}

void RunPasses(Engine& engine, int passes) {
  for (int i = 0; i < passes; ++i) {
    engine.RunPass();
    // The next pass starts only after this pass's checks end, unless the five-minute wait runs
    // out.
    engine.WaitIdle(std::chrono::minutes(5));
  }
}

}  // namespace korvane::bench
