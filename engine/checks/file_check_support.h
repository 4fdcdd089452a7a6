#pragma once
// What the file and directory checks share: size limits, whole numbers from
// monitor texts, the baselines in "Temp.ini", the final status of a check
// made of sub-tests, the run of those sub-tests and the kind's row.

#include <charconv>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "korvane/common/file_utils.h"
#include "korvane/common/paths.h"
#include "korvane/common/texts.h"
#include "korvane/engine/check_frame.h"
#include "korvane/platform/ini_file.h"

namespace korvane::file_checks {

// `text` without blanks and tabs at its ends.
inline std::string_view Trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// A whole decimal number (an optional sign, digits, blanks around it);
// empty for anything else, an empty text or a number beyond 64 bits.
inline std::optional<std::int64_t> WholeNumber(std::string_view text) {
  text = Trimmed(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The factor of a unit word, compared exactly: "Megabytes", "Kilobytes",
// "Bytes"; any other word gives 0 (so the limit is 0).
inline std::int64_t UnitFactor(std::string_view unit) {
  if (unit == "Megabytes") return 1048576;
  if (unit == "Kilobytes") return 1024;
  if (unit == "Bytes") return 1;
  return 0;
}

// Number times the unit's factor, 64-bit; empty when the number is not a
// number or the product does not fit.
inline std::optional<std::int64_t> SizeLimit(std::string_view number, std::string_view unit) {
  const auto value = WholeNumber(number);
  if (!value) return std::nullopt;
  const std::int64_t factor = UnitFactor(unit);
  if (factor > 1 && (*value > std::numeric_limits<std::int64_t>::max() / factor ||
                     *value < std::numeric_limits<std::int64_t>::min() / factor))
    return std::nullopt;
  return *value * factor;
}

// The final status of a check made of sub-tests: the failure text wins over
// "N/A", which wins over "OK". Written at the end of the check, and once a
// sub-test fails (that is final) before its notice.
class FinalStatus {
 public:
  void Failed() { failed_ = true; }
  void NotAvailable() { notAvailable_ = true; }
  bool AnyFailed() const { return failed_; }
  std::string Text() const { return failed_ ? GetResString(407) : notAvailable_ ? "N/A" : "OK"; }

 private:
  bool failed_ = false;
  bool notAvailable_ = false;
};

// The baseline Key (`Hash`, `DirSize`) of the monitor's section of
// "Temp.ini" is replaced by Current, through the file's owner like every
// other write of a check. Returns what it held when the section was there
// ("" for a missing key); empty on first sight (no section).
inline std::optional<std::string> SwapBaseline(CheckRun& run, std::string_view key, const std::string& current) {
  return run.Files().SwapTempBaseline(run.Index(), key, current);
}

// One run of the sub-tests of a file or directory monitor (Monitor is
// TFileMon or TDirectoryMon). Log lines carry the watched name as detail.
template <class Monitor>
class SubTestRun {
 protected:
  SubTestRun(CheckRun& run, const std::string Monitor::*watched)
      : run_(run), m_(static_cast<Monitor&>(run.Monitor())), watched_(m_.*watched) {}

  // The logon with the monitor's credentials before the file system is read.
  void Logon() { VerifyLogonQuietly(m_.Cred_Host, m_.Cred_Username, m_.Cred_Password); }
  void Log(const std::string& line) { LogLineNoThrow(line, watched_); }
  // The sub-test cannot judge: "N/A", with a log line saying why (none for "").
  void NotAvailable(const std::string& why) {
    if (!why.empty()) Log(why);
    status_.NotAvailable();
  }

  CheckRun& run_;
  Monitor& m_;
  const std::string& watched_;
  FinalStatus status_;
};

// The row of a kind made of sub-tests: the failure text 407 and "OK", and a
// run that drives the frame's steps itself.
template <class Run>
CheckKind SubTestKind(std::string_view typeWord, std::string_view className, std::string_view consoleText,
                      PassCounting counting, std::string_view databaseCheckType,
                      std::function<CheckDetails(const TMonitoring&)> details) {
  return CheckKind{
      .typeWord = typeWord,
      .className = className,
      .consoleText = consoleText,
      .counting = counting,
      .failedStatus = {407, {}},
      .passedStatus = {0, "OK"},
      .databaseCheckType = databaseCheckType,
      .failureSteps = {},
      .successSteps = {},
      .test = {},
      .details = std::move(details),
      // The kind's run is one task (Run::Execute), with the run in its
      // frame: none around it.
      .run = [](CheckRun& run) -> Task<void> { return Run::Execute(run); },
  };
}

}  // namespace korvane::file_checks
