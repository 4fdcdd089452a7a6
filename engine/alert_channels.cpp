// The channels of the engine: the suite's mail client, terminal messages and
// sound player.

#include "korvane/engine/alert_channels.h"

#include "korvane/common/mail.h"
#include "korvane/common/net_message.h"

namespace korvane {

ChannelResult SystemAlertChannels::SendMail(const AlertMail& mail) {
  const bool sent = korvane::SendMail(mail.host, mail.port, mail.username, mail.password, mail.senderAddress,
                                      mail.recipientAddress, mail.senderName, mail.recipientName, mail.subject,
                                      mail.bodyLines, /*html=*/false, mail.useAuthentication, mail.highPriority);
  if (sent) return {true, {}};
  return {false, "the mail to " + mail.recipientAddress + " was not accepted by the server " + mail.host + ":" +
                     mail.port};
}

ChannelResult SystemAlertChannels::SendNetMessage(const std::string& destination, const std::string& text) {
  if (korvane::SendNetMessage(destination, text)) return {true, {}};
  return {false, "no terminal of " + destination + " took the message"};
}

ChannelResult SystemAlertChannels::PlaySoundFile(const std::string& fileName) {
  std::string error;
  if (korvane::PlaySoundFile(fileName, error)) return {true, {}};
  return {false, error};
}

}  // namespace korvane
