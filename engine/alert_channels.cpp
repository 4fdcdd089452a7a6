// The channels of the engine: the suite's mail client, terminal messages and
// sound player.

#include "korvane/engine/alert_channels.h"

#include "korvane/common/mail.h"
#include "korvane/common/net_message.h"
#include "korvane/engine/check_probes.h"

namespace korvane {

namespace {

// The mail client's settings and texts of `mail`.
MailRequest RequestOf(const AlertMail& mail) {
  MailRequest request;
  request.host = mail.host;
  request.port = mail.port;
  request.userName = mail.username;
  request.password = mail.password;
  request.senderAddress = mail.senderAddress;
  request.recipients = mail.recipientAddress;
  request.senderName = mail.senderName;
  request.recipientName = mail.recipientName;
  request.subject = mail.subject;
  request.body = mail.bodyLines;
  // The body lines always go as plain text; no request built here asks for HTML.
  request.html = false;
  request.useAuthentication = mail.useAuthentication;
  request.highPriority = mail.highPriority;
  return request;
}

// What the alert is told of a mail that ended `outcome`.
ChannelResult ResultOf(const AlertMail& mail, MailOutcome outcome) {
  // Sent carries no error; only GivenUp sets the third field, which the alerter's report reads to
  // log the mail as given up for the stop rather than by its error text.
  switch (outcome) {
    case MailOutcome::Sent:
      return {true, {}};
    case MailOutcome::GivenUp:
      return {false, "given up before the server " + mail.host + ":" + mail.port + " took it", true};
    case MailOutcome::NameNotFound:
      return {false, "the name of the server " + mail.host + " did not resolve"};
    case MailOutcome::NotSent:
      // NotSent, and any value the switch does not list, falls through to the generic refusal
      // below.
      break;
  }
  return {false, "the mail to " + mail.recipientAddress + " was not accepted by the server " + mail.host + ":" +
                     mail.port};
}

}  // namespace

ChannelResult SystemAlertChannels::SendMail(const AlertMail& mail) {
  MailWatch watch;
  // A throw while setting up the watch, such as from building the name lookup, comes back as a
  // failed result with its message instead of escaping; without a loop the watch has no lookUp.
  try {
    watch.giveUp = mail.giveUp;
    if (mail.loop != nullptr) watch.lookUp = WebNameLookupOn(*mail.loop);
  } catch (const std::exception& e) {
    return {false, e.what()};
  }
  const MailRequest r = RequestOf(mail);
  return ResultOf(mail, SendWatchedMail(r.host, r.port, r.userName, r.password, r.senderAddress, r.recipients,
                                        r.senderName, r.recipientName, r.subject, r.body, r.html,
                                        r.useAuthentication, r.highPriority, watch));
}

Task<ChannelResult> SystemAlertChannels::SendMailAsync(AlertMail mail) {
  // The mail is taken by value so it stays valid across the suspension; without a loop this falls
  // back to the blocking SendMail.
  if (mail.loop == nullptr) co_return SendMail(mail);
  MailWatch watch;
  watch.giveUp = mail.giveUp;
  // Unlike SendMail, a throw here is not caught and leaves through the task.
  watch.lookUp = WebNameLookupOn(*mail.loop);
  const MailOutcome outcome = co_await SendMailOnLoop(*mail.loop, RequestOf(mail), std::move(watch));
  co_return ResultOf(mail, outcome);
}

ChannelResult SystemAlertChannels::SendNetMessage(const std::string& destination, const std::string& text) {
  if (korvane::SendNetMessage(destination, text)) return {true, {}};
  return {false, "no terminal of " + destination + " took the message"};
}

ChannelResult SystemAlertChannels::PlaySoundFile(const std::string& fileName) {
  std::string error;
  // On failure the player fills error, which becomes the result's text.
  if (korvane::PlaySoundFile(sound_, fileName, error)) return {true, {}};
  return {false, error};
}

}  // namespace korvane
