/*
 * Implements listing and ending processes over any ProcessTableBase. Both operations first refuse
 * a machine that is not the local computer, then take one listing of the table and work only on
 * its entries. Listing copies the names in listing order. Ending walks that same listing for the
 * first entry that matches by pid text or exact name, hands it to the table's Kill, and maps the
 * kill result to an outcome.
 */
#include "korvane/wmi/process_library.h"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "korvane/platform/service_backend.h"

namespace korvane::wmi {

namespace {

WmiOutcome Failure(std::string message) { return {false, std::move(message)}; }

WmiOutcome OtherComputer(std::string_view machine) {
  return Failure("Processes of another computer cannot be reached from Linux (not supported): \"" +
                 std::string(machine) + "\"");
}

}  // namespace

// "+42" is stripped to "42" and reads as an id. "12a" fails because from_chars must consume every
// digit, and "-2147483648" fails because its digits alone overflow 32 bits.
bool IsProcessIdText(std::string_view process) {
  if (process == "-1") return false;
  std::string_view digits = process;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
  if (digits.empty()) return false;
  std::int32_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return error == std::errc() && end == digits.data() + digits.size();
}

WmiOutcome ListProcessNames(ProcessTableBase& table, std::string_view machine, std::vector<std::string>& list) {
  if (!IsLocalComputer(machine)) return OtherComputer(machine);
  const ProcessListing listing = table.List();
  if (!listing.ok) return Failure(listing.error);
  for (const auto& process : listing.processes) list.push_back(process.name);
  return {};
}

WmiOutcome TerminateMatchingProcess(ProcessTableBase& table, std::string_view machine, std::string_view process) {
  if (!IsLocalComputer(machine)) return OtherComputer(machine);
  const ProcessListing listing = table.List();
  if (!listing.ok) return Failure(listing.error);
  // Pids are compared as text from to_string, so "+42" or "042" reads as an id yet never equals
  // any pid.
  const bool byId = IsProcessIdText(process);
  for (const auto& entry : listing.processes) {
    // Only a process found in the listing is ever signalled, so no text can
    // reach a process group or "every process".
    const bool matches = byId ? std::to_string(entry.pid) == process : entry.name == process;
    if (!matches) continue;
    const KillOutcome outcome = table.Kill(entry);
    switch (outcome.result) {
      case KillResult::Killed:
      // NotFound means the process ended before it was signalled, and this is treated as success.
      case KillResult::NotFound:
        return {};
      case KillResult::Denied:
        return Failure("Access denied");
      case KillResult::Failed:
        // The errno value from the kill becomes the system's message text.
        return Failure(std::strerror(outcome.error));
    }
    // Only the first match is acted on; the loop never reaches a second.
    return {};
  }
  // When nothing matches, the call succeeds and ends nothing.
  return {};
}

}  // namespace korvane::wmi
