#pragma once
// The outside programs that the script and ISDN checks start, and how long
// each may run.
//
//  - The script host "KorvaneScriptHost" of the engine's program folder runs
//    one check script per call (engine/tools/script_host.cpp). The script
//    runs in that process of its own, never in the engine: a process can be
//    ended at its time limit whatever the script does, and its memory and
//    crashes stay its own (the packaged duktape has no execution time-out).
//  - The ISDN probe "KorvaneIsdnProbe/KorvaneIsdnProbe" of the program
//    folder, an outside program that the suite does not ship.
//
// Time limits are settings of "Korvane.ini", section [General], in seconds:
// ScriptTimeLimit and IsdnProbeTimeLimit, 60 each when missing or below 1.
// An engine that reads its settings once per pass reads them with its pass
// (EngineState::programLimits); otherwise each check reads them.
//
// In an engine the programs are waited for on its loop, not on a thread
// (StartCheckProgram), at most as many at once as its gate
// (EngineState::checkPrograms) lets run: a hung script holds its
// descriptors and its own monitor, nothing else.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "korvane/platform/process.h"

namespace korvane {

class EventLoop;
class RegistryStore;
class TISDNMon;
class TurnGate;

// The script host's file: the one set for the process, else
// GetProgramDir() + "KorvaneScriptHost".
std::string ScriptHostProgram();
// Sets the script host's file for the process (tests; a process slot,
// process_slot.h); "" returns to the default. Returns the previous setting.
std::string SetScriptHostProgram(std::string fileName);

// The ISDN probe's file: the one set for the process, else GetProgramDir() +
// "KorvaneIsdnProbe/KorvaneIsdnProbe".
std::string IsdnProbeProgram();
std::string SetIsdnProbeProgram(std::string fileName);

struct CheckProgramLimits {
  std::chrono::seconds script{60};
  std::chrono::seconds isdnProbe{60};
};
// Both limits, from the "Korvane.ini" that `registry` names. Raises what the
// registry raises.
CheckProgramLimits ReadCheckProgramLimits(RegistryStore& registry);

// The limits a pass read, for its checks; none yet read: each check reads
// them from the store it is given. Thread-safe.
class PassProgramLimits {
 public:
  void Set(const CheckProgramLimits& limits);
  CheckProgramLimits Get(RegistryStore& registry) const;

 private:
  // Seconds; 0 while no pass has read them.
  std::atomic<std::int64_t> script_{0};
  std::atomic<std::int64_t> isdnProbe_{0};
};

// How a check program runs: its output captured, ended (SIGTERM, SIGKILL a
// second later) at `limit`, under `programs`.
ProcessOptions CheckProgramOptions(std::chrono::seconds limit, ProgramGroup& programs);

// Runs a check program waited for on `loop` (RunProcessOnLoop with `argv`
// and `options`) once `gate` gives it its turn, and gives the turn back when
// it has ended. `done` gets its result once: on the loop's thread once it
// waited there, else on the thread that started it (the caller's, or the
// one whose program's end made room). A program the gate's Stop kept from
// starting gives a result with `stopped` (error ECANCELED), as one its group
// refused. The program is forked on the thread that gets the turn. `done`
// must not raise. The loop and the gate must outlive the program. Never
// raises.
void StartCheckProgram(EventLoop& loop, TurnGate& gate, std::vector<std::string> argv, ProcessOptions options,
                       std::function<void(ProcessResult)> done);

// The mask the ISDN probe is given: bit k - 1 set when CheckController<k> is
// set (controllers 1 and 3 give 5, controller 10 alone gives 512).
std::int32_t IsdnControllerMask(const TISDNMon& monitor);

}  // namespace korvane
