// The channels of the engine: the suite's mail client, terminal messages and
// sound player.

#include "korvane/engine/alert_channels.h"

#include "korvane/common/mail.h"
#include "korvane/common/net_message.h"

namespace korvane {

ChannelResult SystemAlertChannels::SendMail(const AlertMail& mail) {
  bool gaveUp = false;
  std::function<bool()> watch;
  if (mail.giveUp) watch = [&] { return gaveUp = mail.giveUp(); };
  const bool sent = korvane::SendMail(mail.host, mail.port, mail.username, mail.password, mail.senderAddress,
                                      mail.recipientAddress, mail.senderName, mail.recipientName, mail.subject,
                                      mail.bodyLines, /*html=*/false, mail.useAuthentication, mail.highPriority,
                                      watch);
  if (sent) return {true, {}};
  if (gaveUp) return {false, "given up before the server " + mail.host + ":" + mail.port + " took it"};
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
