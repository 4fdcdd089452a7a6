// The ODBC check: fails when the data source does not accept a connection
// with the monitor's user and password.

#include "korvane/common/texts.h"
#include "korvane/config/monitors.h"
#include "korvane/engine/check_kinds.h"
#include "korvane/engine/odbc_probe.h"

namespace korvane {

const CheckKind& OdbcCheck() {
  static const CheckKind kind{
      .typeWord = "SQL",
      .className = "TSQLServerMon",
      .consoleText = "Checking ODBC data source at ",
      .counting = PassCounting::PerTest,
      .failedStatus = {0, "Offline"},
      .passedStatus = {0, "OK"},
      .databaseCheckType = "5",
      .noticeTray = NoticeTray::AfterAlert,
      .logLineInNotice = true,
      .failureSteps = {Step::CountFailure, Step::FailedStatus, Step::CountAlerts, Step::FailedRow, Step::Notify},
      .successSteps = {Step::PassedStatus, Step::ResetFailures, Step::PassedRow, Step::NotifyBackOk},
      .test =
          [](CheckRun& run) {
            const auto& m = static_cast<const TSQLServerMon&>(run.Monitor());
            return OdbcConnectionTest()(m.UserDSN, m.Username, m.Password);
          },
      .details =
          [](const TMonitoring& monitor) {
            const auto& m = static_cast<const TSQLServerMon&>(monitor);
            return CheckDetails{"127.0.0.1", m.UserDSN, GetResString(285) + " " + m.UserDSN, m.UserDSN};
          },
      .run = {},
      .waits = true,
      .startTest = nullptr,
      .prepare = nullptr,
      // The driver's connect blocks: a data source that hangs (a database
      // held locked) holds a few threads, never the whole pool.
      .peer = [](const TMonitoring& monitor) { return static_cast<const TSQLServerMon&>(monitor).UserDSN; },
  };
  return kind;
}

}  // namespace korvane
