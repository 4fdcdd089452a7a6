// The channels of the engine: the suite's mail client, terminal messages and
// sound player.

#include "korvane/engine/alert_channels.h"

#include "korvane/common/mail.h"
#include "korvane/common/net_message.h"
#include "korvane/engine/check_probes.h"

namespace korvane {

ChannelResult SystemAlertChannels::SendMail(const AlertMail& mail) {
  MailWatch watch;
  try {
    watch.giveUp = mail.giveUp;
    if (mail.loop != nullptr) watch.lookUp = WebNameLookupOn(*mail.loop);
  } catch (const std::exception& e) {
    return {false, e.what()};
  }
  const MailOutcome outcome = SendWatchedMail(mail.host, mail.port, mail.username, mail.password,
                                              mail.senderAddress, mail.recipientAddress, mail.senderName,
                                              mail.recipientName, mail.subject, mail.bodyLines, /*html=*/false,
                                              mail.useAuthentication, mail.highPriority, watch);
  switch (outcome) {
    case MailOutcome::Sent:
      return {true, {}};
    case MailOutcome::GivenUp:
      return {false, "given up before the server " + mail.host + ":" + mail.port + " took it", true};
    case MailOutcome::NameNotFound:
      return {false, "the name of the server " + mail.host + " did not resolve"};
    case MailOutcome::NotSent:
      break;
  }
  return {false, "the mail to " + mail.recipientAddress + " was not accepted by the server " + mail.host + ":" +
                     mail.port};
}

ChannelResult SystemAlertChannels::SendNetMessage(const std::string& destination, const std::string& text) {
  if (korvane::SendNetMessage(destination, text)) return {true, {}};
  return {false, "no terminal of " + destination + " took the message"};
}

ChannelResult SystemAlertChannels::PlaySoundFile(const std::string& fileName) {
  std::string error;
  if (korvane::PlaySoundFile(sound_, fileName, error)) return {true, {}};
  return {false, error};
}

}  // namespace korvane
