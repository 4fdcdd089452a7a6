// The action runner.

#include "korvane/engine/actions.h"

#include <charconv>
#include <exception>
#include <set>
#include <stdexcept>

#include "korvane/common/action_string.h"
#include "korvane/common/desktop.h"
#include "korvane/common/event_request.h"
#include "korvane/common/paths.h"
#include "korvane/common/service_control.h"
#include "korvane/common/system_utils.h"
#include "korvane/common/texts.h"
#include "korvane/config/monitoring.h"
#include "korvane/engine/alert_channels.h"
#include "korvane/engine/check_frame.h"
#include "korvane/engine/check_lanes.h"
#include "korvane/engine/turn_gate.h"
#include "korvane/engine/engine_stop.h"
#include "korvane/engine/status_files.h"
#include "korvane/platform/ini_file.h"
#include "korvane/platform/process.h"
#include "korvane/platform/service_backend.h"
#include "korvane/wmi/korvane_wmi.h"

namespace korvane {

namespace {

// The classes whose monitors carry corrective actions.
const std::set<std::string, std::less<>>& ClassesWithActions() {
  static const std::set<std::string, std::less<>> names{
      "TServiceMon", "TFileMon",   "TProcessMon",   "TSQLServerMon", "THostMon",     "TDriveMon",
      "TScriptMon",  "TWebSiteMon", "TDirectoryMon", "TISDNMon",      "TUserGroupMon"};
  return names;
}

constexpr int kResultOk = 364;
constexpr int kResultFailed = 365;
constexpr int kTextOn = 366;
constexpr int kTextStartService = 363;
constexpr int kTextStopService = 367;
constexpr int kTextRestartService = 515;
constexpr int kTextRunProgram = 370;
constexpr int kTextRunScript = 369;
constexpr int kTextPlaySound = 368;
constexpr int kTextRestartComputer = 313;
constexpr int kTextLogOff = 325;
constexpr int kTextShutDown = 326;
constexpr int kTextTerminate = 383;
constexpr int kTextEventLog = 494;

std::string Outcome(bool ok) { return GetResString(ok ? kResultOk : kResultFailed); }

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// A decimal integer field of an action string; raises naming the field.
std::int32_t DecimalField(std::string_view text, std::string_view field) {
  std::int32_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end)
    throw std::invalid_argument("'" + std::string(text) + "' is not a valid integer value for " + std::string(field));
  return value;
}

// What an action does and to what, in the words of its result line; empty
// for the kinds that do nothing (URL actions, unknown strings).
std::string ActionSummary(const std::string& action) {
  switch (GetActionKind(action)) {
    case kActionService: {
      const int control = GetServiceActionControl(action);
      const int kindText = control == 1 ? kTextStartService : control == 0 ? kTextStopService : kTextRestartService;
      return GetResString(kindText) + ": " + Quoted(GetServiceActionName(action));
    }
    case kActionProcess: return GetResString(kTextRunProgram) + ": " + Quoted(GetProcessActionFile(action));
    case kActionScript: return GetResString(kTextRunScript) + ": " + Quoted(GetActionArgument(action));
    case kActionAudio: return GetResString(kTextPlaySound) + ": " + Quoted(GetActionArgument(action));
    case kActionReboot:
      switch (GetRebootType(action)) {
        case 1: return GetResString(kTextRestartComputer);
        case 3: return GetResString(kTextShutDown);
        default: return GetResString(kTextLogOff);
      }
    case kActionTerminateProcess: return GetResString(kTextTerminate) + ": " + Quoted(GetTerminateActionProcess(action));
    case kActionEventLog: return GetResString(kTextEventLog) + ": " + Quoted(GetEventLogActionMessage(action));
    default: return {};
  }
}

}  // namespace

std::string SkippedActionLine(int index, const std::string& action) {
  std::string what;
  try {
    what = ActionSummary(action);
  } catch (const std::exception&) {
    what = "an action that cannot be read";  // a damaged string still gets its line
  }
  return "Action of monitor " + std::to_string(index) + " not run: the engine is stopping: " + what;
}

ProcessTerminator LibraryProcessTerminator() {
  return [](const std::string& host, const std::string& user, const std::string& password,
            const std::string& process) {
    ::TerminateProcess(host.c_str(), user.c_str(), password.c_str(), process.c_str());
  };
}

bool RepeatDue(int failureCount, int checks) {
  if (failureCount == 1) return true;
  if (failureCount < 1) return false;
  if (checks < 1) checks = 1;
  return failureCount % checks == 0;
}

NoticeMode ReadNoticeMode(StatusFile* monitorFile, int index, const std::string& modeKey,
                          const std::string& checksKey) {
  const std::string section = std::to_string(index);
  NoticeMode read;
  // One look at the engine's view: a notice parses no copy of the file.
  ReadMonitorFile(monitorFile, [&](const IniDocument& doc) {
    read.mode = doc.ReadInteger(section, modeKey, 0);
    read.checks = doc.ReadInteger(section, checksKey, 0);
  });
  return read;
}

bool NoticeModeDue(int mode, bool once, bool repeat) {
  switch (mode) {
    case 0: return true;
    case 1: return once;
    case 2: return repeat;
    default: return false;
  }
}

TActions::TActions(const TMonitoring* monitor, ActionSystem system) : monitor_(monitor), system_(std::move(system)) {}

bool TActions::ShouldRun() const {
  if (!monitor_ || !ClassesWithActions().count(ClassName)) return false;
  const NoticeMode read = ReadNoticeMode(MonitorFile, Index, "ActionType", "ActionOfflineChecks");
  return NoticeModeDue(read.mode, !monitor_->ActionsDone.load(), RepeatDue(monitor_->FailureCount.load(), read.checks));
}

struct TActions::ProgramOfAction {
  std::string program;
  std::string parameters;
  bool skipIfRunning = false;
  bool wait = false;
  // What the result line names: the program, or the script it runs.
  std::string named;
  int kindText = 0;
};

bool TActions::Due() {
  try {
    return ShouldRun();
  } catch (const std::exception& e) {
    LogLineNoThrow("Corrective actions of monitor " + std::to_string(Index) + " not run: " + e.what());
    return false;
  }
}

void TActions::Run() {
  if (!Due()) return;
  // The worker re-reads the monitor's section only when no check of it runs,
  // so the list is stable; a copy keeps it so whatever happens.
  const std::vector<std::string> actions = monitor_->Actions.ActionStrings;
  for (const std::string& action : actions) RunOne(action);
}

Task<void> TActions::RunAsync() {
  if (!Due()) co_return;
  const std::vector<std::string> actions = monitor_->Actions.ActionStrings;
  for (const std::string& action : actions) co_await RunOneAsync(action);
}

bool TActions::SkipForTheStop(const std::string& action) {
  if (!system_.stop || !system_.stop->Began()) return false;
  const int kind = GetActionKind(action);
  if (kind != kActionUrl && kind != kActionUnknown) LogLineNoThrow(SkippedActionLine(Index, action));
  return true;
}

void TActions::RunOne(const std::string& action) {
  if (SkipForTheStop(action)) return;
  using Handler = void (TActions::*)(const std::string&);
  Handler handler = nullptr;
  std::string_view prefix;
  switch (GetActionKind(action)) {
    case kActionService: handler = &TActions::ControlService; prefix = kServiceActionError; break;
    case kActionProcess: handler = &TActions::RunProcess; prefix = kProcessActionError; break;
    case kActionScript: handler = &TActions::RunScript; prefix = kScriptActionError; break;
    case kActionAudio: handler = &TActions::PlaySound; prefix = kSoundActionError; break;
    case kActionReboot: handler = &TActions::ControlMachine; prefix = kMachineActionError; break;
    case kActionTerminateProcess: handler = &TActions::TerminateRemoteProcess; prefix = kTerminateActionError; break;
    case kActionEventLog: handler = &TActions::WriteEventLog; prefix = kEventLogActionError; break;
    default: return;  // URL actions and unknown kinds do nothing
  }
  try {
    (this->*handler)(action);
  } catch (const std::exception& e) {
    LogLineNoThrow(std::string(prefix) + e.what());
  } catch (...) {
    LogLineNoThrow(std::string(prefix) + "unknown error");
  }
}

Task<void> TActions::RunOneAsync(const std::string& action) {
  const int kind = GetActionKind(action);
  // Only a program waited for waits long; every other action is quick, or
  // blocks on what has no descriptor to wait on (a service manager), and
  // runs here, on the notice lane.
  bool waited = false;
  if (system_.loop && (kind == kActionProcess || kind == kActionScript)) {
    try {
      waited = ProgramOf(action).wait;
    } catch (const std::exception&) {
      // a damaged string: RunOne gives it its line
    }
  }
  if (!waited) {
    RunOne(action);
    co_return;
  }
  if (SkipForTheStop(action)) co_return;
  const std::string_view prefix = kind == kActionProcess ? kProcessActionError : kScriptActionError;
  std::string error;
  try {
    co_await RunWaitedProgramAsync(action);
  } catch (const std::exception& e) {
    error = std::string(prefix) + e.what();
  } catch (...) {
    error = std::string(prefix) + "unknown error";
  }
  if (!error.empty()) LogLineNoThrow(error);
}

void TActions::AddResult(std::string line, bool logged) {
  if (logged) LogLineNoThrow(line);
  Results.push_back(std::move(line));
}

bool TActions::SkippedByTheStop(const std::string& action) {
  if (!system_.programs || !system_.programs->Refusing()) return false;
  LogLineNoThrow(SkippedActionLine(Index, action));
  return true;
}

void TActions::ControlService(const std::string& action) {
  std::string computer = GetServiceActionComputer(action);
  if (computer.empty()) computer = LocalComputerName();
  const std::string user = GetServiceActionUser(action);
  const std::string password = GetServiceActionPassword(action);
  if (!user.empty() && !password.empty()) VerifyLogon(computer, user, password);

  const std::string displayName = GetServiceActionName(action);
  const std::string keyName = ServiceNameFromDisplayName(computer, displayName);
  const int control = GetServiceActionControl(action);
  auto line = [&](int kindText, bool ok) {
    return GetResString(kindText) + ": " + Quoted(displayName) + " " + GetResString(kTextOn) + " " + computer + " (" +
           Outcome(ok) + ")";
  };
  switch (control) {
    case 1:
    case 0: {
      const int kindText = control == 1 ? kTextStartService : kTextStopService;
      const int state = GetServiceStatus(computer, keyName);
      if (state == kServiceStateUnknown) {
        // A state that cannot be read is no success: the fault may still be there.
        AddResult(line(kindText, false), true);
      } else if (control == 1 && state == kServiceStopped) {
        const bool started = StartServiceAndWait(computer, keyName, system_.programs);
        if (!started && SkippedByTheStop(action)) return;
        AddResult(line(kindText, started), true);
      } else if (control == 0 && state == kServiceRunning) {
        AddResult(line(kindText, StopServiceAndWait(computer, keyName)), true);
      } else {
        AddResult(line(kindText, true), false);
      }
      break;
    }
    case 2: {
      if (!StopServiceAndWait(computer, keyName)) {
        AddResult(line(kTextRestartService, false), true);
        break;
      }
      // Once its stop half has begun a restart is finished, whatever stop of
      // the engine comes: refusing the start half would leave the service it
      // was meant to mend stopped. So the start runs under no group, which no
      // stop refuses, and says so when the engine is stopping.
      bool noted = false;
      const auto noteTheStop = [&] {
        if (noted || !system_.stop || !system_.stop->Began()) return;
        noted = true;
        LogLineNoThrow("Action of monitor " + std::to_string(Index) + ": the engine is stopping, but the restart of " +
                       Quoted(displayName) + " has stopped it: it is started again");
      };
      noteTheStop();
      // The thread's own group would refuse the service manager's command
      // (systemctl) once the stop began; the start half is exempt from it too.
      bool started = false;
      {
        ThreadProgramGroupScope ungrouped(nullptr);
        started = StartServiceAndWait(computer, keyName, nullptr);
      }
      noteTheStop();
      AddResult(line(kTextRestartService, started), true);
      break;
    }
    default:
      break;
  }
}

TActions::ProgramOfAction TActions::ProgramOf(const std::string& action) const {
  ProgramOfAction p;
  p.wait = GetProcessActionWaitFor(action);
  if (GetActionKind(action) == kActionScript) {
    p.named = GetActionArgument(action);
    p.program = system_.registry ? GetWScriptPath(*system_.registry) : GetWScriptPath();
    // The script file is one argument, blanks in its path included.
    p.parameters = QuoteParameter(p.named);
    p.kindText = kTextRunScript;
  } else {
    p.named = GetProcessActionFile(action);
    p.program = p.named;
    p.parameters = GetProcessActionParameters(action);
    p.skipIfRunning = GetProcessActionCheckRunning(action);
    p.kindText = kTextRunProgram;
  }
  return p;
}

void TActions::AddProgramResult(const std::string& action, bool ok) {
  if (!ok && SkippedByTheStop(action)) return;
  const ProgramOfAction p = ProgramOf(action);
  AddResult(GetResString(p.kindText) + ": " + Quoted(p.named) + " (" + Outcome(ok) + ")", true);
}

void TActions::RunProcess(const std::string& action) {
  const ProgramOfAction p = ProgramOf(action);
  AddProgramResult(action, RunProgram(p.program, p.parameters, p.skipIfRunning, p.wait, kShowNormal,
                                      kRunProgramWaitLimit, system_.programs));
}

void TActions::RunScript(const std::string& action) { RunProcess(action); }

namespace {

// A turn of the notice waits' gate, given back when the holder goes.
struct HeldTurn {
  TurnGate* gate = nullptr;
  ~HeldTurn() {
    if (gate) gate->Leave();
  }
};

}  // namespace

Task<void> TActions::RunWaitedProgramAsync(const std::string& action) {
  const ProgramOfAction p = ProgramOf(action);
  bool ok = false;
  {
    HeldTurn turn;
    if (system_.waits) {
      const bool admitted = co_await TakeTurn(*system_.waits);
      // A turn may come on whatever thread gave it, and a refusal on the
      // stopping thread: the notice goes on on its lane.
      co_await ResumeOnNotices(system_.lanes);
      if (!admitted) {
        LogLineNoThrow(SkippedActionLine(Index, action));
        co_return;
      }
      turn.gate = system_.waits;
    }
    ok = co_await RunProgramOnLoop(*system_.loop, p.program, p.parameters, p.skipIfRunning, true, kShowNormal,
                                   kRunProgramWaitLimit, system_.programs);
    co_await ResumeOnNotices(system_.lanes);
  }
  AddProgramResult(action, ok);
}

void TActions::PlaySound(const std::string& action) {
  const std::string file = GetActionArgument(action);
  ChannelResult result;
  if (system_.channels)
    result = system_.channels->PlaySoundFile(file);
  else
    result = {false, "no sound output"};
  std::string line = GetResString(kTextPlaySound) + ": " + Quoted(file) + " (" + Outcome(result.ok) + ")";
  if (!result.ok) line += " (Error: " + result.error + ")";
  AddResult(std::move(line), true);
}

void TActions::ControlMachine(const std::string& action) {
  std::uint32_t flag = kExitLogOff;
  std::string kindText;
  switch (GetRebootType(action)) {
    case 1: flag = kExitReboot; kindText = GetResString(kTextRestartComputer); break;
    case 2: flag = kExitLogOff; kindText = GetResString(kTextLogOff); break;
    case 3: flag = kExitShutdown; kindText = GetResString(kTextShutDown); break;
    default: break;  // logs off, with no kind text
  }
  const bool ok = ShutdownWindows(flag);
  AddResult(kindText + ": " + Quoted(LocalComputerName()) + " (" + Outcome(ok) + ")", true);
}

void TActions::TerminateRemoteProcess(const std::string& action) {
  const std::string process = GetTerminateActionProcess(action);
  if (!system_.terminate) throw std::runtime_error("the process library is not loaded");
  system_.terminate(GetTerminateActionHost(action), GetTerminateActionUser(action), GetTerminateActionPassword(action),
                    process);
  AddResult(GetResString(kTextTerminate) + ": " + Quoted(process) + " (" + Outcome(true) + ")", true);
}

void TActions::WriteEventLog(const std::string& action) {
  static constexpr std::string_view kLogNames[] = {"Application", "Security", "System"};
  const std::string message = GetEventLogActionMessage(action);
  const int log = GetEventLogActionLog(action);
  if (log < 0 || log > 2) {
    // No entry can be asked for: say so instead of reporting it done.
    AddResult(GetResString(kTextEventLog) + ": " + Quoted(message) + " (" + Outcome(false) + ")", true);
    return;
  }
  const std::int32_t id = DecimalField(GetEventLogActionId(action), "ID");
  const std::int32_t category = DecimalField(GetEventLogActionCategory(action), "Category");
  WriteEventRequest(GetEventLogActionHost(action), GetEventLogActionUser(action), GetEventLogActionPassword(action),
                    kLogNames[log], message, id, GetEventLogActionType(action), category);
  AddResult(GetResString(kTextEventLog) + ": " + Quoted(message) + " (" + Outcome(true) + ")", true);
}

}  // namespace korvane
