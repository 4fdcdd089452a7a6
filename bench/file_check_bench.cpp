// What one check of an unchanged file costs in steady state: heap blocks,
// heap bytes and processor time per check, counted over whole passes of an
// engine (grouped status writes and database rows, as KorvaneEngine runs),
// while the file stays as it is and its status stays "OK".
//
//     build/bench/korvane_file_check_bench [--monitors 10000] [--passes 5]
//
// Each monitor watches its own empty file for "missing" and "larger than
// 100 Kilobytes", as the side-by-side comparison with Monit has them. Every
// block the process takes from the heap counts, on any thread (malloc is
// replaced below), so the figures include the pools', the status files' and
// the row writer's share. Not run by CI.

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "korvane/common/database_log.h"
#include "korvane/common/texts.h"
#include "korvane/engine/engine.h"
#include "korvane/engine/status_files.h"
#include "korvane/platform/ini_file.h"
#include "test_support.h"

// --- Every heap block counted ----------------------------------------------

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void __libc_free(void* block);
}

namespace {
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
void* realloc(void* block, std::size_t size) {
  gBlocks.fetch_add(1, std::memory_order_relaxed);
  gBytes.fetch_add(static_cast<long long>(size), std::memory_order_relaxed);
  return __libc_realloc(block, size);
}
void free(void* block) { __libc_free(block); }
}

namespace korvane::bench {
namespace {

struct Figures {
  long long blocks = 0;
  long long bytes = 0;
  double cpuSeconds = 0;
};

double ProcessCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

Figures Now() { return Figures{gBlocks.load(), gBytes.load(), ProcessCpuSeconds()}; }

void EnginePasses(int monitors, int passes) {
  test::Installation install;
  std::filesystem::create_directories(install.File("Log"));
  std::filesystem::create_directories(install.File("files"));
  if (!CreateLogDatabase(install.File("Log/log.db"))) throw std::runtime_error("no log database");
  const std::string monitorFile = install.File("monitors.ini");
  install.SetValue("MonFile", monitorFile);
  test::WriteFileBytes(install.File("Korvane.ini"),
                       "[General]\r\nUseLog=1\r\nLogFileSize=10000000\r\nEnableDBLogging=1\r\n");
  LoadLanguageLibrary(std::string(KORVANE_LOCALIZATION_DIR) + "/Language_en.txt");
  std::string sections;
  for (int i = 0; i < monitors; ++i) {
    const std::string n = std::to_string(i);
    const std::string file = install.File("files/f" + n);
    test::WriteFileBytes(file, "");
    sections += "[" + n + "Schedule]\r\n0=7, 00:00 - 23:59\r\n[" + n +
                "]\r\nMonitoryType=FILE\r\nCheckInterval=1 minute(s)\r\nScheduleMonitoring=1\r\n"
                "NotifiyBackups=0\r\nStatus=\r\nFilename=" +
                file + "\r\nNotifyFileNotExists=1\r\nNotificationExtends=1\r\nExtSize=100\r\nExtendValue=Kilobytes\r\n";
  }
  test::WriteFileBytes(monitorFile, sections);
  IniFile::ClearCache();

  EngineOptions options;
  options.groupStatusWrites = true;
  options.reportDelay = std::chrono::milliseconds(0);
  Engine engine(options);
  engine.Initialize();
  // Two passes first: the statuses settle at "OK" and the pools and queues
  // grow to the pass.
  for (int i = 0; i < 2; ++i) {
    engine.RunPass();
    engine.WaitIdle(std::chrono::minutes(5));
  }
  // The rows of a pass reach the database within the grouping delay: the
  // window starts and ends with none waiting.
  const auto rowsWritten = [] { std::this_thread::sleep_for(kStatusWriteDelay * 2); };
  rowsWritten();
  const Figures before = Now();
  for (int i = 0; i < passes; ++i) {
    engine.RunPass();
    engine.WaitIdle(std::chrono::minutes(5));
  }
  rowsWritten();
  const Figures after = Now();
  engine.FlushStatusFiles();
  const double n = static_cast<double>(monitors) * passes;
  std::printf("engine pass, unchanged file check: %6.2f blocks  %7.0f bytes  %6.2f us processor"
              "   per check (%d x %d)\n",
              static_cast<double>(after.blocks - before.blocks) / n,
              static_cast<double>(after.bytes - before.bytes) / n, (after.cpuSeconds - before.cpuSeconds) * 1e6 / n,
              monitors, passes);
  UnloadLanguageLibrary();
}

}  // namespace
}  // namespace korvane::bench

int main(int argc, char** argv) {
  int monitors = 10000, passes = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--monitors")
      monitors = std::atoi(argv[i + 1]);
    else if (name == "--passes")
      passes = std::atoi(argv[i + 1]);
  }
  if (monitors < 1 || passes < 1) {
    std::fprintf(stderr, "usage: korvane_file_check_bench [--monitors N] [--passes P]\n");
    return 2;
  }
  try {
    korvane::bench::EnginePasses(monitors, passes);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "korvane_file_check_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
