#pragma once
// What the machine offers a setting to choose from: its serial ports and its
// ODBC data sources. The settings windows list them through
// CurrentMachineInventory(), so a test sets a fixed list (FixedInventory in
// the test-support library) instead of the machine's devices and drivers.

#include <string>
#include <vector>

#include "korvane/platform/scoped_override.h"

namespace korvane {

class MachineInventory {
 public:
  virtual ~MachineInventory() = default;
  // The "/dev/" path of every serial port.
  virtual std::vector<std::string> SerialPorts() const = 0;
  // The name of every system ODBC data source.
  virtual std::vector<std::string> OdbcDataSources() const = 0;
};

// The machine's own lists: the ttys under `sysfsTtyRoot` that have a device
// (ttyS, ttyUSB, ttyACM and the like), in name order with numbers counted
// (ttyS2 before ttyS10), and the system data sources of unixODBC. A missing
// folder or driver manager gives an empty list.
class LinuxMachineInventory final : public MachineInventory {
 public:
  explicit LinuxMachineInventory(std::string sysfsTtyRoot = "/sys/class/tty");
  std::vector<std::string> SerialPorts() const override;
  std::vector<std::string> OdbcDataSources() const override;

 private:
  std::string sysfsTtyRoot_;
};

// The inventory the process uses: the machine's unless a test set another
// one with SetMachineInventory. Thread-safe.
const MachineInventory& CurrentMachineInventory();
// Makes `inventory` the process's inventory (a process slot, process_slot.h,
// that borrows it); nullptr restores the machine's. Tests set it, to list
// fixed ports and data sources. The caller owns it, and it must outlive its
// use. Returns the inventory set before (nullptr: the machine's).
const MachineInventory* SetMachineInventory(const MachineInventory* inventory);

// Sets an inventory for the lifetime of the object, then restores the
// previous one.
using ScopedMachineInventory = ScopedOverride<SetMachineInventory>;

}  // namespace korvane
