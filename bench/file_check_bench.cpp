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
#include "bench_support.h"
#include "test_support.h"

namespace korvane::bench {
namespace {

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

  const auto settled = SettledEngine();
  Engine& engine = *settled;
  // The rows of a pass reach the database within the grouping delay: the
  // window starts and ends with none waiting.
  const auto rowsWritten = [] { std::this_thread::sleep_for(kStatusWriteDelay * 2); };
  rowsWritten();
  const Figures before = Now();
  RunPasses(engine, passes);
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
  korvane::bench::ReadCounts(argc, argv, {{"--monitors", &monitors}, {"--passes", &passes}});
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
