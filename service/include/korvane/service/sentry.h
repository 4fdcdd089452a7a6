#pragma once
// The watchdog of the monitoring service: every 5 seconds it measures the
// engine process (the first one named KorvaneEngine) and restarts the
// service "KvMon" when its open descriptors exceed HandleMax or its resident
// memory in KB exceeds MemoryMax (registry values of the product key, read
// afresh in every cycle).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "korvane/platform/process_table.h"

namespace korvane {

inline constexpr std::chrono::milliseconds kSentryPeriod{5000};

// A limit of the product key as a signed 32-bit number: an integer value,
// or a string holding a decimal number. Empty when missing or not a number;
// Problem then names the value.
std::optional<std::int32_t> ReadSentryLimit(const std::string& name, std::string* problem);

struct SentryCycleResult {
  bool ok = true;       // both limits could be read
  std::string problem;  // why not
  int restarts = 0;     // restarts asked for in this cycle
};

class Sentry {
 public:
  // Restart: stops "KvMon" and starts it only when the stop succeeded; its
  // result is not needed.
  Sentry(ProcessTableBase& processes, std::function<bool()> restart, std::ostream& out);

  // One cycle without the sleep: the cycle lines, the handle test, the
  // memory test.
  SentryCycleResult Cycle();
  // Sleeps Period before each cycle until a limit cannot be read; the exit
  // code (1, with the problem on Err).
  int Run(std::chrono::milliseconds period, std::ostream& err);

 private:
  std::optional<std::int64_t> Measure(bool handles);

  ProcessTableBase& processes_;
  std::function<bool()> restart_;
  std::ostream& out_;
};

}  // namespace korvane
