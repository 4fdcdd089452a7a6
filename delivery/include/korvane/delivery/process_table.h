#pragma once
// Which programs run on this machine, by the suite's naming rule: a
// process's name is the base name of its executable file, else the base name
// of its argv[0], else its kernel name (comm). Zombies have ended and do not
// count. The SMS gateway asks this before it starts a sender.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace korvane {

// The name of process Pid by the naming rule; empty when the process does
// not exist or is a zombie. Never raises.
std::optional<std::string> ProcessNameOf(pid_t pid);

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  // True when a running process of this machine bears FileName (a name
  // without folder), compared without regard to letter case.
  virtual bool IsProgramRunning(std::string_view fileName) = 0;
};

// The process table of /proc.
class ProcProcessTable final : public ProcessTable {
 public:
  bool IsProgramRunning(std::string_view fileName) override;
};

}  // namespace korvane
