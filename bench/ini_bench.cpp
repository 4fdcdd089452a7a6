// Ini-file speed on a monitor file of 1,000 monitors with 30 keys each.
//   build/bench/korvane_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "korvane/platform/ini_file.h"

namespace {

constexpr int kMonitors = 1000;
constexpr int kKeys = 30;

struct MonitorFile {
  std::string dir;
  std::string path;
  MonitorFile() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "korvane-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    path = dir + "/bench.mon";
    korvane::IniDocument doc;
    for (int m = 0; m < kMonitors; ++m) {
      const std::string s = std::to_string(m);
      doc.WriteString(s, "MonitoryType", "SERVICE");
      doc.WriteString(s, "Status", "OK");
      for (int k = 2; k < kKeys; ++k) doc.WriteString(s, "Key" + std::to_string(k), "value of key " + std::to_string(k));
      doc.WriteString(s + "Schedule", "0", "7, 00:00 - 23:59");
    }
    korvane::IniFile(path).Replace(doc);
  }
  ~MonitorFile() { std::filesystem::remove_all(dir); }
};

MonitorFile& File() {
  static MonitorFile f;
  return f;
}

void BM_ReadKey(benchmark::State& state) {
  korvane::IniFile ini(File().path);
  int m = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ini.ReadString(std::to_string(m), "Key17", ""));
    m = (m + 1) % kMonitors;
  }
}
BENCHMARK(BM_ReadKey);

void BM_WriteKey(benchmark::State& state) {
  korvane::IniFile ini(File().path);
  int m = 0;
  static long n = 0;  // across repetitions too
  for (auto _ : state) {
    ini.WriteString(std::to_string(m), "Status", "Failed " + std::to_string(++n));  // always a new value
    m = (m + 1) % kMonitors;
  }
}
BENCHMARK(BM_WriteKey)->Unit(benchmark::kMicrosecond);

// What the engine does in one pass: every monitor's section read key by key,
// then one Status write per monitor. With Arg 1 every status changes in every
// pass (each write rewrites the file); with Arg 0 the statuses stay as they
// were (the usual case: such writes change nothing and leave the file alone).
void BM_EnginePass(benchmark::State& state) {
  korvane::IniFile ini(File().path);
  const bool changing = state.range(0) != 0;
  int pass = 0;
  for (auto _ : state) {
    ++pass;
    for (int m = 0; m < kMonitors; ++m) {
      const std::string s = std::to_string(m);
      for (int k = 2; k < kKeys; ++k) benchmark::DoNotOptimize(ini.ReadString(s, "Key" + std::to_string(k), ""));
      benchmark::DoNotOptimize(ini.ReadString(s, "MonitoryType", ""));
      const std::string status = ini.ReadString(s, "Status", "");
      ini.WriteString(s, "Status", changing ? "Failed in pass " + std::to_string(pass) : status);
    }
  }
}
BENCHMARK(BM_EnginePass)->Arg(1)->Arg(0)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
