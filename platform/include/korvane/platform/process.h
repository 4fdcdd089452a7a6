#pragma once
// Starting programs: the one process runner of the suite. Programs are
// started with an argument vector, never through a shell.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace korvane {

struct ProcessOptions {
  // Working folder of the program; empty: the caller's.
  std::string workingDir;
  // Wait for the program to end. Without waiting, the program is started
  // detached: in a session of its own, leading a process group of its own
  // (its group id is its pid), with standard input and output on /dev/null,
  // and never left behind as a zombie.
  bool wait = true;
  // With wait: end the program (SIGTERM, then SIGKILL after killGrace) when
  // it runs longer than this.
  std::optional<std::chrono::milliseconds> timeout;
  std::chrono::milliseconds killGrace{2000};
  // With wait: collect what the program writes to standard output and
  // standard error. Otherwise both go to /dev/null.
  bool captureOutput = false;
  // Extra environment entries "NAME=value" (added to or replacing the
  // caller's environment).
  std::vector<std::string> environment;
};

struct ProcessResult {
  bool started = false;  // the program was found and started
  int error = 0;         // errno when it could not be started
  pid_t pid = -1;        // pid of the program
  bool exited = false;   // ended normally, with exitCode
  int exitCode = -1;
  int signal = 0;        // signal that ended it
  bool timedOut = false;  // ended because of the time-out
  std::string output;     // standard output and error, when captured
};

// Starts argv[0] (searched in PATH when it holds no "/") with the arguments
// argv[1..]. Never raises.
ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// True when a process with this pid exists (a zombie counts as ended).
bool ProcessAlive(pid_t pid);

}  // namespace korvane
