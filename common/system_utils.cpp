/*
 * Helpers for processes and the machine: whether a program runs, the process list from performance
 * data, splitting and quoting parameter text, starting programs, the script host setting, sleeping
 * and shutdown. RunProgram and RunProgramOnLoop share PlanProgram. It checks the file, settles the
 * result at once when it can, and otherwise builds the argument vector and ProcessOptions. Only
 * then does either function start a process, blocking or as a coroutine on an event loop.
 */
#include "korvane/common/system_utils.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>

#include "korvane/common/paths.h"
#include "korvane/common/perf_data.h"
#include "korvane/platform/clock.h"
#include "korvane/platform/codepage.h"
#include "korvane/platform/disk_space.h"
#include "korvane/platform/loop_task.h"
#include "korvane/platform/machine_control.h"
#include "korvane/platform/process.h"
#include "korvane/platform/process_table.h"
#include "korvane/platform/registry.h"

namespace korvane {

namespace {

std::string_view FileNamePart(std::string_view path) {
  const auto separator = path.find_last_of("/\\");
  return separator == std::string_view::npos ? path : path.substr(separator + 1);
}

std::string UpperExtension(std::string_view path) {
  const std::string_view name = FileNamePart(path);
  const auto dot = name.rfind('.');
  // No dot, or a dot only at the start as in ".profile", means no extension; otherwise the
  // extension keeps its dot, so "run.sh" gives ".SH".
  if (dot == std::string_view::npos || dot == 0) return std::string();
  std::string extension(name.substr(dot));
  for (char& c : extension) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return extension;
}

bool IsRegularFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// True when the file begins with an interpreter line ("#!").
bool HasInterpreterLine(const std::string& path) {
  char head[2] = {};
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return false;
  const std::size_t got = std::fread(head, 1, sizeof head, file);
  std::fclose(file);
  return got == 2 && head[0] == '#' && head[1] == '!';
}

std::string FolderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  // Examples: "run.sh" gives ".", "/run.sh" gives "/", and "a/b/run.sh" gives "a/b".
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::optional<std::int64_t> GetDiskFreeBytes(std::string_view path) {
  const auto local = LocalPathOfDrive(path);
  if (!local) return std::nullopt;
  return VolumeFreeBytes(*local);
}

bool IsProcessRunning(std::string_view program) {
  const std::string_view wanted = FileNamePart(program);
  // Only the file name part is compared, by SameTextNoCase, so the folder in `program` plays no
  // part; a path ending in a separator matches nothing.
  if (wanted.empty()) return false;
  const ProcessListing listing = ProcessTable()->List();
  // An unreadable process table reads as "not running".
  if (!listing.ok) return false;
  for (const auto& process : listing.processes)
    if (SameTextNoCase(process.name, wanted)) return true;
  return false;
}

bool GetProcessList(std::string_view machine, std::vector<ProcessListItem>& list) {
  const TPerfObject processes{std::string(machine), kPerfProcessObject};
  // Entries are appended to `list`, which is not cleared; true means the data was read, even when
  // no process was added.
  if (!processes.WasRead()) return false;
  for (int i = 0; i < processes.Count(); ++i) {
    const TPerfInstance& instance = processes.Instances(i);
    for (const auto& counter : instance.counters) {
      if (counter.titleIndex != kPerfProcessIdCounter) continue;
      // Only the first process-id counter of each instance counts; its low 32 bits are the id, and
      // id 0 is left out.
      const auto pid = static_cast<std::uint32_t>(counter.value & 0xFFFFFFFFu);
      if (pid != 0) list.push_back({instance.name, pid});
      break;
    }
  }
  return true;
}

// The text a "b c" \"d splits into three arguments: a, b c and "d. Quotes group blanks and vanish,
// \" gives a literal quote, "" alone gives one empty argument, and a backslash before anything
// else stays.
std::vector<std::string> SplitParameters(std::string_view parameters) {
  std::vector<std::string> arguments;
  std::string current;
  bool inArgument = false;
  bool quoted = false;
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    const char c = parameters[i];
    if (c == '\\' && i + 1 < parameters.size() && parameters[i + 1] == '"') {
      current += '"';
      inArgument = true;
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
      inArgument = true;
    } else if (!quoted && (c == ' ' || c == '\t' || c == '\r' || c == '\n')) {
      if (inArgument) arguments.push_back(std::move(current));
      current.clear();
      inArgument = false;
    } else {
      current += c;
      inArgument = true;
    }
  }
  if (inArgument) arguments.push_back(std::move(current));
  return arguments;
}

// Always wraps in quotes and puts a backslash before each quote, forms that SplitParameters reads
// back: b"c becomes "b\"c".
std::string QuoteParameter(std::string_view argument) {
  std::string quoted = "\"";
  for (const char c : argument) {
    if (c == '"') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

namespace {

// What RunProgram makes of its arguments before anything starts: its result
// already (a file that is missing or of another kind, a program that runs
// already), or the program to start and how.
struct ProgramPlan {
  // Holds the answer when no process is to be started; argv and options are then left empty.
  std::optional<bool> settled;
  std::vector<std::string> argv;
  ProcessOptions options;
};

ProgramPlan PlanProgram(std::string_view programFile, std::string_view parameters, bool skipIfRunning, bool wait,
                        std::chrono::milliseconds waitLimit, ProgramGroup* group) {
  ProgramPlan plan;
  std::string file(programFile);
  if (file.empty() || !IsRegularFile(file)) {
    plan.settled = false;
    return plan;
  }
  // A name without a folder is the file checked above, in the caller's
  // folder, never one found in PATH.
  if (file.find('/') == std::string::npos) file = "./" + file;

  const std::string extension = UpperExtension(file);
  const bool isScript = extension == ".SH";
  // The check is on the upper-cased extension, so "Run.Sh" is a script, and "tool.EXE" or a name
  // with no extension is a program; anything else, such as "job.bat", gives false.
  if (!isScript && !extension.empty() && extension != ".EXE") {
    plan.settled = false;
    return plan;
  }
  // A script is started even when one of its name runs; a program that runs already counts as
  // success without a second start.
  if (!isScript && skipIfRunning && IsProcessRunning(file)) {
    plan.settled = true;
    return plan;
  }

  plan.options.wait = wait;
  plan.options.group = group;
  if (wait) plan.options.timeout = waitLimit;
  if (isScript) {
    // The script runs in its own folder, which the "./" prefix above always makes non-empty.
    plan.options.workingDir = FolderOf(file);
    // A script runs by its own interpreter line only when it has one and may
    // be executed; any other script is read by /bin/sh, as a batch file
    // always runs through the command interpreter.
    if (::access(file.c_str(), X_OK) != 0 || !HasInterpreterLine(file)) plan.argv.push_back("/bin/sh");
  }
  plan.argv.push_back(file);
  for (auto& argument : SplitParameters(parameters)) plan.argv.push_back(std::move(argument));
  return plan;
}

}  // namespace

bool RunProgram(std::string_view programFile, std::string_view parameters, bool skipIfRunning, bool wait,
                std::int32_t /*showCommand*/, std::chrono::milliseconds waitLimit, ProgramGroup* group) {
  const ProgramPlan plan = PlanProgram(programFile, parameters, skipIfRunning, wait, waitLimit, group);
  if (plan.settled) return *plan.settled;
  // Only `started` is returned; nothing else of the ProcessResult is used.
  return RunProcess(plan.argv, plan.options).started;
}

Task<bool> RunProgramOnLoop(EventLoop& loop, std::string programFile, std::string parameters, bool skipIfRunning,
                            bool wait, std::int32_t /*showCommand*/, std::chrono::milliseconds waitLimit,
                            ProgramGroup* group) {
  ProgramPlan plan = PlanProgram(programFile, parameters, skipIfRunning, wait, waitLimit, group);
  if (plan.settled) co_return *plan.settled;
  // Not waited for, the program starts detached here and the task ends at
  // once.
  const ProcessResult result = co_await RunProcessOnLoop(loop, std::move(plan.argv), std::move(plan.options));
  co_return result.started;
}

std::string GetWScriptPath() { return GetWScriptPath(*Registry()); }

std::string GetWScriptPath(RegistryStore& registry) {
  try {
    const auto value = registry.ReadValue(RegRoot::LocalMachine, kKorvaneKey, "ScriptHost");
    // Only a non-empty string value counts; a missing value, another type or an empty text falls
    // back to /bin/sh.
    if (value && value->IsString() && !value->text.empty()) return value->text;
  } catch (const std::exception&) {
    // An unreadable store leaves the default interpreter.
  }
  return "/bin/sh";
}

void Delay(std::uint16_t milliseconds) { CurrentClock().SleepFor(std::chrono::milliseconds(milliseconds)); }

bool EnablePrivilege(std::string_view name, bool enable) { return MachineControl()->EnablePrivilege(name, enable); }

bool ShutdownWindows(std::uint32_t flags) {
  ShutdownKind kind = ShutdownKind::LogOff;
  // kExitReboot wins over shutdown and power-off; flags with none of the three log off.
  if (flags & kExitReboot)
    kind = ShutdownKind::Reboot;
  else if (flags & (kExitShutdown | kExitPowerOff))
    kind = ShutdownKind::PowerOff;
  // The force flags are deliberately not passed on: programs may refuse.
  const auto control = MachineControl();
  if (!control->EnablePrivilege("SeShutdownPrivilege", true)) return false;
  const bool accepted = control->Shutdown(kind);
  // The privilege is dropped again whether or not the shutdown was accepted; if enabling fails, no
  // shutdown is asked for.
  control->EnablePrivilege("SeShutdownPrivilege", false);
  return accepted;
}

}  // namespace korvane
