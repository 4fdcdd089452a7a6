#include "korvane/config/default_recipients.h"

#include "korvane/config/configuration.h"
#include "korvane/config/sms_config.h"
#include "korvane/platform/registry.h"

namespace korvane {

std::string GetDefaultMailRecipient() {
  TConfiguration settings;
  settings.Load();
  return settings.DefaultRecipient;
}

std::string GetDefaultNetSendRecipient() {
  TConfiguration settings;
  settings.Load();
  return settings.Destination;
}

std::string GetDefaultSmsRecipient() {
  TSMSConfig settings;
  try {
    settings.Load();
  } catch (const RegistryError&) {
    // No SMS gateway is set up: there is no default recipient.
    return {};
  }
  return settings.DefaultRecipient;
}

}  // namespace korvane
