// Linked into every test program: before any test runs, the machine's
// shutdown and privileges go to the recording double, so no test can
// restart, power off or log off the machine it runs on.

#include <memory>

#include "korvane/platform/machine_control.h"

namespace {

const bool kInstalled = [] {
  korvane::SetMachineControl(std::make_shared<korvane::RecordingMachineControl>());
  return true;
}();

}  // namespace
