// The drive check: fails when the free space of a drive is below the
// monitor's threshold ("Megabytes", "Kilobytes" in any letter case, else
// bytes). The drive is the administrative share of its computer, which the
// drive table maps to a mount point; a Drive value beginning with "/" names
// a local mount point directly.
//
// A drive whose free space cannot be read (another computer, an unmapped
// letter, a missing folder) fails the check: an unknown amount is never a
// pass.

#include <cstdint>
#include <string>

#include "korvane/common/texts.h"
#include "korvane/config/monitors.h"
#include "korvane/engine/check_kinds.h"
#include "korvane/engine/check_probes.h"
#include "korvane/platform/codepage.h"

namespace korvane {

namespace {

std::int64_t Threshold(const TDriveMon& m) {
  const std::int64_t amount = m.FreeSpace;
  if (SameTextNoCase(m.SizeValue, "MEGABYTES")) return amount * 1024 * 1024;
  if (SameTextNoCase(m.SizeValue, "KILOBYTES")) return amount * 1024;
  return amount;
}

std::string DrivePath(const TDriveMon& m) {
  if (!m.Drive.empty() && m.Drive.front() == '/') return m.Computername.empty() ? m.Drive : std::string();
  if (m.Drive.empty()) return std::string();
  const std::string machine = m.Computername.empty() ? "127.0.0.1" : m.Computername;
  return "\\\\" + machine + "\\" + m.Drive.front() + "$";
}

bool TestDrive(CheckRun& run) {
  const auto& m = static_cast<const TDriveMon&>(run.Monitor());
  VerifyLogonQuietly(m.Computername, m.Username, m.Password);
  const std::string path = DrivePath(m);
  const auto free = path.empty() ? std::nullopt : FreeSpaceProbe()(path);
  if (!free) {
    LogLineNoThrow("The free space of drive " + m.Drive + " cannot be read.", m.Drive);
    return false;
  }
  return !(*free < Threshold(m));
}

CheckDetails DriveDetails(const TMonitoring& monitor) {
  const auto& m = static_cast<const TDriveMon&>(monitor);
  return CheckDetails{m.Computername, m.Drive,
                      GetResString(281) + " " + m.Drive + " " + GetResString(282) + " " + std::to_string(m.FreeSpace) +
                          " " + m.SizeValue + ".",
                      m.Drive};
}

}  // namespace

const CheckKind& DriveCheck() {
  static const CheckKind kind{
      .typeWord = "DRIVE",
      .className = "TDriveMon",
      .consoleText = "Checking drive at ",
      .counting = PassCounting::PerPass,
      .failedStatus = {286, {}},
      .passedStatus = {0, "OK"},
      .databaseCheckType = "2",
      .noticeTray = NoticeTray::AfterAlert,
      .logLineInNotice = true,
      .failureSteps = {Step::CountFailure, Step::CountAlerts, Step::TrayOn, Step::FailedStatus, Step::ConsoleFailed,
                       Step::FailedRow, Step::Notify},
      .successSteps = {Step::ResetFailures, Step::PassedStatus, Step::ConsolePassed, Step::PassedRow,
                       Step::NotifyBackOk},
      .test = TestDrive,
      .details = DriveDetails,
      .run = {},
  };
  return kind;
}

}  // namespace korvane
