// The user-group check makes no test: it keeps its countdown and schedule
// and counts its tests in "Temp.ini", nothing else (no status, no failure
// counters, no notices).

#include "korvane/engine/check_kinds.h"
#include "korvane/engine/status_files.h"

namespace korvane {

const CheckKind& UserGroupCheck() {
  static const CheckKind kind{
      .typeWord = "USERGROUP",
      .className = "TUserGroupMon",
      .consoleText = "Checking User/Group at ",
      .counting = PassCounting::PerPass,
      .failedStatus = {},
      .passedStatus = {},
      .databaseCheckType = {},
      .failureSteps = {},
      .successSteps = {},
      .test = {},
      .details = [](const TMonitoring&) { return CheckDetails{}; },
      .run = [](CheckRun& run) -> Task<void> {
        run.Files().IncTempChecks();
        co_return;
      },
  };
  return kind;
}

}  // namespace korvane
