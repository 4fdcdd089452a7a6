#pragma once
// Starting programs: the one process runner of the suite. Programs are
// started with an argument vector, never through a shell.

#include <sys/types.h>

#include <chrono>
#include <mutex>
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
  // Not started, or ended, because the process's programs are being stopped
  // (EndWaitedPrograms); `error` is ECANCELED when it was not started.
  bool stopped = false;
  std::string output;     // standard output and error, when captured
};

// Starts argv[0] (searched in PATH when it holds no "/") with the arguments
// argv[1..]. A program to wait for is not started once EndWaitedPrograms was
// called (`stopped`, error ECANCELED); a detached one is. When a program
// waited for was asked to end (its time-out, the stop) and ends, whatever of
// its process group still runs is killed: nothing it started stays behind
// unless it left the group. Never raises.
ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// The stop of the process's programs. From the call on no RunProcess starts
// a program it would wait for. Every program a RunProcess waits for (those
// running now and one whose start was under way) is ended with its process
// group: SIGTERM at once, SIGKILL after `grace`; a program that left the
// group (a daemon) and a detached one are not touched. Returns once every
// waiting RunProcess has returned (as for a killed program, with `stopped`)
// or `grace` plus kProgramReapMargin has passed; the result is how many
// programs were still waited for then (0: all ended). Never raises.
int EndWaitedPrograms(std::chrono::milliseconds grace);
// The first half of EndWaitedPrograms alone: from the call on no RunProcess
// starts a program it would wait for (one waiting its turn to start is
// refused too). Programs running go on until EndWaitedPrograms. Never
// raises.
void RefuseWaitedPrograms();
inline constexpr std::chrono::milliseconds kProgramReapMargin{1000};

// Lets RunProcess start programs to wait for again after EndWaitedPrograms
// (a test that goes on in the same process). Never raises.
void AllowWaitedPrograms();

// Raises the process's soft limit of open files to its hard limit; returns
// the soft limit in force afterwards. Never raises.
std::size_t RaiseOpenFileLimit();

// True when a process with this pid exists (a zombie counts as ended).
bool ProcessAlive(pid_t pid);

struct ChildOptions {
  // Working folder of the program; empty: the caller's.
  std::string workingDir;
  // Extra environment entries, as ProcessOptions::environment.
  std::vector<std::string> environment;
  // The program leads a process group of its own (its group id is its pid),
  // so a signal to the group reaches every process it starts.
  bool ownProcessGroup = false;
  // Standard output and error stay the caller's; otherwise /dev/null.
  // Standard input is /dev/null either way.
  bool inheritOutput = false;
};

// A program started as a child that the caller keeps, waits for and signals
// (where RunProcess either waits at once or lets the program go). The
// program starts with default signal handling, an empty signal mask and no
// descriptors but the standard three. Its pid is signalled only until it is
// reaped, so a pid the system has handed on is never signalled. One thread
// may wait while another signals.
class ChildProcess {
 public:
  // Starts argv[0] (searched in PATH when it holds no "/") with argv[1..].
  // Never raises: see Started() and Error().
  explicit ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options = {});
  // Does not end the program; reaps it when it has ended.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  // errno when the program could not be started.
  int Error() const { return error_; }
  pid_t Pid() const { return pid_; }

  // Waits until the program has ended and reaps it: at most `limit` (zero
  // only looks; empty waits as long as it runs). True when it has ended (it
  // stays ended for later calls).
  bool WaitFor(std::optional<std::chrono::milliseconds> limit);
  // The wait status of the ended program (as waitpid gives it); empty while
  // it runs.
  std::optional<int> ExitStatus() const;
  // Sends `signal` to the program, or to its process group with `group`.
  // False when it has been reaped already or the signal could not be sent.
  bool Signal(int signal, bool group = false);

 private:
  bool ReapIfEnded();
  pid_t pid_ = -1;
  int error_ = 0;
  int pidFd_ = -1;  // becomes readable when the program ends
  mutable std::mutex mutex_;
  std::optional<int> status_;
};

}  // namespace korvane
