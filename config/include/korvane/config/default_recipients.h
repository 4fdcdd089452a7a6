#pragma once
// The default recipients that a new monitor's recipient lists start from.
// Each routine loads the settings afresh and takes one value; a missing
// settings file gives "".

#include <string>

namespace korvane {

// DefaultRecipient of section SMTP of the program settings.
std::string GetDefaultMailRecipient();
// Destination of section NetSend of the program settings.
std::string GetDefaultNetSendRecipient();
// DefaultRecipient of the SMS settings (the gateway's "SMS/SMS.ini"); also
// "" when the gateway's folder is not set.
std::string GetDefaultSmsRecipient();

}  // namespace korvane
