#pragma once
// A machine inventory for tests: the lists it holds, whatever the machine has.

#include <string>
#include <vector>

#include "korvane/platform/machine_inventory.h"

namespace korvane::test {

class FixedInventory final : public MachineInventory {
 public:
  std::vector<std::string> serialPorts;
  std::vector<std::string> odbcDataSources;

  std::vector<std::string> SerialPorts() const override { return serialPorts; }
  std::vector<std::string> OdbcDataSources() const override { return odbcDataSources; }
};

}  // namespace korvane::test
