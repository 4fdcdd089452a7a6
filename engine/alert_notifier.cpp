// The engine's Notifier over the action runner and the alerter.

#include "korvane/engine/alert_notifier.h"

#include "korvane/config/monitoring.h"
#include "korvane/engine/alerter.h"
#include "korvane/engine/actions.h"
#include "korvane/platform/event_log.h"

namespace korvane {

namespace {

// The type number of an entry, as the alert texts know it.
int EntryTypeNumber(EventRecordType type) {
  // The numbers index EventTypeWord's table in the alerter, 0 Success through 5 Audit failure; a
  // type not listed gives -1, for which that table yields an empty word.
  switch (type) {
    case EventRecordType::Success: return 0;
    case EventRecordType::Error: return 1;
    case EventRecordType::Warning: return 2;
    case EventRecordType::Information: return 3;
    case EventRecordType::AuditSuccess: return 4;
    case EventRecordType::AuditFailure: return 5;
  }
  return -1;
}

// The entry an event-log notice is about; an empty one when the notice
// names none.
EventLogEntry EntryOf(const EventRecord* record) {
  EventLogEntry entry;
  // A null record yields a default entry, so the event-log texts still build, with empty fields.
  if (!record) return entry;
  entry.sourceName = record->source;
  entry.userName = record->user;
  // timeWritten is read as whole seconds since the system clock's epoch; the category number
  // becomes its decimal text.
  entry.generated = std::chrono::system_clock::time_point(std::chrono::seconds(record->timeWritten));
  entry.eventId = record->eventId;
  entry.category = std::to_string(record->category);
  entry.type = EntryTypeNumber(record->type);
  entry.strings = record->message;
  return entry;
}

}  // namespace

// A null channels argument is replaced by the system channels, so channels_ is never null and
// later dereferences need no check.
AlertNotifier::AlertNotifier(std::shared_ptr<AlertChannels> channels, ProcessTerminator terminate)
    : channels_(channels ? std::move(channels) : std::make_shared<SystemAlertChannels>()),
      terminate_(std::move(terminate)) {}

std::chrono::milliseconds AlertNotifier::PauseBeforeActions() const { return kActionPause; }

namespace {

ActionSystem SystemOf(AlertChannels& channels, const ProcessTerminator& terminate, const Notice& notice) {
  // The actions get a raw pointer to the channels; the notifier's shared pointer keeps them alive
  // while the actions run.
  return ActionSystem{&channels,       terminate,   notice.stop,  notice.programs, notice.registry,
                      notice.loop,     notice.lanes, notice.waits};
}

TActions ActionsFor(AlertChannels& channels, const ProcessTerminator& terminate, const Notice& notice) {
  TActions actions(notice.monitor, SystemOf(channels, terminate, notice));
  actions.Index = notice.index;
  actions.ClassName = std::string(notice.className);
  actions.MonitorFile = notice.monitorFile;
  return actions;
}

}  // namespace

std::vector<std::string> AlertNotifier::RunActions(const Notice& notice) {
  TActions actions = ActionsFor(*channels_, terminate_, notice);
  actions.Run();
  // The actions object ends here, so its results are moved out rather than copied.
  return std::move(actions.Results);
}

Task<std::vector<std::string>> AlertNotifier::RunActionsAsync(const Notice& notice) {
  TActions actions = ActionsFor(*channels_, terminate_, notice);
  // The notice is held by reference across the suspension, so the caller must keep it alive until
  // the task ends.
  co_await actions.RunAsync();
  co_return std::move(actions.Results);
}

namespace {

// The alerter of one notice, its recipients loaded.
TAlerter AlerterFor(AlertChannels& channels, const Notice& notice) {
  TAlerter alerter(channels);
  alerter.Index = notice.index;
  alerter.ClassName = std::string(notice.className);
  alerter.Stop = notice.stop;
  alerter.Programs = notice.programs;
  alerter.MonitorFile = notice.monitorFile;
  alerter.Loop = notice.loop;
  alerter.Lanes = notice.lanes;
  alerter.Waits = notice.waits;
  alerter.MailServers = notice.mailServers;
  // Recipients are read from the monitor file's section named by Index, so Index, ClassName and
  // MonitorFile must be set before this call.
  alerter.LoadRecipients();
  return alerter;
}

// The failure texts of the notice's monitor, by its kind.
void BuildFailureTextsOf(TAlerter& alerter, const Notice& notice, const std::vector<std::string>& actionResults) {
  // Only event-log monitors build from the notice's record; every other class uses the failure
  // kind, the file name and the actions' results.
  if (alerter.ClassName == "TEventLogMon")
    alerter.BuildEventLogFailureTexts(*notice.monitor, EntryOf(notice.eventRecord));
  else
    alerter.BuildFailureTexts(*notice.monitor, notice.failureKind, notice.fileName, actionResults);
}

}  // namespace

void AlertNotifier::SendFailureAlert(const Notice& notice, const std::vector<std::string>& actionResults) {
  // A notice without a monitor sends nothing.
  if (!notice.monitor) return;
  TAlerter alerter = AlerterFor(*channels_, notice);
  BuildFailureTextsOf(alerter, notice, actionResults);
  // Send first asks ShouldSend, which checks the class and the notice mode read from the monitor
  // file.
  alerter.Send(*notice.monitor);
}

// actionResults is taken by value so it survives the suspension; the notice is still only
// referenced.
Task<void> AlertNotifier::SendFailureAlertAsync(const Notice& notice, std::vector<std::string> actionResults) {
  if (!notice.monitor) co_return;
  TAlerter alerter = AlerterFor(*channels_, notice);
  BuildFailureTextsOf(alerter, notice, actionResults);
  co_await alerter.SendAsync(*notice.monitor);
}

void AlertNotifier::SendBackOkAlert(const Notice& notice) {
  if (!notice.monitor) return;
  TAlerter alerter = AlerterFor(*channels_, notice);
  alerter.BuildBackOkTexts(*notice.monitor);
  // Back-to-normal texts go straight to the recipients, with no notice-mode decision.
  alerter.SendToRecipients();
}

Task<void> AlertNotifier::SendBackOkAlertAsync(const Notice& notice) {
  if (!notice.monitor) co_return;
  TAlerter alerter = AlerterFor(*channels_, notice);
  alerter.BuildBackOkTexts(*notice.monitor);
  co_await alerter.SendToRecipientsAsync();
}

std::shared_ptr<Notifier> MakeEngineNotifier(std::shared_ptr<AlertChannels> channels) {
  return std::make_shared<AlertNotifier>(std::move(channels), LibraryProcessTerminator());
}

}  // namespace korvane
