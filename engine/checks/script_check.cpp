// The script check: the administrator's JavaScript file decides the check by
// what its CheckFunction() returns. The script runs in the script host, a
// process of its own with a time limit (check_programs.h), so a script can
// never block the engine. A missing file fails the check; so do a script
// error, a result that is no Boolean and a script stopped at its limit, each
// with a log line that says why. A script that the engine's stop ends (or
// does not let start) gives no result: the check ends with a log line and
// reports no failure.
//
// In an engine the script host is waited for on the engine's loop, holding
// no thread: the check's first steps and the start are local work, and the
// result comes back from the loop (StartCheckProgram). Without an engine's
// loop the check waits for it on its own thread.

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

// The reason of a check the engine's stop cut off: the script gave no
// result, so the check ends with this log line and reports no failure.
std::string StoppedText(const std::string& fileName) {
  return "the engine is stopping: the script " + fileName + " did not finish";
}

// The local steps before the script host starts: the script's file, and the
// limit the host runs under. False, with `reason`, when the file is missing.
bool PrepareScript(const std::string& fileName, EngineState& engine, std::chrono::seconds& limit,
                   std::string& reason) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(fileName, ec)) {
    reason = "the script file does not exist";
    return false;
  }
  limit = engine.programLimits.Get(*engine.RegistryForChecks()).script;
  return true;
}

// The verdict of the script host that ran (or could not run) the script:
// true when CheckFunction() returned a true value. Why a script did not
// pass, when it is more than a false result, goes into `reason`.
bool JudgeScript(const ProcessResult& result, std::chrono::seconds limit, std::string& reason) {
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

void LogReason(CheckRun& run, const std::string& fileName, const std::string& reason) {
  if (reason.empty()) return;
  LogLineNoThrow(*run.Engine().RegistryForChecks(),
                 "Script " + fileName + " of monitor " + std::to_string(run.Index()) + ": " + reason);
}

// The whole test on the calling thread (where no engine's loop waits).
bool TestScript(CheckRun& run) {
  const std::string& fileName = static_cast<const TScriptMon&>(run.Monitor()).ScriptFile;
  EngineState& engine = run.Engine();
  std::chrono::seconds limit{};
  std::string reason;
  bool passed = false;
  if (PrepareScript(fileName, engine, limit, reason)) {
    const ProcessResult result =
        RunProcess({ScriptHostProgram(), fileName}, CheckProgramOptions(limit, engine.programs));
    if (result.stopped) throw std::runtime_error(StoppedText(fileName));
    passed = JudgeScript(result, limit, reason);
  }
  LogReason(run, fileName, reason);
  return passed;
}

// The script host waits on the engine's loop, so a hung script holds no
// thread; without an engine's loop the test runs where it is.
void StartTestScript(CheckRun& run, std::function<void(StartedTestEnd end)> done) {
  EngineState& engine = run.Engine();
  if (!engine.loop) {
    done(TestScript(run));
    return;
  }
  const std::string fileName = static_cast<const TScriptMon&>(run.Monitor()).ScriptFile;
  std::chrono::seconds limit{};
  std::string reason;
  if (!PrepareScript(fileName, engine, limit, reason)) {
    LogReason(run, fileName, reason);
    done(false);
    return;
  }
  // `run` lives until `done` is called: the engine's `done` holds it.
  StartCheckProgram(*engine.loop, engine.checkPrograms, {ScriptHostProgram(), fileName},
                    CheckProgramOptions(limit, engine.programs),
                    [&run, fileName, limit, done = std::move(done)](ProcessResult result) {
                      if (result.stopped) {
                        done(StartedTestEnd::CutOff(StoppedText(fileName)));
                        return;
                      }
                      bool passed = false;
                      try {
                        std::string why;
                        passed = JudgeScript(result, limit, why);
                        // A script that fails for more than its result has
                        // its one line written here, on the loop (a line
                        // waits for the log's lock kLogLockTimeout at most).
                        LogReason(run, fileName, why);
                      } catch (const std::exception& e) {
                        done(StartedTestEnd::CutOff(e.what()));
                        return;
                      }
                      done(passed);
                    });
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
      // The script host waits on the loop, not on the check's thread: the
      // check itself is local work, as the host check's is.
      .waits = false,
      .startTest = StartTestScript,
  };
  return kind;
}

}  // namespace korvane
