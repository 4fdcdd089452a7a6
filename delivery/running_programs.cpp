/*
 * MachinePrograms passes each question unchanged to IsProcessRunning and keeps no state of its
 * own.
 */
#include "korvane/delivery/running_programs.h"

#include "korvane/common/system_utils.h"

namespace korvane {

bool MachinePrograms::IsProgramRunning(std::string_view fileName) { return IsProcessRunning(fileName); }

}  // namespace korvane
