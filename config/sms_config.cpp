/*
 * Loads the SMS settings from the "SMS" section of the SMS ini file, each key falling back to its
 * default when it is absent.
 */
#include "korvane/config/sms_config.h"

#include "korvane/common/cipher.h"
#include "korvane/common/sms_gateway.h"
#include "korvane/platform/ini_file.h"

namespace korvane {

void TSMSConfig::Load() {
  IniFile(GetSmsIniFileName()).Read([&](const IniDocument& doc) {
    QuerryPIN = doc.ReadBool("SMS", "QuerryPIN", false);
    Port = doc.ReadString("SMS", "Port", "COM1");
    DefaultRecipient = doc.ReadString("SMS", "DefaultRecipient", "");
    // The stored PIN is enciphered, and a missing PIN is deciphered from an empty string.
    PIN = DecryptText(doc.ReadString("SMS", "PIN", ""));
    BaudRate = doc.ReadString("SMS", "BaudRate", "9600");
    LogFile = doc.ReadString("SMS", "LogFile", "");
    DataFormat = doc.ReadString("SMS", "DataFormat", "");
    DeviceName = doc.ReadString("SMS", "DeviceName", "");
  });
}

}  // namespace korvane
