#pragma once
// The channels an alert and a sound action go out on: e-mail over SMTP, a
// network (terminal) message to a computer or user, and a sound played on
// this computer. The engine's notifier takes one AlertChannels; tests hand
// it a RecordingAlertChannels (recording_alert_channels.h).
//
// Every operation reports its outcome and never raises: the alerter writes
// one text-log line for a channel that failed and goes on with the next
// recipient.

#include <functional>
#include <string>
#include <vector>

#include "korvane/platform/loop_task.h"
#include "korvane/platform/sound_player.h"

namespace korvane {

class EventLoop;

struct ChannelResult {
  bool ok = false;
  // Why the channel failed; never holds a password.
  std::string error;
  // The mail was given up (its giveUp said so, or the engine's stop ended
  // the lookup of its server's name): not sent, and no verdict on the
  // server.
  bool givenUp = false;
};

// One plain-text e-mail to one recipient, with the [SMTP] settings of
// "Korvane.ini" at the moment of the notice.
struct AlertMail {
  std::string host;
  std::string port;
  std::string username;
  std::string password;  // deciphered
  bool useAuthentication = false;
  std::string senderName;
  std::string senderAddress;
  std::string recipientName;
  std::string recipientAddress;
  std::string subject;
  std::vector<std::string> bodyLines;
  bool highPriority = false;
  // Asked while the mail waits for its server (the real channel: at least
  // every kMailWatchPeriod); true gives the mail up at once, not sent.
  // Empty: the mail takes as long as its server does.
  std::function<bool()> giveUp;
  // The engine's event loop: the real channel looks the server's name up
  // there (WebNameLookupOn, within the mail's connect time-out; a lookup
  // the loop's waits ended gives the mail up). nullptr: libcurl looks it up
  // on a thread of its own.
  EventLoop* loop = nullptr;
};

class AlertChannels {
 public:
  virtual ~AlertChannels() = default;
  virtual ChannelResult SendMail(const AlertMail& mail) = 0;
  // SendMail as a coroutine, for an alert that waits for it without holding
  // a thread: with `mail.loop` the real channel waits for the server there
  // (mail.giveUp is then asked on the loop's thread, and must only look);
  // the task may end on the loop's thread. The default is SendMail.
  virtual Task<ChannelResult> SendMailAsync(AlertMail mail) { co_return SendMail(mail); }
  // `destination`: a computer or user name.
  virtual ChannelResult SendNetMessage(const std::string& destination, const std::string& text) = 0;
  virtual ChannelResult PlaySoundFile(const std::string& fileName) = 0;
};

// The real channels: mail over SMTP (a name that does not resolve fails
// with its own reason), messages to the terminals of local users, and a
// sound player of their own (one sound at a time; it ends its sound and
// its reaper thread when the channels go, with the engine's notifier).
class SystemAlertChannels final : public AlertChannels {
 public:
  ChannelResult SendMail(const AlertMail& mail) override;
  Task<ChannelResult> SendMailAsync(AlertMail mail) override;
  ChannelResult SendNetMessage(const std::string& destination, const std::string& text) override;
  ChannelResult PlaySoundFile(const std::string& fileName) override;

 private:
  SoundPlayer sound_;
};

}  // namespace korvane
