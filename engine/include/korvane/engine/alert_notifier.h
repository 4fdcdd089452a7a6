#pragma once
// The engine's Notifier: the action runner (TActions) and the alerter
// (TAlerter) behind the check frame's seam.
//
// The alert channels (mail, network messages, sounds) and the process
// library's terminate call are handed in, so the engine program uses the
// real ones and tests use doubles.

#include <memory>

#include "korvane/engine/actions.h"
#include "korvane/engine/alert_channels.h"
#include "korvane/engine/notifier.h"

namespace korvane {

class AlertNotifier final : public Notifier {
 public:
  AlertNotifier(std::shared_ptr<AlertChannels> channels, ProcessTerminator terminate);

  // TActions::Run.
  std::vector<std::string> RunActions(const Notice& notice) override;
  // kActionPause.
  std::chrono::milliseconds PauseBeforeActions() const override;
  void SendFailureAlert(const Notice& notice, const std::vector<std::string>& actionResults) override;
  void SendBackOkAlert(const Notice& notice) override;
  // TActions::RunAsync, TAlerter::SendAsync and SendToRecipientsAsync: what
  // they wait for waits on notice.loop; they end on notice.lanes.
  Task<std::vector<std::string>> RunActionsAsync(const Notice& notice) override;
  Task<void> SendFailureAlertAsync(const Notice& notice, std::vector<std::string> actionResults) override;
  Task<void> SendBackOkAlertAsync(const Notice& notice) override;

 private:
  std::shared_ptr<AlertChannels> channels_;
  ProcessTerminator terminate_;
};

// The notifier of the engine program: the process library's terminate call
// and `channels` (SystemAlertChannels when nullptr).
std::shared_ptr<Notifier> MakeEngineNotifier(std::shared_ptr<AlertChannels> channels = nullptr);

}  // namespace korvane
