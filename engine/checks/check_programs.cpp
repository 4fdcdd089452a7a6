// The outside programs of the script and ISDN checks.

#include "korvane/engine/check_programs.h"

#include <cerrno>
#include <exception>
#include <memory>
#include <utility>

#include "korvane/common/paths.h"
#include "korvane/engine/turn_gate.h"
#include "korvane/platform/ini_file.h"
#include "korvane/platform/loop_task.h"
#include "korvane/platform/process_slot.h"

namespace korvane {

namespace {

// The limit used when a time-limit setting is missing or below one second.
constexpr int kDefaultLimitSeconds = 60;

// An optional file name for the script host; while the slot is empty, ScriptHostProgram falls back
// to the name under the program folder.
ProcessSlot<const std::string>& ScriptHostSlot() {
  static ProcessSlot<const std::string> slot;
  return slot;
}

ProcessSlot<const std::string>& IsdnProbeSlot() {
  static ProcessSlot<const std::string> slot;
  return slot;
}

// An empty name stores null, which clears the slot so the default applies again. The previous name
// is returned, or an empty string when none was set.
std::string Exchange(ProcessSlot<const std::string>& slot, std::string fileName) {
  auto previous =
      slot.Exchange(fileName.empty() ? nullptr : std::make_shared<const std::string>(std::move(fileName)));
  return previous ? *previous : std::string();
}

// A set name always wins over the default. Otherwise the default name is appended to
// GetProgramDir() as given.
std::string SetOrDefault(const ProcessSlot<const std::string>& slot, const char* defaultName) {
  if (const auto set = slot.Get()) return *set;
  return GetProgramDir() + defaultName;
}

// A zero or negative value falls back to the default too. For example, ScriptTimeLimit=0 or -5
// gives 60 seconds, and 30 gives 30 seconds.
std::chrono::seconds Limit(const IniFile& settings, const char* key) {
  const int seconds = settings.ReadInteger("General", key, kDefaultLimitSeconds);
  return std::chrono::seconds(seconds >= 1 ? seconds : kDefaultLimitSeconds);
}

}  // namespace

std::string ScriptHostProgram() { return SetOrDefault(ScriptHostSlot(), "KorvaneScriptHost"); }
std::string SetScriptHostProgram(std::string fileName) { return Exchange(ScriptHostSlot(), std::move(fileName)); }
std::string IsdnProbeProgram() { return SetOrDefault(IsdnProbeSlot(), "KorvaneIsdnProbe/KorvaneIsdnProbe"); }
std::string SetIsdnProbeProgram(std::string fileName) { return Exchange(IsdnProbeSlot(), std::move(fileName)); }

// The settings file is opened and read afresh on every call. Nothing here caches it.
CheckProgramLimits ReadCheckProgramLimits(RegistryStore& registry) {
  const IniFile settings(GetIniFileName(registry));
  return {Limit(settings, "ScriptTimeLimit"), Limit(settings, "IsdnProbeTimeLimit")};
}

void PassProgramLimits::Set(const CheckProgramLimits& limits) {
  script_ = limits.script.count();
  isdnProbe_ = limits.isdnProbe.count();
}

// While either stored count is still zero or negative (before a Set with positive limits), each
// call reads the limits from the settings file instead.
CheckProgramLimits PassProgramLimits::Get(RegistryStore& registry) const {
  const std::int64_t script = script_.load();
  const std::int64_t isdnProbe = isdnProbe_.load();
  if (script <= 0 || isdnProbe <= 0) return ReadCheckProgramLimits(registry);
  return {std::chrono::seconds(script), std::chrono::seconds(isdnProbe)};
}

ProcessOptions CheckProgramOptions(std::chrono::seconds limit, ProgramGroup& programs) {
  ProcessOptions options;
  // The whole-second limit becomes the process timeout. For example, 60 s becomes 60000 ms.
  options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
  options.killGrace = std::chrono::milliseconds(1000);
  options.captureOutput = true;
  options.group = &programs;
  return options;
}

// Programs wait their turn at the gate and start only once admitted. A refused entry reports a
// stopped result with ECANCELED, and no program runs.
void StartCheckProgram(EventLoop& loop, TurnGate& gate, std::vector<std::string> argv, ProcessOptions options,
                       std::function<void(ProcessResult)> done) {
  gate.Enter([&loop, &gate, argv = std::move(argv), options = std::move(options),
              done = std::move(done)](bool admitted) mutable {
    if (!admitted) {
      ProcessResult refused;
      refused.stopped = true;
      refused.error = ECANCELED;
      done(std::move(refused));
      return;
    }
    // One of the two ends is called, once. The result is handed on before
    // the turn goes back: the next program's start (a fork on this thread)
    // does not delay it.
    auto ended = std::make_shared<std::function<void(ProcessResult)>>(std::move(done));
    // The two end handlers share one `done` through this pointer, because each handler needs to
    // reach it.
    StartTask<ProcessResult>(
        RunProcessOnLoop(loop, std::move(argv), std::move(options)),
        [&gate, ended](ProcessResult result) {
          (*ended)(std::move(result));
          gate.Leave();
        },
        [&gate, ended](std::exception_ptr) {
          // Only a start that could not be prepared (no memory) gets here.
          ProcessResult failed;
          failed.error = ENOMEM;
          (*ended)(std::move(failed));
          gate.Leave();
        });
  });
}

}  // namespace korvane
