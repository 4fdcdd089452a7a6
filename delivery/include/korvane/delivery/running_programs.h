#pragma once
// Which programs run on this machine, as the SMS gateway asks before it
// starts a sender. The answer comes from the suite's one process table
// (platform/process_table.h) and its naming rule; tests put a double here.

#include <string_view>

namespace korvane {

class RunningPrograms {
 public:
  virtual ~RunningPrograms() = default;
  // True when a running process of this machine bears `fileName` (a name
  // without folder), compared without regard to letter case. False when the
  // process list cannot be read.
  virtual bool IsProgramRunning(std::string_view fileName) = 0;
};

// The programs of the process table in use.
class MachinePrograms final : public RunningPrograms {
 public:
  bool IsProgramRunning(std::string_view fileName) override;
};

}  // namespace korvane
