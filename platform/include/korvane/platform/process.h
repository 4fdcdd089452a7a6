#pragma once
// Starting programs: the one process runner of the suite. Programs are
// started with an argument vector, never through a shell.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace korvane {

class EventLoop;
class ProgramGroup;
template <typename T>
class Task;  // loop_task.h: include it to await RunProcessOnLoop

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
  // The group the program starts under (see ProgramGroup); it must outlive
  // the call. nullptr: a start that no stop refuses or ends (the window's
  // programs, the tools).
  ProgramGroup* group = nullptr;
};

struct ProcessResult {
  bool started = false;  // the program was found and started
  int error = 0;         // errno when it could not be started
  pid_t pid = -1;        // pid of the program
  bool exited = false;   // ended normally, with exitCode
  int exitCode = -1;
  int signal = 0;        // signal that ended it
  bool timedOut = false;  // ended because of the time-out
  // Not started, or ended, because its group is stopping (ProgramGroup);
  // `error` is ECANCELED when it was not started.
  bool stopped = false;
  std::string output;     // standard output and error, when captured
};

// Starts argv[0] (searched in PATH when it holds no "/") with the arguments
// argv[1..]. Under a group that is stopping nothing starts, waited for or
// detached (`stopped`, error ECANCELED); the group is tested just before the
// program is forked. When a program waited for was asked to end (its
// time-out, its group's End) and ends, whatever of its process group still
// runs is killed: nothing it started stays behind unless it left the group.
// Never raises.
ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// RunProcess with its wait on `loop` instead of on a thread: the same
// result, output, time-out, ending and group rules. The program is forked on
// the thread that starts the task (the one that awaits it first); from then
// on its end, its output and its limits are events of `loop`: its pid
// descriptor and output pipe are watched, its time-out and kill grace are
// plain timers (EventLoop::After), so the loop's EndWaits does not end it;
// only its time-out or its group's End does. Without a pid descriptor (an
// old kernel), or when the loop refuses to watch one, the loop looks at the
// program every kProgramLookInterval. The exited program is reaped on the
// loop, so no zombie stays. The task goes on on the loop's thread once it
// waited there, and on the starting thread when it never waited (nothing
// started, the group refused it, or `options.wait` is false: the program
// is then started detached, as RunProcess does). The loop and the group must
// outlive the task. Never raises.
Task<ProcessResult> RunProcessOnLoop(EventLoop& loop, std::vector<std::string> argv, ProcessOptions options);

// How often a program waited for on a loop without a pid descriptor is
// looked at.
inline constexpr std::chrono::milliseconds kProgramLookInterval{25};

// The programs one owner starts (the engine: its checks' script hosts and
// probes, its corrective actions, the services it starts), and their stop.
// Each owner has its own: two groups share nothing, and a program started
// under no group is no group's. The group must outlive every RunProcess and
// RunProcessOnLoop under it.
class ProgramGroup {
 public:
  ProgramGroup() = default;
  ProgramGroup(const ProgramGroup&) = delete;
  ProgramGroup& operator=(const ProgramGroup&) = delete;

  // From the call on no RunProcess or RunProcessOnLoop under the group
  // starts a program, waited for or detached (one waiting its turn to fork
  // is refused too); once it has returned no fork for the group is under
  // way. Programs running go on until End. Never raises.
  void Refuse();
  // True from Refuse or End on (until Allow).
  bool Refusing() const { return refusing_.load(); }
  // Refuse, then ends every program a RunProcess or RunProcessOnLoop under
  // the group waits for (those running now and one whose start was under
  // way) with its process group: SIGTERM at once, SIGKILL after `grace`. A
  // program that left its process group (a daemon) and a detached one are
  // not touched. Returns once every such wait has ended (as for a killed
  // program, with `stopped`) or `grace` plus kProgramReapMargin has passed;
  // the result is how many programs were still waited for then (0: all
  // ended). A wait on a loop is told through its loop, so End must not run
  // on the thread of a loop that waits for one of the group's programs (it
  // would wait out its bound there). Never raises.
  int End(std::chrono::milliseconds grace);
  // Lets programs start under the group again after Refuse or End (a test
  // that goes on with the same group). Never raises.
  void Allow();

  // The record of one program RunProcess or RunProcessOnLoop waits for,
  // from its admission to its end (defined where they are).
  class Member;

 private:
  friend class Member;
  // The programs waited for right now (their pids, which are also their
  // process group ids), and the starts between admission and fork: End
  // knows of every program that got past the refusal.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<pid_t> pids_;
  int starting_ = 0;
  // The waits among them that do not look at the group themselves (those
  // on a loop): End tells each one.
  std::set<Member*> told_;
  std::atomic<bool> refusing_{false};
  // The waiting RunProcess calls end their programs, SIGKILL `graceMs_`
  // after SIGTERM (the grace is set before the flag); a wait on a loop is
  // told (told_).
  std::atomic<bool> ending_{false};
  std::atomic<long long> graceMs_{0};
};

// The group of the calling thread: a thread that works for the owner of a
// group (the engine's pools) runs under it for its whole life. The back ends
// that start programs for whoever calls them (the systemd back end's
// systemctl, the machine control's commands, the sound player) start them
// under it, so that once the owner is stopping they start nothing. nullptr:
// the thread works for no group.
ProgramGroup* ThreadProgramGroup();
// Sets the calling thread's group for the scope (nullptr: none), and puts
// back the one before at its end.
class ThreadProgramGroupScope {
 public:
  explicit ThreadProgramGroupScope(ProgramGroup* group);
  ~ThreadProgramGroupScope();
  ThreadProgramGroupScope(const ThreadProgramGroupScope&) = delete;
  ThreadProgramGroupScope& operator=(const ThreadProgramGroupScope&) = delete;

 private:
  ProgramGroup* previous_;
};

// The process's turn to fork, held: every start, of any group or none,
// waits until it is given back (tests line starts up behind it).
std::unique_lock<std::mutex> HoldForkTurn();

// The longest End waits beyond its grace for the killed programs to be
// reaped.
inline constexpr std::chrono::milliseconds kProgramReapMargin{1000};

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
  // As ProcessOptions::group: under a group that is stopping nothing starts
  // (Error() ECANCELED). The program is not the group's to end.
  ProgramGroup* group = nullptr;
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
