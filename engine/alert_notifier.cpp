// The engine's Notifier over the action runner and the alerter.

#include "korvane/engine/alert_notifier.h"

#include "korvane/config/monitoring.h"
#include "korvane/engine/alerter.h"

namespace korvane {

AlertNotifier::AlertNotifier(std::shared_ptr<AlertChannels> channels, ProcessTerminator terminate)
    : channels_(channels ? std::move(channels) : std::make_shared<SystemAlertChannels>()),
      terminate_(std::move(terminate)) {}

std::vector<std::string> AlertNotifier::RunActions(const Notice& notice) {
  TActions actions(notice.monitor, ActionSystem{channels_.get(), terminate_});
  actions.Index = notice.index;
  actions.ClassName = std::string(notice.className);
  actions.Run();
  return std::move(actions.Results);
}

void AlertNotifier::SendFailureAlert(const Notice& notice, const std::vector<std::string>& actionResults) {
  if (!notice.monitor) return;
  TAlerter alerter(*channels_);
  alerter.Index = notice.index;
  alerter.ClassName = std::string(notice.className);
  alerter.LoadRecipients();
  if (alerter.ClassName == "TEventLogMon")
    // The frame hands over no entry: the texts name none.
    alerter.BuildEventLogFailureTexts(*notice.monitor, EventLogEntry{});
  else
    alerter.BuildFailureTexts(*notice.monitor, notice.failureKind, notice.fileName, actionResults);
  alerter.Send(*notice.monitor);
}

void AlertNotifier::SendBackOkAlert(const Notice& notice) {
  if (!notice.monitor) return;
  TAlerter alerter(*channels_);
  alerter.Index = notice.index;
  alerter.ClassName = std::string(notice.className);
  alerter.LoadRecipients();
  alerter.BuildBackOkTexts(*notice.monitor);
  alerter.SendBackOk();
}

std::shared_ptr<Notifier> MakeEngineNotifier(std::shared_ptr<AlertChannels> channels) {
  return std::make_shared<AlertNotifier>(std::move(channels), LibraryProcessTerminator());
}

}  // namespace korvane
