/*
 * Each call loads a fresh TConfiguration and returns its DefaultRecipient for mail or its
 * Destination for net send.
 */
#include "korvane/common/default_recipients.h"

#include "korvane/config/configuration.h"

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

}  // namespace korvane
