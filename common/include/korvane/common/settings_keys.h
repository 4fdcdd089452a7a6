#pragma once
// The keys of "Korvane.ini": section, spelling and default of each, in one
// table. The program settings (TConfiguration, config/) load and save every
// key from it, and the routines here below the settings model that read a
// key themselves (the text log, the database log) take it from here too, so
// a name or a default is written down once.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace korvane {

enum class SettingKind { Text, Flag, Number };

// One key of "Korvane.ini". A load reads `readName` and a save writes
// `writeName` (they differ for two keys; names match without regard to case).
struct SettingKey {
  std::string_view section;
  std::string_view readName;
  std::string_view writeName;
  SettingKind kind;
  std::string_view textDefault = {};
  std::int32_t numberDefault = 0;  // Number keys; Flag keys: not 0 is true
  bool enciphered = false;         // Text keys kept enciphered in the file
};

namespace settings {

// clang-format off
inline constexpr SettingKey kHost{"SMTP", "Host", "Host", SettingKind::Text};
inline constexpr SettingKey kPort{"SMTP", "Port", "Port", SettingKind::Text, "25"};
inline constexpr SettingKey kUsername{"SMTP", "Username", "Username", SettingKind::Text, {}, 0, true};
inline constexpr SettingKey kPassword{"SMTP", "Password", "Password", SettingKind::Text, {}, 0, true};
inline constexpr SettingKey kSendername{"SMTP", "Sendername", "Sendername", SettingKind::Text};
inline constexpr SettingKey kSenderaddress{"SMTP", "Senderaddress", "SenderAddress", SettingKind::Text};
inline constexpr SettingKey kRecipientName{"SMTP", "RecipientName", "RecipientName", SettingKind::Text};
inline constexpr SettingKey kRecipientAddress{"SMTP", "RecipientAddress", "RecipientAddress", SettingKind::Text};
inline constexpr SettingKey kDefaultRecipient{"SMTP", "DefaultRecipient", "DefaultRecipient", SettingKind::Text};
inline constexpr SettingKey kSubject{"SMTP", "Subject", "Subject", SettingKind::Text};
inline constexpr SettingKey kUseAuthentication{"SMTP", "UseAuthentication", "UseAuthentication", SettingKind::Flag};
inline constexpr SettingKey kHighPriority{"SMTP", "HighPriority", "HighPriority", SettingKind::Flag};
inline constexpr SettingKey kSendHTMLALerts{"SMTP", "SendHTMLALerts", "SendHTMLALerts", SettingKind::Flag};

inline constexpr SettingKey kAlwaysNotify{"General", "AlwaysNotify", "AlwaysNotify", SettingKind::Flag};
inline constexpr SettingKey kOverwriteLog{"General", "OverwriteLog", "OverwriteLog", SettingKind::Flag};
inline constexpr SettingKey kBackupLog{"General", "BackupLog", "BackupLog", SettingKind::Flag};
inline constexpr SettingKey kAutoStart{"General", "AutoStart", "Autostart", SettingKind::Flag};
inline constexpr SettingKey kMaxNotifications{"General", "MaxNotifications", "MaxNotifications", SettingKind::Number, {}, 1};
inline constexpr SettingKey kUseLog{"General", "UseLog", "UseLog", SettingKind::Flag};
inline constexpr SettingKey kLogFileSize{"General", "LogFileSize", "LogFileSize", SettingKind::Number, {}, 10};
inline constexpr SettingKey kUseTray{"General", "UseTray", "UseTray", SettingKind::Flag};
inline constexpr SettingKey kAppStartCount{"General", "AppStartCount", "AppStartCount", SettingKind::Number, {}, 1};
inline constexpr SettingKey kAlwaysStartAlertApp{"General", "AlwaysStartAlertApp", "AlwaysStartAlertApp", SettingKind::Flag, {}, 1};
inline constexpr SettingKey kAppAlreadyRunning{"General", "AppAlreadyRunning", "AppAlreadyRunning", SettingKind::Flag, {}, 1};
inline constexpr SettingKey kNotifiyOnce{"General", "NotifiyOnce", "NotifiyOnce", SettingKind::Flag};
inline constexpr SettingKey kNotifiyBackups{"General", "NotifiyBackups", "NotifiyBackups", SettingKind::Flag};
inline constexpr SettingKey kWarnForMessenger{"General", "WarnForMessenger", "WarnForMessenger", SettingKind::Flag};
inline constexpr SettingKey kAlwaysStartProcess{"General", "AlwaysStartProcess", "AlwaysStartProcess", SettingKind::Flag, {}, 1};
inline constexpr SettingKey kProcessStartCount{"General", "ProcessStartCount", "ProcessStartCount", SettingKind::Number, {}, 0};
inline constexpr SettingKey kLogRefreshInterval{"General", "LogRefreshInterval", "LogRefreshInterval", SettingKind::Number, {}, 10};
inline constexpr SettingKey kEnableDBLogging{"General", "EnableDBLogging", "EnableDBLogging", SettingKind::Flag, {}, 1};

inline constexpr SettingKey kModem{"SMS", "Modem", "Modem", SettingKind::Flag, {}, 1};
inline constexpr SettingKey kPIN{"SMS", "PIN", "PIN", SettingKind::Text, {}, 0, true};
inline constexpr SettingKey kProtocol{"SMS", "Protocol", "Protocol", SettingKind::Text};
inline constexpr SettingKey kSMSC{"SMS", "SMSC", "SMSC", SettingKind::Text};
inline constexpr SettingKey kSender{"SMS", "Sender", "Sender", SettingKind::Text};
inline constexpr SettingKey kComPort{"SMS", "ComPort", "ComPort", SettingKind::Text};
inline constexpr SettingKey kRecipient{"SMS", "Recipient", "Recipient", SettingKind::Text};
inline constexpr SettingKey kInitializeString{"SMS", "InitializeString", "InitializeString", SettingKind::Text};
inline constexpr SettingKey kParity{"SMS", "Parity", "Parity", SettingKind::Text};
inline constexpr SettingKey kStopBits{"SMS", "StopBits", "StopBits", SettingKind::Text};
inline constexpr SettingKey kBaudRate{"SMS", "BaudRate", "BaudRate", SettingKind::Text};
inline constexpr SettingKey kDataBits{"SMS", "DataBits", "DataBits", SettingKind::Text};
inline constexpr SettingKey kQuerryPIN{"SMS", "QuerryPIN", "QuerryPIN", SettingKind::Flag};

inline constexpr SettingKey kDestination{"NetSend", "Destination", "Destination", SettingKind::Text};

inline constexpr SettingKey kAlwaysControlSvc{"Services", "AlwaysControlSvc", "AlwaysControlSvc", SettingKind::Flag, {}, 1};
inline constexpr SettingKey kRestarts{"Services", "Restarts", "Restarts", SettingKind::Text, "0"};

inline constexpr SettingKey kProxyPort{"Proxy", "ProxyPort", "ProxyPort", SettingKind::Number, {}, 0};
inline constexpr SettingKey kProxyServer{"Proxy", "ProxyServer", "ProxyServer", SettingKind::Text};
inline constexpr SettingKey kProxyUsername{"Proxy", "ProxyUsername", "ProxyUsername", SettingKind::Text, {}, 0, true};
inline constexpr SettingKey kProxyPassword{"Proxy", "ProxyPassword", "ProxyPassword", SettingKind::Text, {}, 0, true};
inline constexpr SettingKey kSOCKSProxy{"Proxy", "SOCKSProxy", "SOCKSProxy", SettingKind::Text};
inline constexpr SettingKey kSOCKSPort{"Proxy", "SOCKSPort", "SOCKSPort", SettingKind::Text};

inline constexpr SettingKey kGenerateSummary{"Summary", "GenerateSummary", "GenerateSummary", SettingKind::Flag};
inline constexpr SettingKey kSummaryFile{"Summary", "SummaryFile", "SummaryFile", SettingKind::Text};
inline constexpr SettingKey kSummaryInterval{"Summary", "SummaryInterval", "SummaryInterval", SettingKind::Number, {}, 1};
inline constexpr SettingKey kSummaryUsername{"Summary", "Username", "Username", SettingKind::Text, {}, 0, true};
inline constexpr SettingKey kSummaryPassword{"Summary", "Password", "Password", SettingKind::Text, {}, 0, true};
inline constexpr SettingKey kComputername{"Summary", "Computername", "Computername", SettingKind::Text, {}, 0, true};
// clang-format on

}  // namespace settings

// Every key, in the order a save writes them; a fresh file therefore gets the
// sections SMTP, General, SMS, NetSend, Services, Proxy, Summary.
std::span<const SettingKey* const> SettingsKeys();

// A key's value from an ini file or document (anything with ReadString,
// ReadBool and ReadInteger), its default when missing. Text comes as stored
// (still enciphered where the key is).
template <class Ini>
std::string ReadSettingText(const Ini& ini, const SettingKey& key) {
  return ini.ReadString(key.section, key.readName, key.textDefault);
}
template <class Ini>
bool ReadSettingFlag(const Ini& ini, const SettingKey& key) {
  return ini.ReadBool(key.section, key.readName, key.numberDefault != 0);
}
template <class Ini>
std::int32_t ReadSettingNumber(const Ini& ini, const SettingKey& key) {
  return ini.ReadInteger(key.section, key.readName, key.numberDefault);
}

}  // namespace korvane
