// The channels of a build without mail, message and sound clients.

#include "korvane/engine/alert_channels.h"

namespace korvane {

ChannelResult UnavailableAlertChannels::SendMail(const AlertMail& mail) {
  return {false, "no mail client in this build (server " + mail.host + ")"};
}

ChannelResult UnavailableAlertChannels::SendNetMessage(const std::string&, const std::string&) {
  return {false, "no network message client in this build"};
}

ChannelResult UnavailableAlertChannels::PlaySoundFile(const std::string&) {
  return {false, "no sound output in this build"};
}

}  // namespace korvane
