// The web-site check: fetches the monitor's page and fails unless it answers
// with status 200 within the monitor's time-out. The status is written once,
// after the fetch ("OK" or "Offline"), so a reader never sees "Offline" for a
// page that is up. Every error of the fetch counts as "not reachable"; a
// fetch cut off by the engine's stop counts as nothing.

#include <string>

#include "korvane/common/texts.h"
#include "korvane/config/monitors.h"
#include "korvane/engine/check_kinds.h"
#include "korvane/engine/engine_state.h"
#include "korvane/engine/check_probes.h"

namespace korvane {

namespace {

WebPageRequest RequestOf(CheckRun& run) {
  const auto& m = static_cast<const TWebSiteMon&>(run.Monitor());
  return WebPageRequest{m.URL, m.ProxyHost, m.ProxyPort, m.ProxyUsername, m.ProxyPassword, m.TimeOut};
}

// The fetches of a pass share the engine's fetcher: one thread and one set
// of connections; the check's thread does not wait for its page, nor the
// fetcher for a name (looked up on the engine's loop). A fetch the engine's
// stop ended is no verdict on the page: the check reports nothing.
void StartWebSiteTest(CheckRun& run, std::function<void(StartedTestEnd end)> done) {
  StartWebPageTest(run.Engine().webFetcher, run.Engine().loop, RequestOf(run),
                   [done = std::move(done), url = static_cast<const TWebSiteMon&>(run.Monitor()).URL](
                       WebFetchVerdict verdict) {
                     if (verdict == WebFetchVerdict::Stopped)
                       done(StartedTestEnd::CutOff("the engine is stopping: the page " + url + " was not fetched"));
                     else
                       done(verdict == WebFetchVerdict::Passed);
                   });
}

bool TestWebSite(CheckRun& run) {
  const auto& m = static_cast<const TWebSiteMon&>(run.Monitor());
  const WebPageRequest request = RequestOf(run);
  try {
    return WebPageTest()(request);
  } catch (const std::exception& e) {
    LogLineNoThrow("The web page could not be fetched: " + std::string(e.what()), m.URL);
  } catch (...) {
    LogLineNoThrow("The web page could not be fetched.", m.URL);
  }
  return false;
}

}  // namespace

const CheckKind& WebSiteCheck() {
  static const CheckKind kind{
      .typeWord = "WEBSITE",
      .className = "TWebSiteMon",
      .consoleText = "Checking website at ",
      .counting = PassCounting::PerTest,
      .failedStatus = {0, "Offline"},
      .passedStatus = {0, "OK"},
      .databaseCheckType = "7",
      .noticeTray = NoticeTray::BeforeActions,
      .logLineInNotice = true,
      .failureSteps = {Step::FailedStatus, Step::CountFailure, Step::CountAlerts, Step::FailedRow, Step::Notify},
      .successSteps = {Step::PassedStatus, Step::PassedRow, Step::ResetFailures, Step::NotifyBackOk},
      .test = TestWebSite,
      .details =
          [](const TMonitoring& monitor) {
            const auto& m = static_cast<const TWebSiteMon&>(monitor);
            return CheckDetails{"127.0.0.1", m.URL, GetResString(394) + " " + m.URL + GetResString(231) + ".", m.URL};
          },
      .run = {},
      .waits = false,
      .startTest = StartWebSiteTest,
  };
  return kind;
}

}  // namespace korvane
