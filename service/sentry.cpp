// The watchdog's cycle.

#include "korvane/service/sentry.h"

#include <cctype>
#include <climits>
#include <string_view>

#include "korvane/common/paths.h"
#include "korvane/platform/clock.h"

namespace korvane {

namespace {
constexpr std::string_view kEngineName = "KorvaneEngine";

// Compares byte by byte after tolower; the unsigned char cast keeps bytes above 127 valid
// arguments for tolower.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}
}  // namespace

// Integer values are taken as they are; any other type is read as text of at most 10 decimal
// digits. For example, 4294967296 passes the digit test and stoll gives 4294967296, but the range
// test rejects it.
std::optional<std::int32_t> ReadSentryLimit(const std::string& name, std::string* problem) {
  // Records the reason only when the caller passed somewhere to put it.
  auto fail = [&](std::string text) -> std::optional<std::int32_t> {
    if (problem) *problem = std::move(text);
    return std::nullopt;
  };
  std::optional<RegValue> value;
  try {
    value = Registry()->ReadValue(RegRoot::LocalMachine, kKorvaneKey, name);
  } catch (const std::exception& e) {
    return fail("The registry value " + name + " cannot be read: " + e.what());
  }
  if (!value) return fail("The registry value " + name + " is missing");
  std::int64_t number = 0;
  if (value->type == RegType::Integer) {
    number = value->number;
  } else {
    const std::string& t = value->text;
    // Ten digits reach at most 9999999999, which stoll holds in 64 bits, so the conversion cannot
    // throw and the range test enforces the 32-bit bound.
    bool digits = !t.empty() && t.size() <= 10;
    for (const char c : t) digits = digits && c >= '0' && c <= '9';
    if (!digits) return fail("The registry value " + name + " is not a number: \"" + t + "\"");
    number = std::stoll(t);
  }
  if (number < 0 || number > INT32_MAX)
    return fail("The registry value " + name + " is out of range (0 to 2147483647): " + std::to_string(number));
  return static_cast<std::int32_t>(number);
}

Sentry::Sentry(ProcessTableBase& processes, std::function<bool()> restart, std::ostream& out)
    : processes_(processes), restart_(std::move(restart)), out_(out) {}

std::optional<std::int64_t> Sentry::Measure(bool handles) {
  // The first engine by pid, its name matched in any letter case.
  const ProcessListing listing = processes_.List();
  if (!listing.ok) return std::nullopt;
  for (const ProcessEntry& p : listing.processes) {
    if (!EqualsNoCase(p.name, kEngineName)) continue;
    const std::int64_t value = handles ? p.openFiles : p.residentKb;
    // A negative value is treated as no measurement.
    if (value < 0) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

// Memory is measured after any handle restart, so it may see the restarted engine, and both limits
// exceeded give two restarts in one cycle. A measure equal to its limit does not trigger a
// restart.
SentryCycleResult Sentry::Cycle() {
  SentryCycleResult result;
  out_ << "\nProcessing worker thread..." << std::endl;
  // A measurement that could not be taken never exceeds a limit.
  const auto handles = Measure(true);
  const auto handleMax = ReadSentryLimit("HandleMax", &result.problem);
  if (!handleMax) {
    result.ok = false;
    return result;
  }
  if (handles && *handles > *handleMax) {
    restart_();
    ++result.restarts;
  }
  const auto memory = Measure(false);
  const auto memoryMax = ReadSentryLimit("MemoryMax", &result.problem);
  if (!memoryMax) {
    result.ok = false;
    return result;
  }
  if (memory && *memory > *memoryMax) {
    restart_();
    ++result.restarts;
  }
  return result;
}

// The sleep comes first, so the first cycle runs one period after start; the loop ends only when a
// limit cannot be read.
int Sentry::Run(std::chrono::milliseconds period, std::ostream& err) {
  for (;;) {
    CurrentClock().SleepFor(period);
    const SentryCycleResult r = Cycle();
    if (!r.ok) {
      err << "KorvaneSentry: " << r.problem << std::endl;
      return 1;
    }
  }
}

}  // namespace korvane
