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

#include <chrono>
#include <cstdint>
#include <string>

namespace korvane {

class TISDNMon;

// The script host's file: the one set for the process, else
// GetProgramDir() + "KorvaneScriptHost".
std::string ScriptHostProgram();
// Sets the script host's file (tests); "" returns to the default. Returns the
// previous setting.
std::string SetScriptHostProgram(std::string fileName);

// The ISDN probe's file: the one set for the process, else GetProgramDir() +
// "KorvaneIsdnProbe/KorvaneIsdnProbe".
std::string IsdnProbeProgram();
std::string SetIsdnProbeProgram(std::string fileName);

// The time limits, read from "Korvane.ini" at each call.
std::chrono::seconds ScriptTimeLimit();
std::chrono::seconds IsdnProbeTimeLimit();

// The mask the ISDN probe is given: bit k - 1 set when CheckController<k> is
// set (controllers 1 and 3 give 5, controller 10 alone gives 512).
std::int32_t IsdnControllerMask(const TISDNMon& monitor);

}  // namespace korvane
