#pragma once
// What the watchdog needs of the process table: the processes by name and,
// for one of them, its open descriptors and resident memory.
//
// A minimal reading of /proc of its own; the suite's process table can take
// its place behind this interface.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvane {

struct ProcessEntry {
  pid_t pid = 0;
  // The executable's base name, else argv[0]'s, else the kernel's short name.
  std::string name;
};

class ProcessProbe {
 public:
  virtual ~ProcessProbe() = default;
  // Every process, in ascending pid order; empty when none can be listed.
  virtual std::vector<ProcessEntry> List() = 0;
  // The process's number of open file descriptors; empty when unreadable.
  virtual std::optional<std::int64_t> OpenDescriptors(pid_t pid) = 0;
  // Its resident memory in KB (1024 bytes); empty when unreadable.
  virtual std::optional<std::int64_t> ResidentKB(pid_t pid) = 0;
};

// The probe on this machine's /proc.
class ProcProbe : public ProcessProbe {
 public:
  std::vector<ProcessEntry> List() override;
  std::optional<std::int64_t> OpenDescriptors(pid_t pid) override;
  std::optional<std::int64_t> ResidentKB(pid_t pid) override;

  // The name of one process by the naming rule above; empty when it is gone.
  static std::optional<std::string> NameOf(pid_t pid);
};

// The first process (lowest pid) whose name equals Name, matched in any
// letter case; empty when none runs.
std::optional<pid_t> FirstProcessNamed(ProcessProbe& probe, const std::string& name);

}  // namespace korvane
