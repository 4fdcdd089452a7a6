// The service check: fails when the service named by its display name is
// stopped on its computer, or when its state cannot be read. Another computer
// cannot be reached from Linux, so its services read as unreadable and fail.
// A state the engine's stop kept from being read gives no result.

#include <stdexcept>

#include "korvane/common/service_control.h"
#include "korvane/common/texts.h"
#include "korvane/config/monitors.h"
#include "korvane/engine/check_kinds.h"
#include "korvane/engine/engine_state.h"
#include "korvane/platform/process.h"
#include "korvane/platform/service_backend.h"

namespace korvane {

namespace {

std::string HostOf(const TServiceMon& m) { return m.Computername.empty() ? "127.0.0.1" : m.Computername; }

bool TestService(CheckRun& run) {
  const auto& m = static_cast<const TServiceMon&>(run.Monitor());
  VerifyLogonQuietly(m.Computername, m.Username, m.Password);
  const std::string name = ServiceNameFromDisplayName(m.Computername, m.DisplayName);
  const int state = GetServiceStatus(m.Computername, name);
  // The stop refused or ended the service manager's program (systemctl)
  // that was to tell: the state was never read, which is no failure.
  if ((name.empty() || state == kServiceStateUnknown) && run.Engine().programs.Refusing())
    throw std::runtime_error("the engine is stopping: the state of the service " + m.DisplayName + " was not read");
  return state != kServiceStopped && state != kServiceStateUnknown;
}

}  // namespace

const CheckKind& ServiceCheck() {
  static const CheckKind kind{
      .typeWord = "SERVICE",
      .className = "TServiceMon",
      .consoleText = "Checking service at ",
      .counting = PassCounting::PerPass,
      .guard =
          [](const TMonitoring& monitor) {
            const auto& m = static_cast<const TServiceMon&>(monitor);
            return !m.DisplayName.empty() && m.DisplayName != "?";
          },
      .failedStatus = {161, {}},
      .passedStatus = {159, {}},
      .statusIntoField = true,
      .databaseCheckType = "1",
      .noticeTray = NoticeTray::BeforeActions,
      .failureSteps = {Step::CountFailure, Step::FailedStatus, Step::CountAlerts, Step::FailedRow, Step::LogLine,
                       Step::Notify},
      .successSteps = {Step::PassedRow, Step::PassedStatus, Step::ResetFailures, Step::NotifyBackOk},
      .test = TestService,
      .details =
          [](const TMonitoring& monitor) {
            const auto& m = static_cast<const TServiceMon&>(monitor);
            return CheckDetails{HostOf(m), m.DisplayName, GetResString(201) + m.DisplayName + GetResString(233),
                                HostOf(m)};
          },
      .run = {},
      .waits = true,
  };
  return kind;
}

}  // namespace korvane
