#pragma once
// The processes of the local machine: one listing, one naming rule, and the
// one way the suite ends a process.
//
// A process's name is the base name of its executable when /proc shows it,
// else the base name of its argv[0], else its `comm`. The process check, the
// terminate action, the process picker and the SMS gateway's test for a
// running sender all use this rule. Zombies have ended and are not listed;
// pid 0 never is.
//
// ProcessTable() hands out the table in use: the /proc table unless a test
// set another with SetProcessTable. FakeProcessTable is the test double: it
// lists scripted processes and records every kill instead of sending it.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/platform/scoped_override.h"

namespace korvane {

struct ProcessEntry {
  pid_t pid = 0;
  std::string name;  // by the naming rule; never empty
  char state = '?';  // as /proc/<pid>/stat shows it: R, S, D, T, I, ...
  // Clock ticks after boot at which the process started; with the pid it
  // names one process, so a reused pid is never taken for it.
  std::uint64_t startTime = 0;
  int openFiles = -1;            // open descriptors; -1 when they cannot be read
  std::int64_t residentKb = -1;  // resident memory in KB; -1 when unknown
};

struct ProcessListing {
  bool ok = false;  // the list could be read
  std::vector<ProcessEntry> processes;  // ascending pid
  std::string error;  // why not, when not ok
};

// The answer to a kill.
enum class KillResult {
  Killed,    // the signal was sent
  NotFound,  // the process is gone (or its pid now names another process)
  Denied,    // not allowed to signal it
  Failed,    // any other error; see the errno
};

struct KillOutcome {
  KillResult result = KillResult::Failed;
  int error = 0;  // errno for Denied and Failed
};

class ProcessTableBase {
 public:
  virtual ~ProcessTableBase() = default;
  // Every running process of the local machine.
  virtual ProcessListing List() = 0;
  // The same processes without their open-file count and memory (both stay
  // -1): what a count by name needs, at a fraction of the cost.
  virtual ProcessListing ListNames() { return List(); }
  // Ends `process`, as found in a listing, with SIGKILL. Only that very
  // process is signalled: a pid below 1, or a pid that now names another
  // process, gives NotFound and signals nothing. Never raises.
  virtual KillOutcome Kill(const ProcessEntry& process) = 0;
};

// The table read from /proc (or another folder of the same layout, for
// tests).
class ProcProcessTable : public ProcessTableBase {
 public:
  explicit ProcProcessTable(std::string procRoot = "/proc");
  ProcessListing List() override;
  ProcessListing ListNames() override;
  KillOutcome Kill(const ProcessEntry& process) override;
  // The entry of one pid; empty when it does not run (zombies included).
  // Without Details the open files and memory are not read.
  std::optional<ProcessEntry> Read(pid_t pid, bool details = true) const;

 private:
  ProcessListing ListWith(bool details);
  std::string root_;
};

// The test double: lists the processes given, records kills.
class FakeProcessTable : public ProcessTableBase {
 public:
  ProcessListing List() override;
  KillOutcome Kill(const ProcessEntry& process) override;

  void SetProcesses(std::vector<ProcessEntry> processes);
  // Makes List() fail with this reason.
  void SetUnreadable(std::string reason);
  // The answer every later kill gets (Killed removes the process).
  void SetKillOutcome(KillOutcome outcome);
  // Pids of every kill asked for, in order.
  std::vector<pid_t> Kills() const;

 private:
  mutable std::mutex mutex_;
  std::vector<ProcessEntry> processes_;
  std::optional<std::string> unreadable_;
  KillOutcome outcome_{KillResult::Killed, 0};
  std::vector<pid_t> kills_;
};

// The name of a process by the naming rule, from the target of its
// executable link (may be empty), its argv[0] (may be empty) and its comm.
std::string ProcessNameFrom(std::string_view exeTarget, std::string_view argv0, std::string_view comm);

// The table the process uses (thread-safe): /proc unless a test set another.
std::shared_ptr<ProcessTableBase> ProcessTable();
// Sets the table for the whole process (a process slot, process_slot.h);
// nullptr returns to /proc. Tests set it, to list and kill processes of
// their own making. Returns the previous one.
std::shared_ptr<ProcessTableBase> SetProcessTable(std::shared_ptr<ProcessTableBase> table);

using ScopedProcessTable = ScopedOverride<SetProcessTable>;

}  // namespace korvane
