// Services under systemd, through systemctl run with an argument vector.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <sstream>

#include "korvane/platform/file_io.h"
#include "korvane/platform/codepage.h"
#include "korvane/platform/process.h"
#include "korvane/platform/service_backend.h"

namespace korvane {

// Filled only by Run; output holds what systemctl printed, or a fixed note when its run was
// stopped, and callers pass it on as their error text.
struct SystemdServiceBackend::Answer {
  bool ok = false;  // started and ended with exit code 0
  std::string output;
};

namespace {

// UnitName appends this to bare names, and ListServices strips it again to get the service names
// it reports.
constexpr std::string_view kUnitSuffix = ".service";

// "Key=Value" lines of `systemctl show`, one block per unit, blocks
// separated by empty lines.
std::vector<std::map<std::string, std::string>> ParseShow(const std::string& output) {
  // Starts with one empty block so that the first key has a place to go. A new block opens only
  // when the current one has keys, so a run of empty lines opens just one. The empty block left at
  // the end is dropped below, so empty output gives an empty vector. Example: "Id=a\n\nId=b\n"
  // gives two blocks.
  std::vector<std::map<std::string, std::string>> blocks(1);
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    // Output with CRLF line ends would otherwise leave '\r' in every value.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      if (!blocks.back().empty()) blocks.emplace_back();
      continue;
    }
    const auto eq = line.find('=');
    // Lines without '=' are skipped. The split is at the first '=', so "Description=a=b" keeps
    // "a=b" as its value.
    if (eq == std::string::npos) continue;
    // A key repeated within one block keeps its last value.
    blocks.back()[line.substr(0, eq)] = line.substr(eq + 1);
  }
  if (blocks.back().empty()) blocks.pop_back();
  return blocks;
}

// The first column of each line of a listing.
std::vector<std::string> FirstColumn(const std::string& output) {
  std::vector<std::string> names;
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string first;
    // Fields are split at whitespace, and blank lines add no name.
    if (fields >> first) names.push_back(first);
  }
  return names;
}

// Any state not listed here gives nullopt, which Query treats as no usable service.
std::optional<int> MapActiveState(std::string_view active) {
  if (active == "active" || active == "reloading" || active == "refreshing") return kServiceRunning;
  if (active == "inactive" || active == "failed") return kServiceStopped;
  if (active == "activating") return kServiceStartPending;
  if (active == "deactivating") return kServiceStopPending;
  return std::nullopt;
}

// A value for a unit file line: one line, "%" taken literally, no
// continuation at its end.
std::string UnitFileValue(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\r' || c == '\n')
      out.push_back(' ');
    else if (c == '%')
      out += "%%";
    else
      out.push_back(c);
  }
  while (!out.empty() && (out.back() == '\\' || out.back() == ' ')) out.pop_back();
  return out;
}

// One word of a command line in a unit file: quoted, so blanks and quotes
// stay inside it, with "%" and "$" taken literally (no specifier, no
// variable).
std::string UnitCommandWord(std::string_view word) {
  // Example: say "hi" 5% becomes "say \"hi\" 5%%" with its enclosing quotes. Backslashes are
  // doubled so that they reach the program as one.
  std::string out = "\"";
  for (const char c : word) {
    if (c == '\\' || c == '"')
      out += {'\\', c};
    else if (c == '\r' || c == '\n')
      out.push_back(' ');
    else if (c == '%')
      out += "%%";
    else if (c == '$')
      out += "$$";
    else
      out.push_back(c);
  }
  return out + "\"";
}

// What systemctl said, without the line breaks at its end.
std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  // Returns an empty string when the text held only breaks and blanks.
  return text;
}

}  // namespace

std::string SystemdServiceBackend::UnitText(const BuiltinServiceDefinition& definition) {
  // The program and each argument are quoted one by one, so arguments with blanks stay single
  // words.
  std::string exec = UnitCommandWord(definition.program);
  for (const auto& a : definition.arguments) exec += " " + UnitCommandWord(a);
  std::string text = "[Unit]\nDescription=" + UnitFileValue(definition.displayName) + "\n\n";
  text += "[Service]\nType=simple\nExecStart=" + exec + "\n";
  // Programs the service starts outlive its stop only when it asks for it.
  if (definition.killMode == ServiceKillMode::Process) text += "KillMode=process\n";
  // A zero or negative count writes no line, which leaves systemd's own limit.
  if (definition.openFiles > 0) text += "LimitNOFILE=" + std::to_string(definition.openFiles) + "\n";
  text += "\n[Install]\nWantedBy=multi-user.target\n";
  return text;
}

void SystemdServiceBackend::DefineService(const BuiltinServiceDefinition& definition) {
  // An empty name from UnitName marks a name that is not valid; nothing is written for it.
  const std::string unit = UnitName(definition.name);
  if (unit.empty()) throw ServiceError("\"" + definition.name + "\" is no valid service name");
  std::error_code ec;
  std::filesystem::create_directories(options_.unitFolder, ec);
  try {
    // A folder error is raised inside the try, so that it gets the same message as a failed write.
    if (ec) throw FileError(ec.message());
    WriteFileAtomically(options_.unitFolder + "/" + unit, UnitText(definition));
  } catch (const FileError& e) {
    throw ServiceError("the unit \"" + unit + "\" cannot be written into \"" + options_.unitFolder + "\": " + e.what());
  }
  // The reload must come after the write and before enable, or systemd would enable the unit from
  // its old or missing file.
  const Answer reload = Run({"daemon-reload", "--no-ask-password"});
  if (!reload.ok) throw ServiceError("systemd does not take the unit \"" + unit + "\": " + Trimmed(reload.output));
  // A definition replaced by one that starts on demand no longer starts
  // with the machine.
  const bool automatic = definition.startType == kServiceAutoStart;
  const Answer enable = Run({automatic ? "enable" : "disable", "--no-ask-password", "--", unit});
  if (!enable.ok)
    throw ServiceError("the unit \"" + unit + "\" cannot be " + (automatic ? "enabled: " : "disabled: ") +
                       Trimmed(enable.output));
}

SystemdServiceBackend::SystemdServiceBackend(SystemdOptions options) : options_(std::move(options)) {}

// "web" becomes "web.service", while a name that already ends in ".service" is kept. The name
// ".service" alone fails the length test and gives an empty string, which all callers treat as
// invalid.
std::string SystemdServiceBackend::UnitName(std::string_view name) {
  std::string unit(name);
  if (!unit.ends_with(kUnitSuffix)) unit += kUnitSuffix;
  if (unit.size() == kUnitSuffix.size() || unit.size() > 255 || unit.front() == '-' || unit.front() == '.' ||
      unit.front() == '@')
    return std::string();
  for (const char c : unit) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.' || c == '@' || c == ':';
    if (!ok) return std::string();
  }
  return unit;
}

SystemdServiceBackend::Answer SystemdServiceBackend::Run(const std::vector<std::string>& args) const {
  // systemctl gets an argument vector and no shell, so names and arguments are never split or
  // expanded.
  std::vector<std::string> argv{options_.systemctl};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions po;
  po.captureOutput = true;
  po.timeout = options_.commandTimeout;
  po.killGrace = std::chrono::milliseconds(1000);
  // No pager and no colours keep the output plain enough for ParseShow and FirstColumn.
  po.environment = {"SYSTEMD_PAGER=", "SYSTEMD_COLORS=0"};
  // On behalf of the caller: its owner's stop refuses it, and ends it.
  po.group = ThreadProgramGroup();
  const ProcessResult r = RunProcess(argv, po);
  Answer a;
  // A run counts as ok only if it started, exited by itself with code 0 and did not time out.
  a.ok = r.started && r.exited && r.exitCode == 0 && !r.timedOut;
  a.output = r.stopped ? "systemctl was not run to its end: its starter is stopping" : r.output;
  return a;
}

// Returns nullopt for an empty unit name, a failed run, an unloadable unit or an unmapped state.
// The description is written only on success, and only when a pointer is given.
std::optional<ServiceStatus> SystemdServiceBackend::Query(const std::string& unit, std::string* description) const {
  if (unit.empty()) return std::nullopt;
  const Answer a = Run({"show", "--property=Id,LoadState,ActiveState,Description", "--", unit});
  if (!a.ok) return std::nullopt;
  const auto blocks = ParseShow(a.output);
  if (blocks.empty()) return std::nullopt;
  const auto& props = blocks.front();
  const auto load = props.find("LoadState");
  const auto active = props.find("ActiveState");
  // systemctl show also succeeds for units it does not know; "not-found" is what marks them as
  // absent.
  if (load == props.end() || active == props.end() || load->second == "not-found") return std::nullopt;
  const auto state = MapActiveState(active->second);
  if (!state) return std::nullopt;
  if (description) {
    const auto d = props.find("Description");
    *description = d == props.end() ? std::string() : d->second;
  }
  // Only the two pending states get a checkpoint of 1 and the configured wait hint; settled states
  // report zeros.
  const bool pending = *state == kServiceStartPending || *state == kServiceStopPending;
  return ServiceStatus{*state, pending ? 1u : 0u,
                       pending ? static_cast<std::uint32_t>(options_.pendingWaitHint.count()) : 0u};
}

std::optional<ServiceStatus> SystemdServiceBackend::QueryStatus(std::string_view name) {
  return Query(UnitName(name), nullptr);
}

ServiceControlResult SystemdServiceBackend::Start(std::string_view name) {
  const std::string unit = UnitName(name);
  const auto now = Query(unit, nullptr);
  if (!now) return {false, std::nullopt, "the service \"" + std::string(name) + "\" does not exist"};
  // A start-pending unit is not refused here and goes on to systemctl start.
  if (now->state == kServiceRunning) return {false, now, "the service \"" + std::string(name) + "\" runs already"};
  const Answer a = Run({"start", "--no-ask-password", "--", unit});
  if (!a.ok) return {false, std::nullopt, a.output};
  return {true, std::nullopt, std::string()};
}

// Mirrors Start: it refuses only a stopped unit, and a stop-pending one is stopped again.
ServiceControlResult SystemdServiceBackend::Stop(std::string_view name) {
  const std::string unit = UnitName(name);
  const auto now = Query(unit, nullptr);
  if (!now) return {false, std::nullopt, "the service \"" + std::string(name) + "\" does not exist"};
  if (now->state == kServiceStopped) return {false, now, "the service \"" + std::string(name) + "\" does not run"};
  const Answer a = Run({"stop", "--no-ask-password", "--", unit});
  if (!a.ok) return {false, std::nullopt, a.output};
  return {true, std::nullopt, std::string()};
}

ServiceConfigResult SystemdServiceBackend::ChangeConfig(std::string_view name, std::string_view displayName,
                                                        int startType) {
  // Any other start type fails before anything is queried or changed.
  if (startType != kServiceAutoStart && startType != kServiceDemandStart) return ServiceConfigResult::Failed;
  const std::string unit = UnitName(name);
  std::string description;
  // The query both confirms that the unit exists and reads its current description for the
  // comparison below.
  if (!Query(unit, &description)) return ServiceConfigResult::Failed;
  // systemd serialises changes of its units itself: there is no database
  // lock to take.
  if (!Run({startType == kServiceAutoStart ? "enable" : "disable", "--no-ask-password", "--", unit}).ok)
    return ServiceConfigResult::Failed;
  // The drop-in is written and systemd reloaded only when the name differs. A failure from here on
  // leaves the start type already changed.
  const std::string wanted = UnitFileValue(displayName);
  if (wanted != description) {
    // The display name is the unit's description: kept in a drop-in file.
    const std::string folder = options_.unitFolder + "/" + unit + ".d";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return ServiceConfigResult::Failed;
    try {
      // A fixed file name means each later change replaces this same drop-in, with mode 0644.
      WriteFileAtomically(folder + "/korvane-display-name.conf", "[Unit]\nDescription=" + wanted + "\n", 0644);
    } catch (const FileError&) {
      return ServiceConfigResult::Failed;
    }
    if (!Run({"daemon-reload", "--no-ask-password"}).ok) return ServiceConfigResult::Failed;
  }
  return ServiceConfigResult::Changed;
}

ServiceListing SystemdServiceBackend::ListServices() {
  ServiceListing listing;
  // Template units (ending in "@.service") are left out, since they cannot be shown as services by
  // themselves.
  const Answer files = Run({"list-unit-files", "--type=service", "--no-legend", "--no-pager"});
  if (!files.ok) {
    listing.error = "systemctl cannot list the services: " + files.output;
    return listing;
  }
  // The set removes units found by both listings and keeps them sorted by name.
  std::set<std::string> units;
  for (auto& name : FirstColumn(files.output))
    if (name.ends_with(kUnitSuffix) && !name.ends_with("@" + std::string(kUnitSuffix))) units.insert(name);
  // If this run fails, the listing goes on with the unit files alone.
  const Answer loaded = Run({"list-units", "--type=service", "--all", "--no-legend", "--no-pager", "--plain"});
  if (loaded.ok)
    for (auto& name : FirstColumn(loaded.output))
      if (name.ends_with(kUnitSuffix)) units.insert(name);
  std::vector<std::string> args{"show", "--property=Id,LoadState,Description", "--"};
  for (const auto& u : units)
    if (!UnitName(u).empty()) args.push_back(u);
  listing.ok = true;
  // Three arguments means no units were found: the result is an empty listing with ok set, and no
  // show is run.
  if (args.size() == 3) return listing;
  const Answer shown = Run(args);
  if (!shown.ok) {
    listing.ok = false;
    listing.error = "systemctl cannot show the services: " + shown.output;
    return listing;
  }
  for (auto& props : ParseShow(shown.output)) {
    // operator[] on a missing key inserts an empty value, so a block without an Id fails the
    // suffix test and is skipped.
    const std::string id = props["Id"];
    if (props["LoadState"] == "not-found" || !id.ends_with(kUnitSuffix)) continue;
    // "cron.service" is reported as "cron".
    listing.services.push_back({id.substr(0, id.size() - kUnitSuffix.size()), props["Description"]});
  }
  return listing;
}

// Each call runs a full ListServices. The first case-insensitive match in listing order wins, and
// a failed listing finds nothing.
std::optional<std::string> SystemdServiceBackend::KeyNameFromDisplayName(std::string_view displayName) {
  for (const auto& s : ListServices().services)
    if (SameTextNoCase(s.displayName, displayName)) return s.name;
  return std::nullopt;
}

}  // namespace korvane
