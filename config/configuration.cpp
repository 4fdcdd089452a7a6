#include "korvane/config/configuration.h"

#include <iterator>
#include <span>
#include <string_view>
#include <variant>

#include "korvane/common/cipher.h"
#include "korvane/common/paths.h"
#include "korvane/platform/ini_file.h"

namespace korvane {

namespace {

using StringField = std::string TConfiguration::*;
using BoolField = bool TConfiguration::*;
using IntField = std::int32_t TConfiguration::*;

// One key of "Korvane.ini": where it lives, the spelling a load reads and a
// save writes (they differ for two keys; names match without regard to case),
// its field and its default when missing.
struct Key {
  std::string_view section;
  std::string_view readName;
  std::string_view writeName;
  std::variant<StringField, BoolField, IntField> field;
  std::string_view textDefault = {};
  std::int32_t numberDefault = 0;  // integers; Booleans: not 0 is true
  bool enciphered = false;
};

Key Text(std::string_view section, std::string_view name, StringField field, std::string_view def = {}) {
  return {section, name, name, field, def, 0, false};
}
Key Secret(std::string_view section, std::string_view name, StringField field) {
  return {section, name, name, field, {}, 0, true};
}
Key Flag(std::string_view section, std::string_view name, BoolField field, bool def = false) {
  return {section, name, name, field, {}, def ? 1 : 0, false};
}
Key Number(std::string_view section, std::string_view name, IntField field, std::int32_t def) {
  return {section, name, name, field, {}, def, false};
}

using C = TConfiguration;

// Every key in the order a save writes them; a fresh file therefore gets the
// sections SMTP, General, SMS, NetSend, Services, Proxy, Summary.
std::span<const Key> Keys() {
  static const Key keys[] = {
      Text("SMTP", "Host", &C::Host),
      Text("SMTP", "Port", &C::Port, "25"),
      Secret("SMTP", "Username", &C::Username),
      Secret("SMTP", "Password", &C::Password),
      Text("SMTP", "Sendername", &C::Sendername),
      Key{"SMTP", "Senderaddress", "SenderAddress", &C::Senderaddress},
      Text("SMTP", "RecipientName", &C::RecipientName),
      Text("SMTP", "RecipientAddress", &C::RecipientAddress),
      Text("SMTP", "DefaultRecipient", &C::DefaultRecipient),
      Text("SMTP", "Subject", &C::Subject),
      Flag("SMTP", "UseAuthentication", &C::UseAuthentication),
      Flag("SMTP", "HighPriority", &C::HighPriority),
      Flag("SMTP", "SendHTMLALerts", &C::SendHTMLALerts),

      Flag("General", "AlwaysNotify", &C::AlwaysNotify),
      Flag("General", "OverwriteLog", &C::OverwriteLog),
      Flag("General", "BackupLog", &C::BackupLog),
      Key{"General", "AutoStart", "Autostart", &C::AutoStart},
      Number("General", "MaxNotifications", &C::MaxNotifications, 1),
      Flag("General", "UseLog", &C::UseLog),
      Number("General", "LogFileSize", &C::LogFileSize, 10),
      Flag("General", "UseTray", &C::UseTray),
      Number("General", "AppStartCount", &C::AppStartCount, 1),
      Flag("General", "AlwaysStartAlertApp", &C::AlwaysStartAlertApp, true),
      Flag("General", "AppAlreadyRunning", &C::AppAlreadyRunning, true),
      Flag("General", "NotifiyOnce", &C::NotifiyOnce),
      Flag("General", "NotifiyBackups", &C::NotifiyBackups),
      Flag("General", "WarnForMessenger", &C::WarnForMessenger),
      Flag("General", "AlwaysStartProcess", &C::AlwaysStartProcess, true),
      Number("General", "ProcessStartCount", &C::ProcessStartCount, 0),
      Number("General", "LogRefreshInterval", &C::LogRefreshInterval, 10),
      Flag("General", "EnableDBLogging", &C::EnableDBLogging, true),

      Flag("SMS", "Modem", &C::Modem, true),
      Secret("SMS", "PIN", &C::PIN),
      Text("SMS", "Protocol", &C::Protocol),
      Text("SMS", "SMSC", &C::SMSC),
      Text("SMS", "Sender", &C::Sender),
      Text("SMS", "ComPort", &C::ComPort),
      Text("SMS", "Recipient", &C::Recipient),
      Text("SMS", "InitializeString", &C::InitializeString),
      Text("SMS", "Parity", &C::Parity),
      Text("SMS", "StopBits", &C::StopBits),
      Text("SMS", "BaudRate", &C::BaudRate),
      Text("SMS", "DataBits", &C::DataBits),
      Flag("SMS", "QuerryPIN", &C::QuerryPIN),

      Text("NetSend", "Destination", &C::Destination),

      Flag("Services", "AlwaysControlSvc", &C::AlwaysControlSvc, true),
      Text("Services", "Restarts", &C::Restarts, "0"),

      Number("Proxy", "ProxyPort", &C::ProxyPort, 0),
      Text("Proxy", "ProxyServer", &C::ProxyServer),
      Secret("Proxy", "ProxyUsername", &C::ProxyUsername),
      Secret("Proxy", "ProxyPassword", &C::ProxyPassword),
      Text("Proxy", "SOCKSProxy", &C::SOCKSProxy),
      Text("Proxy", "SOCKSPort", &C::SOCKSPort),

      Flag("Summary", "GenerateSummary", &C::GenerateSummary),
      Text("Summary", "SummaryFile", &C::SummaryFile),
      Number("Summary", "SummaryInterval", &C::SummaryInterval, 1),
      Secret("Summary", "Username", &C::SummaryUsername),
      Secret("Summary", "Password", &C::SummaryPassword),
      Secret("Summary", "Computername", &C::Computername),
  };
  static_assert(std::size(keys) == 59, "every key of the settings file");
  return keys;
}

}  // namespace

void TConfiguration::Load() {
  IniFile(GetIniFileName()).Read([this](const IniDocument& doc) {
    for (const Key& key : Keys()) {
      if (const auto* s = std::get_if<StringField>(&key.field)) {
        std::string value = doc.ReadString(key.section, key.readName, key.textDefault);
        this->*(*s) = key.enciphered ? DecryptText(value) : std::move(value);
      } else if (const auto* b = std::get_if<BoolField>(&key.field)) {
        this->*(*b) = doc.ReadBool(key.section, key.readName, key.numberDefault != 0);
      } else if (const auto* i = std::get_if<IntField>(&key.field)) {
        this->*(*i) = doc.ReadInteger(key.section, key.readName, key.numberDefault);
      }
    }
  });
  LogFile = GetAppPath() + "Log/Kv_LogFile.log";
}

void TConfiguration::Save() const {
  IniFile(GetIniFileName(), IniFileAccess::OwnerOnly).Update([this](IniDocument& doc) {
    for (const Key& key : Keys()) {
      if (const auto* s = std::get_if<StringField>(&key.field)) {
        const std::string& value = this->*(*s);
        doc.WriteString(key.section, key.writeName, key.enciphered ? EncryptText(value) : value);
      } else if (const auto* b = std::get_if<BoolField>(&key.field)) {
        doc.WriteBool(key.section, key.writeName, this->*(*b));
      } else if (const auto* i = std::get_if<IntField>(&key.field)) {
        doc.WriteInteger(key.section, key.writeName, this->*(*i));
      }
    }
  });
}

}  // namespace korvane
