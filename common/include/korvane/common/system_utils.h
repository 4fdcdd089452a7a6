#pragma once
// Starting programs and scripts, telling whether a process runs, listing a
// machine's processes, reading a disk's free space, waiting, and
// restarting, powering off or logging off the machine. None of these
// routines keeps state between calls; the engine calls them from several
// threads at once.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/platform/registry.h"

namespace korvane {

class EventLoop;
class ProgramGroup;
template <typename T>
class Task;  // loop_task.h: include it to await RunProgramOnLoop

// Flags of ShutdownWindows, as the system's exit call numbers them.
inline constexpr std::uint32_t kExitLogOff = 0x00;
inline constexpr std::uint32_t kExitShutdown = 0x01;
inline constexpr std::uint32_t kExitReboot = 0x02;
inline constexpr std::uint32_t kExitForce = 0x04;
inline constexpr std::uint32_t kExitPowerOff = 0x08;
inline constexpr std::uint32_t kExitForceIfHung = 0x10;

// The show command of a normal window; programs on Linux start without one.
inline constexpr std::int32_t kShowNormal = 1;

// The longest RunProgram waits for a program it waits for; a program that
// runs longer is ended (SIGTERM, then SIGKILL).
inline constexpr std::chrono::milliseconds kRunProgramWaitLimit{std::chrono::minutes(30)};

// Free bytes of the volume that holds `path`, whatever the caller's quota:
// a local path beginning with "/", a drive path "C:\..." or the
// administrative share "\\machine\C$" of the local computer, whose letter
// the drive table maps to a mount point. Empty when the path cannot be read:
// another computer, an unmapped letter, a missing folder.
std::optional<std::int64_t> GetDiskFreeBytes(std::string_view path);

// True when a process runs whose name equals the file-name part of
// `program` (its folder dropped), without regard to case. False when the
// process list cannot be read.
bool IsProcessRunning(std::string_view program);

struct ProcessListItem {
  std::string name;  // the process's name without its extension
  std::uint32_t pid = 0;
};

// Appends the processes of `machine` ("" or a name of the local computer)
// to `list`, in pid order, never pid 0; `list` is not cleared first. False,
// with `list` unchanged, when the list cannot be read: another computer,
// an unreadable /proc.
bool GetProcessList(std::string_view machine, std::vector<ProcessListItem>& list);

// Starts `programFile` with `parameters` (split into arguments by blanks;
// double quotes group, \" is a quote; never a shell):
//  - a file that does not exist gives False;
//  - a program (no extension, or ".exe") is skipped, with True, when
//    `skipIfRunning` is set and IsProcessRunning finds it; else started in
//    the caller's folder;
//  - a script (".sh") runs in its own folder with the parameters, by its
//    interpreter line when it has one and is executable, else by /bin/sh;
//  - any other extension gives False.
// With `wait`, returns when the program has ended (at most `waitLimit`);
// the result is whether it started, whatever its exit code. Under `group`
// (nullptr: none) nothing starts once the group is stopping (False).
// `showCommand` is kept for callers; programs here have no window.
bool RunProgram(std::string_view programFile, std::string_view parameters, bool skipIfRunning, bool wait,
                std::int32_t showCommand, std::chrono::milliseconds waitLimit = kRunProgramWaitLimit,
                ProgramGroup* group = nullptr);
// RunProgram with its wait on `loop` (RunProcessOnLoop) instead of on the
// calling thread: the same checks and result. The checks and the start run
// on the thread that starts the task; a program waited for is then waited
// for on the loop, which the task goes on on once the program has ended
// (ended at `waitLimit`, or by `group`'s End; the loop's EndWaits does not
// end it). A program not waited for is started detached, as RunProgram
// does, and the task ends on the starting thread. The loop and the group
// must outlive the task. Never raises.
Task<bool> RunProgramOnLoop(EventLoop& loop, std::string programFile, std::string parameters, bool skipIfRunning,
                            bool wait, std::int32_t showCommand, std::chrono::milliseconds waitLimit,
                            ProgramGroup* group);

// `parameters` as RunProgram splits them.
std::vector<std::string> SplitParameters(std::string_view parameters);
// `argument` written so that SplitParameters gives it back as one argument.
std::string QuoteParameter(std::string_view argument);

// The script interpreter of script actions: the registry value ScriptHost of
// the product key, else "/bin/sh".
std::string GetWScriptPath();
// The same from `registry` rather than the process's store.
std::string GetWScriptPath(RegistryStore& registry);

// Blocks the calling thread for `milliseconds` (on the suite's clock).
void Delay(std::uint16_t milliseconds);

// Enables or disables a privilege of the process; False when its name is
// unknown or the process does not hold it.
bool EnablePrivilege(std::string_view name, bool enable);

// Restarts (kExitReboot), powers off (kExitShutdown, kExitPowerOff) or logs
// off (anything else) the local machine, never forced whatever the flags
// say. Enables "SeShutdownPrivilege" first; without it nothing is asked.
// True when the request was accepted.
bool ShutdownWindows(std::uint32_t flags);

}  // namespace korvane
