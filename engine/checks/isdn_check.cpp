// The ISDN check: runs the outside probe for the chosen controllers and
// passes when the probe reports exactly the mask it was given.
//
// The probe is started as "KorvaneIsdnProbe /auto <mask>". A Linux exit
// status holds only 8 bits and masks reach 1023, so the probe's first line of
// output (a decimal number) is its result; only a probe that writes nothing
// is judged by its exit code. A probe that cannot be started counts as the
// result 0, so it passes only a monitor with no controller chosen. A probe
// that does not end within its time limit is ended and fails the check. In
// an engine the probe is waited for on the engine's loop, holding no thread
// (StartCheckProgram).

#include <charconv>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "korvane/config/monitors.h"
#include "korvane/engine/check_kinds.h"
#include "korvane/engine/engine_state.h"
#include "korvane/engine/check_programs.h"
#include "korvane/platform/process.h"

namespace korvane {

namespace {

std::string Trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1));
}

// The probe's answer, or the reason there is none.
struct ProbeAnswer {
  bool ok = false;
  long value = 0;
  std::string reason;
};

// The reason of a check the engine's stop cut off: no answer, and no
// failure to report either; the check ends with this log line.
std::string StoppedText(const std::string& program) {
  return "the engine is stopping: the ISDN probe " + program + " did not finish";
}

std::vector<std::string> ProbeArguments(const std::string& program, std::int32_t mask) {
  return {program, "/auto", std::to_string(mask)};
}

// The answer of the probe that ran (or could not run).
ProbeAnswer JudgeProbe(const ProcessResult& result, std::chrono::seconds limit) {
  if (!result.started) return {true, 0, {}};
  if (result.timedOut)
    return {false, 0, "the probe did not end within " + std::to_string(limit.count()) + " s and was ended"};
  const std::string line = Trim(std::string_view(result.output).substr(0, result.output.find('\n')));
  if (!line.empty()) {
    long value = 0;
    const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
    if (ec == std::errc() && end == line.data() + line.size()) return {true, value, {}};
    return {false, 0, "the probe's result \"" + line.substr(0, 80) + "\" is no number"};
  }
  if (result.exited) return {true, result.exitCode, {}};
  return {false, 0, "the probe ended with signal " + std::to_string(result.signal)};
}

// The check's verdict from the probe's answer, with its one log line when
// there is a reason.
bool Verdict(CheckRun& run, const ProbeAnswer& answer, std::int32_t mask) {
  if (!answer.reason.empty())
    LogLineNoThrow(*run.Engine().RegistryForChecks(),
                   "ISDN probe of monitor " + std::to_string(run.Index()) + ": " + answer.reason);
  return answer.ok && answer.value == mask;
}

std::int32_t MaskOf(CheckRun& run) { return IsdnControllerMask(static_cast<const TISDNMon&>(run.Monitor())); }

// The whole test on the calling thread (where no engine's loop waits).
bool TestIsdn(CheckRun& run) {
  EngineState& engine = run.Engine();
  const std::int32_t mask = MaskOf(run);
  const std::string program = IsdnProbeProgram();
  const std::chrono::seconds limit = engine.programLimits.Get(*engine.RegistryForChecks()).isdnProbe;
  const ProcessResult result = RunProcess(ProbeArguments(program, mask), CheckProgramOptions(limit, engine.programs));
  if (result.stopped) throw std::runtime_error(StoppedText(program));
  return Verdict(run, JudgeProbe(result, limit), mask);
}

// The probe waits on the engine's loop, holding no thread; without an
// engine's loop the test runs where it is.
void StartTestIsdn(CheckRun& run, std::function<void(StartedTestEnd end)> done) {
  EngineState& engine = run.Engine();
  if (!engine.loop) {
    done(TestIsdn(run));
    return;
  }
  const std::int32_t mask = MaskOf(run);
  const std::string program = IsdnProbeProgram();
  const std::chrono::seconds limit = engine.programLimits.Get(*engine.RegistryForChecks()).isdnProbe;
  // `run` lives until `done` is called: the engine's `done` holds it.
  StartCheckProgram(*engine.loop, engine.checkPrograms, ProbeArguments(program, mask),
                    CheckProgramOptions(limit, engine.programs),
                    [&run, program, limit, mask, done = std::move(done)](ProcessResult result) {
                      if (result.stopped) {
                        done(StartedTestEnd::CutOff(StoppedText(program)));
                        return;
                      }
                      bool passed = false;
                      try {
                        // A reason's one line is written here, on the loop.
                        passed = Verdict(run, JudgeProbe(result, limit), mask);
                      } catch (const std::exception& e) {
                        done(StartedTestEnd::CutOff(e.what()));
                        return;
                      }
                      done(passed);
                    });
}

}  // namespace

std::int32_t IsdnControllerMask(const TISDNMon& m) {
  const bool controllers[] = {m.CheckController1, m.CheckController2, m.CheckController3, m.CheckController4,
                              m.CheckController5, m.CheckController6, m.CheckController7, m.CheckController8,
                              m.CheckController9, m.CheckController10};
  std::int32_t mask = 0;
  for (int k = 0; k < 10; ++k)
    if (controllers[k]) mask |= 1 << k;
  return mask;
}

const CheckKind& IsdnCheck() {
  static const CheckKind kind{
      .typeWord = "ISDN",
      .className = "TISDNMon",
      .consoleText = "Checking ISDN controller at ",
      .counting = PassCounting::PerPass,
      .failedStatus = {0, "Error"},
      .passedStatus = {0, "OK"},
      .statusIntoField = true,
      .databaseCheckType = {},
      .noticeTray = NoticeTray::BeforeActions,
      .failureSteps = {Step::CountFailure, Step::FailedStatus, Step::CountAlerts, Step::LogLine, Step::Notify},
      .successSteps = {Step::PassedStatus, Step::ResetFailures, Step::NotifyBackOk},
      .test = TestIsdn,
      .details = [](const TMonitoring&) { return CheckDetails{{}, {}, "ISDN Controller error", {}}; },
      .run = {},
      // The probe waits on the loop, not on the check's thread: the check
      // itself is local work.
      .waits = false,
      .startTest = StartTestIsdn,
  };
  return kind;
}

}  // namespace korvane
