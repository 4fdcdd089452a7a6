#pragma once
// What the file and directory checks share: size limits, whole numbers from
// monitor texts, and the final status of a check made of sub-tests.

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "korvane/common/texts.h"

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
// "N/A", which wins over "OK". Written once, at the end of the check.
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

}  // namespace korvane::file_checks
