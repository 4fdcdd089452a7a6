// The script check: the administrator's JavaScript file decides the check by
// what its CheckFunction() returns. The script runs in the script host, a
// process of its own with a time limit (check_programs.h), so a script can
// never block the engine. A missing file fails the check; so do a script
// error, a result that is no Boolean and a script stopped at its limit, each
// with a log line that says why. A script that the engine's stop ends (or
// does not let start) gives no result: the check ends with a log line and
// reports no failure.

#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "korvane/common/texts.h"
#include "korvane/config/monitors.h"
#include "korvane/engine/check_kinds.h"
#include "korvane/engine/engine_state.h"
#include "korvane/engine/check_programs.h"
#include "korvane/platform/process.h"

namespace korvane {

namespace {

std::string FirstLine(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Runs the script; true when CheckFunction() returned a true value. Why a
// script did not pass, when it is more than a false result, goes into Reason.
bool RunScript(const std::string& fileName, CheckRun& run, std::string& reason) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(fileName, ec)) {
    reason = "the script file does not exist";
    return false;
  }
  EngineState& engine = run.Engine();
  const std::chrono::seconds limit = engine.programLimits.Get(*engine.RegistryForChecks()).script;
  const ProcessResult result = RunProcess({ScriptHostProgram(), fileName}, CheckProgramOptions(limit, engine.programs));
  // Ended, or never started, by the engine's stop: the script gave no
  // result, so the check ends with a log line and reports no failure.
  if (result.stopped) throw std::runtime_error("the engine is stopping: the script " + fileName + " did not finish");
  if (!result.started) {
    reason = "the script host " + ScriptHostProgram() + " cannot be started: " + std::strerror(result.error);
    return false;
  }
  if (result.timedOut) {
    reason = "the script did not return within " + std::to_string(limit.count()) + " s and was stopped";
    return false;
  }
  const std::string line = FirstLine(result.output);
  if (result.exited && result.exitCode == 0 && line == "PASS") return true;
  if (result.exited && result.exitCode == 0 && line == "FAIL") return false;
  if (line.rfind("ERROR: ", 0) == 0)
    reason = line.substr(7);
  else if (!result.exited)
    reason = "the script host ended with signal " + std::to_string(result.signal);
  else
    reason = "the script host gave no result (exit code " + std::to_string(result.exitCode) + ")";
  return false;
}

bool TestScript(CheckRun& run) {
  const auto& m = static_cast<const TScriptMon&>(run.Monitor());
  std::string reason;
  const bool passed = RunScript(m.ScriptFile, run, reason);
  if (!reason.empty())
    LogLineNoThrow(*run.Engine().RegistryForChecks(), "Script " + m.ScriptFile + " of monitor " + std::to_string(run.Index()) + ": " + reason);
  return passed;
}

}  // namespace

const CheckKind& ScriptCheck() {
  static const CheckKind kind{
      .typeWord = "SCRIPT",
      .className = "TScriptMon",
      .consoleText = "Checking script at ",
      .counting = PassCounting::PerPass,
      .guard = [](const TMonitoring& monitor) { return !static_cast<const TScriptMon&>(monitor).ScriptFile.empty(); },
      .failedStatus = {407, {}},
      .passedStatus = {0, "OK"},
      .statusIntoField = false,
      .databaseCheckType = "8",
      .noticeTray = NoticeTray::BeforeActions,
      .failureSteps = {Step::CountFailure, Step::FailedStatus, Step::LogLine, Step::CountAlerts, Step::FailedRow,
                       Step::Notify},
      .successSteps = {Step::PassedStatus, Step::ResetFailures, Step::PassedRow, Step::NotifyBackOk},
      .test = TestScript,
      .details =
          [](const TMonitoring& monitor) {
            const auto& m = static_cast<const TScriptMon&>(monitor);
            return CheckDetails{"127.0.0.1", m.ScriptFile,
                                GetResString(435) + " " + m.ScriptFile + " " + GetResString(436), m.Computername};
          },
      .run = {},
      .waits = true,
  };
  return kind;
}

}  // namespace korvane
