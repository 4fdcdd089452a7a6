#pragma once
// The alerter: turns one failure of a monitor, or its return to normal, into
// notices for people: one e-mail per e-mail recipient, one network message
// per network recipient, one SMS request (after making sure the SMS gateway
// runs) per SMS recipient.
//
// One TAlerter lives for one notice, on the check thread: set Index and
// ClassName, LoadRecipients, one builder, then Send (failure notices, which
// decide by the alert mode) or SendToRecipients (always: back to normal). In
// an engine the notice awaits SendAsync or SendToRecipientsAsync instead:
// each e-mail then waits for its server on the engine's loop, holding no
// thread.
//
// The texts are built from texts by id of the loaded catalogue. A line mark
// inside the network message is a line feed followed by a carriage return.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/platform/loop_task.h"

namespace korvane {

class TMonitoring;
class AlertChannels;
class CheckLanes;
class PeerTurns;
class TurnGate;
struct AlertMail;
struct ChannelResult;

// The line mark inside one network message.
inline constexpr std::string_view kNetLineMark = "\n\r";
// The longest SMS text, in characters.
inline constexpr std::size_t kSmsTextLimit = 160;

// The sub-tests of a file check, as the notice's failure kind.
enum FileFailure : int {
  kFileSizeChanged = 0,   // NotificationFileSize
  kFileLarger = 1,        // NotificationExtends
  kFileSmaller = 2,       // NotificationUnderneath
  kFileContainsText = 3,  // NotifyContainsString
  kFileExists = 4,        // NotifyFileExists
  kFileMissing = 5,       // NotifyFileNotExists
};

// The sub-tests of a directory check, as the notice's failure kind; the
// text sub-test names the file found in the notice's file name.
enum DirectoryFailure : int {
  kDirectoryExists = 0,        // AlertExists
  kDirectoryChanged = 1,       // AlertChange
  kDirectorySizeOver = 2,      // AlertSizeOver
  kDirectorySizeUnder = 3,     // AlertSizeUnder
  kDirectoryContainsText = 4,  // AlertContainsString
  kDirectoryFileAge = 5,       // AlertFileAge
  kDirectoryFileCount = 6,     // AlertFileCount
};

// One new entry of an event log, as the event-log check reports it.
struct EventLogEntry {
  std::string sourceName;
  std::string userName;  // "DOMAIN\account"; "" when the entry names no user
  std::chrono::system_clock::time_point generated{};
  std::uint32_t eventId = 0;
  std::string category;
  int type = 0;  // 0 success, 1 error, 2 warning, 3 information, 4/5 audit success/failure
  std::string strings;
};

// The type word of an event-log entry type; "" for an unknown one.
std::string_view EventTypeWord(int type);

// Splits comma text: blanks and control characters before an item are
// skipped; an unquoted item ends at the next comma, blank or control
// character; a quoted item runs to its closing quote (a doubled quote stands
// for one) and loses its quotes; after an item, blanks, one comma and the
// blanks after it are skipped; two commas in a row, or a comma at the very
// end, give an empty item.
std::vector<std::string> SplitCommaText(std::string_view text);

// The first kSmsTextLimit characters (not bytes) of UTF-8 `text`.
std::string CutSmsText(std::string_view text);

class EngineStop;
class EventLoop;
class ProgramGroup;
class StatusFile;

class TAlerter {
 public:
  explicit TAlerter(AlertChannels& channels);

  // The monitor's section number in the monitor file.
  int Index = -1;
  // The monitor's class name ("TServiceMon", ...).
  std::string ClassName;
  std::vector<std::string> MailLines;
  std::string NetText;
  std::string SmsText;
  std::vector<std::string> EMailRecipients;
  std::vector<std::string> NetSendRecipients;
  std::vector<std::string> SMSRecipients;
  // The engine's stop (nullptr: none), looked at just before each e-mail and
  // each start of the SMS gateway, and while a mail waits for its server.
  // Once it has begun an alert sends only what is quick: SMS requests are
  // written (without starting the SMS gateway, which reads them when it
  // next runs; one text-log line says so) and network messages go out;
  // each e-mail not yet begun, which may wait minutes for a mail server, is
  // not sent and gets one text-log line instead. A stop that meets a mail
  // under way sends the quick channels at once, without waiting for the
  // mail, which may go on until kStopMailBound after the stop began and is
  // then given up with its text-log line (at once when it still waited for
  // its server's name on Loop: the stop ends that lookup).
  const EngineStop* Stop = nullptr;
  // The group the SMS gateway's start runs under (nullptr: none): a stop
  // that begins while the start waits for the service is seen at its spawn.
  ProgramGroup* Programs = nullptr;
  // The engine's owner of the monitor file, whose view LoadRecipients and
  // ShouldNotify read (ReadMonitorFile); nullptr: the file as it is now.
  StatusFile* MonitorFile = nullptr;
  // The engine's event loop, handed to each e-mail (AlertMail::loop): its
  // server's name is looked up there, so the stop reaches the lookup too; a
  // lookup the stop ends gives the mail up with the line of a mail given up.
  // nullptr: the mail client's own lookup.
  EventLoop* Loop = nullptr;
  // SendAsync, SendToRecipientsAsync: the engine's notice lane, where the
  // alert goes on after each e-mail (nullptr: where the e-mail ended), and
  // the turns of the engine's notices' waits, one of which each e-mail takes
  // while it waits (nullptr: no bound; a stop that ends the wait for a turn
  // leaves the e-mail not sent, with its line).
  CheckLanes* Lanes = nullptr;
  TurnGate* Waits = nullptr;
  // SendAsync, SendToRecipientsAsync: each e-mail first takes a turn of its
  // server (host and port) here, kMailsPerServer at once (nullptr: no
  // bound; a stop that ends the wait leaves the e-mail not sent, with its
  // line).
  PeerTurns* MailServers = nullptr;

  // Reads EMailRecipients, NetSendRecipients and SMSRecipients of section
  // Index of the monitor file (MonitorFile's view, or the file now), each
  // split as comma text. An event-log
  // monitor (ClassName "TEventLogMon") keeps its recipients as address-book
  // names in AlertRecipients: each name found in the address book gives its
  // e-mail address, its mobile number and its computer to the three lists;
  // a name not in the book is skipped with one text-log line. The address
  // book, like the [SMTP] settings of the e-mails, is found through the
  // process's registry store, not the engine's PassRegistry: neither has a
  // form that takes a store, and both name the same installation (the
  // PassRegistry is a per-pass copy of that store).
  void LoadRecipients();

  // The failure texts of the monitor's type (`failureKind` and `fileName`
  // select the sub-test of file and directory checks), listing
  // `actionResults` in the e-mail when there are any.
  void BuildFailureTexts(const TMonitoring& monitor, int failureKind, std::string_view fileName,
                         const std::vector<std::string>& actionResults);
  // The failure texts of one new event-log entry of an event-log monitor.
  void BuildEventLogFailureTexts(const TMonitoring& monitor, const EventLogEntry& entry);
  // The back-to-normal texts of the monitor's type.
  void BuildBackOkTexts(const TMonitoring& monitor);

  // Whether a failure notice goes out: never for a class without notices
  // (printer, mail loop, ...); by AlertType of section Index (MonitorFile's
  // view, or the file now): 0
  // always, 1 at the first failure (FailureCount 1), 2 by RepeatDue with
  // FailureCount and AlertOfflineChecks (an event-log monitor, which sends
  // a notice per matching entry: at PassCount 1 and every
  // AlertOfflineChecks-th pass),
  // anything else never.
  bool ShouldNotify(const TMonitoring& monitor) const;

  // Sends the texts when ShouldNotify says so.
  void Send(const TMonitoring& monitor);
  // Sends the texts to every recipient (see Stop for an alert during the
  // engine's stop). The [SMTP] settings of "Korvane.ini" are read once, at
  // the first e-mail. One recipient's failure (a mail or message not
  // delivered, a request not written) writes one text-log line and never
  // stops the others; an empty recipient entry and an empty text are
  // skipped. Never raises.
  void SendToRecipients();
  // Send and SendToRecipients as coroutines: the same channels, order,
  // lines and rules of the stop, but each e-mail waits for its server on
  // Loop (AlertChannels::SendMailAsync) and the rest runs on Lanes, where the
  // task goes on and ends. A stop that meets an e-mail under way sends the
  // quick channels from Lanes at once, as SendToRecipients does from its
  // thread. Without Loop they are Send and SendToRecipients. Never raise.
  Task<void> SendAsync(const TMonitoring& monitor);
  Task<void> SendToRecipientsAsync();

 private:
  // What the steps of one SendToRecipients share.
  struct Sending;
  // The steps of SendToRecipients: whether a recipient can be used (a line
  // for one that holds a control character), whether the stop has begun,
  // the quick channels (network messages, then SMS requests; once per
  // sending), what a mail asks while it waits for its server, one e-mail
  // (the [SMTP] settings read at the first) and the mail it sends.
  std::string MonitorName() const;
  bool UsableRecipient(const std::string& recipient, std::string_view channel) const;
  bool StopBegan() const;
  void SendQuickChannels(Sending& sending);
  void SendNetMessages();
  void WriteSmsRequests();
  bool GiveUpMail(Sending& sending);
  bool ShouldSend(const TMonitoring& monitor);
  void SendOneMail(Sending& sending, const std::string& address);
  Task<void> SendOneMailAsync(Sending& sending, std::string address);
  // One e-mail's steps around its sending: the mail to send (none: it is
  // skipped, with its line), and the line of a mail not sent.
  std::optional<AlertMail> PrepareMail(Sending& sending, const std::string& address);
  void ReportMail(const Sending& sending, const std::string& address, const ChannelResult& result) const;
  AlertMail MailTo(Sending& sending, const std::string& address);

  AlertChannels& channels_;
};

}  // namespace korvane
