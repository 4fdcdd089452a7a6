// The process check: counts the running instances of a program and fails
// when there are fewer than the monitor's number ("less than") or at least
// that many ("at least"). A process counts when its name equals the
// monitor's file name, or that name without its extension, letter case
// included; a file name with a folder part matches nothing.
//
// A process list that cannot be read (another computer, an unreadable /proc)
// fails the check in both modes: an unknown count is never a pass.

#include <string>
#include <string_view>

#include "korvane/common/texts.h"
#include "korvane/config/monitors.h"
#include "korvane/engine/check_kinds.h"
#include "korvane/engine/engine_state.h"
#include "korvane/platform/process_table.h"
#include "korvane/platform/service_backend.h"

namespace korvane {

namespace {

// The file name without its extension (the text from the last dot of the
// file-name part on); the name itself when it has no dot.
std::string_view WithoutExtension(std::string_view fileName) {
  const auto dot = fileName.rfind('.');
  return dot == std::string_view::npos ? fileName : fileName.substr(0, dot);
}

bool TestProcess(CheckRun& run) {
  const auto& m = static_cast<const TProcessMon&>(run.Monitor());
  VerifyLogonQuietly(m.Host, m.Username, m.Password);
  const std::string& machine = m.Host;
  if (!IsLocalComputer(machine)) {
    LogLineNoThrow("The process list of " + machine + " cannot be read from this computer.", m.Filename);
    return false;
  }
  const ProcessListing listing = run.Engine().processNames.Get();
  if (!listing.ok) {
    LogLineNoThrow("The process list cannot be read: " + listing.error, m.Filename);
    return false;
  }
  const std::string_view wanted = m.Filename;
  const bool hasFolder = wanted.find_first_of("/\\") != std::string_view::npos;
  const std::string_view bare = WithoutExtension(wanted);
  long long count = 0;
  if (!hasFolder)
    for (const ProcessEntry& process : listing.processes)
      if (process.name == wanted || (!bare.empty() && process.name == bare)) ++count;
  return m.LessThan ? !(count < m.Instances) : !(count >= m.Instances);
}

CheckDetails ProcessDetails(const TMonitoring& monitor) {
  const auto& m = static_cast<const TProcessMon&>(monitor);
  std::string message = GetResString(381) + " \"" + m.Filename + "\"";
  if (!m.Host.empty()) message += " (" + m.Host + ")";
  message += GetResString(523) + " " + GetResString(m.LessThan ? 521 : 520) + " " + std::to_string(m.Instances) +
             " " + GetResString(524) + ".";
  return CheckDetails{m.Host, m.Filename, message, m.Filename};
}

}  // namespace

const CheckKind& ProcessCheck() {
  static const CheckKind kind{
      .typeWord = "PROCESS",
      .className = "TProcessMon",
      .consoleText = "Checking process at ",
      .counting = PassCounting::PerPass,
      .guard = [](const TMonitoring& monitor) { return !static_cast<const TProcessMon&>(monitor).Filename.empty(); },
      .guardAfterCounting = true,
      .failedStatus = {407, {}},
      .passedStatus = {0, "OK"},
      .statusIntoField = true,
      .databaseCheckType = "4",
      .noticeTray = NoticeTray::AfterAlert,
      .logLineInNotice = true,
      .failureSteps = {Step::CountFailure, Step::FailedStatus, Step::CountAlerts, Step::FailedRow, Step::Notify},
      .successSteps = {Step::ResetFailures, Step::PassedStatus, Step::PassedRow, Step::NotifyBackOk},
      .test = TestProcess,
      .details = ProcessDetails,
      .run = {},
  };
  return kind;
}

}  // namespace korvane
