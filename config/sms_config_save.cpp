#include "korvane/common/cipher.h"
#include "korvane/common/sms_gateway.h"
#include "korvane/config/sms_config.h"
#include "korvane/platform/ini_file.h"

namespace korvane {

void TSMSConfig::Save() const {
  // The file holds the enciphered PIN: a new one is readable by its owner only.
  IniFile(GetSmsIniFileName(), IniFileAccess::OwnerOnly).Update([&](IniDocument& doc) {
    doc.WriteBool("SMS", "QuerryPIN", QuerryPIN);
    doc.WriteString("SMS", "Port", Port);
    doc.WriteString("SMS", "DefaultRecipient", DefaultRecipient);
    doc.WriteString("SMS", "PIN", EncryptText(PIN));
    doc.WriteString("SMS", "BaudRate", BaudRate);
    doc.WriteString("SMS", "LogFile", LogFile);
    doc.WriteString("SMS", "DataFormat", DataFormat);
  });
}

}  // namespace korvane
