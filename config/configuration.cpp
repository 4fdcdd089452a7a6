/*
 * Drives both the loading and the saving of the program settings from one static table that pairs
 * each settings key with the member pointer of the field holding it. Load walks the table inside
 * IniFile::Read, and Save walks it inside IniFile::Update, so both handle the same keys in the
 * same order. The kind of member pointer in each entry picks the read or write routine: text, flag
 * or number. Keys marked enciphered are decrypted after reading and encrypted before writing.
 */
#include "korvane/config/configuration.h"

#include <iterator>
#include <span>
#include <string_view>
#include <variant>

#include "korvane/common/cipher.h"
#include "korvane/common/paths.h"
#include "korvane/common/settings_keys.h"
#include "korvane/platform/ini_file.h"

namespace korvane {

namespace {

using StringField = std::string TConfiguration::*;
using BoolField = bool TConfiguration::*;
using IntField = std::int32_t TConfiguration::*;

// Each key of "Korvane.ini" (settings_keys.h) with the field that holds it.
struct Binding {
  // Its section, writeName and enciphered flag decide where and how the value is stored, so the
  // field's own name never reaches the file.
  const SettingKey* key;
  // The alternative held here picks the branch in Load and Save: a StringField is handled as text,
  // a BoolField as a flag and an IntField as a number.
  std::variant<StringField, BoolField, IntField> field;
};

using C = TConfiguration;

// In the order of SettingsKeys(), the order a save writes them.
std::span<const Binding> Bindings() {
  // clang-format off
  static const Binding bindings[] = {
      {&settings::kHost, &C::Host},
      {&settings::kPort, &C::Port},
      {&settings::kUsername, &C::Username},
      {&settings::kPassword, &C::Password},
      {&settings::kSendername, &C::Sendername},
      {&settings::kSenderaddress, &C::Senderaddress},
      {&settings::kRecipientName, &C::RecipientName},
      {&settings::kRecipientAddress, &C::RecipientAddress},
      {&settings::kDefaultRecipient, &C::DefaultRecipient},
      {&settings::kSubject, &C::Subject},
      {&settings::kUseAuthentication, &C::UseAuthentication},
      {&settings::kHighPriority, &C::HighPriority},
      {&settings::kSendHTMLALerts, &C::SendHTMLALerts},

      {&settings::kAlwaysNotify, &C::AlwaysNotify},
      {&settings::kOverwriteLog, &C::OverwriteLog},
      {&settings::kBackupLog, &C::BackupLog},
      {&settings::kAutoStart, &C::AutoStart},
      {&settings::kMaxNotifications, &C::MaxNotifications},
      {&settings::kUseLog, &C::UseLog},
      {&settings::kLogFileSize, &C::LogFileSize},
      {&settings::kUseTray, &C::UseTray},
      {&settings::kAppStartCount, &C::AppStartCount},
      {&settings::kAlwaysStartAlertApp, &C::AlwaysStartAlertApp},
      {&settings::kAppAlreadyRunning, &C::AppAlreadyRunning},
      {&settings::kNotifiyOnce, &C::NotifiyOnce},
      {&settings::kNotifiyBackups, &C::NotifiyBackups},
      {&settings::kWarnForMessenger, &C::WarnForMessenger},
      {&settings::kAlwaysStartProcess, &C::AlwaysStartProcess},
      {&settings::kProcessStartCount, &C::ProcessStartCount},
      {&settings::kLogRefreshInterval, &C::LogRefreshInterval},
      {&settings::kEnableDBLogging, &C::EnableDBLogging},

      {&settings::kModem, &C::Modem},
      {&settings::kPIN, &C::PIN},
      {&settings::kProtocol, &C::Protocol},
      {&settings::kSMSC, &C::SMSC},
      {&settings::kSender, &C::Sender},
      {&settings::kComPort, &C::ComPort},
      {&settings::kRecipient, &C::Recipient},
      {&settings::kInitializeString, &C::InitializeString},
      {&settings::kParity, &C::Parity},
      {&settings::kStopBits, &C::StopBits},
      {&settings::kBaudRate, &C::BaudRate},
      {&settings::kDataBits, &C::DataBits},
      {&settings::kQuerryPIN, &C::QuerryPIN},

      {&settings::kDestination, &C::Destination},

      {&settings::kAlwaysControlSvc, &C::AlwaysControlSvc},
      {&settings::kRestarts, &C::Restarts},

      {&settings::kProxyPort, &C::ProxyPort},
      {&settings::kProxyServer, &C::ProxyServer},
      {&settings::kProxyUsername, &C::ProxyUsername},
      {&settings::kProxyPassword, &C::ProxyPassword},
      {&settings::kSOCKSProxy, &C::SOCKSProxy},
      {&settings::kSOCKSPort, &C::SOCKSPort},

      {&settings::kGenerateSummary, &C::GenerateSummary},
      {&settings::kSummaryFile, &C::SummaryFile},
      {&settings::kSummaryInterval, &C::SummaryInterval},
      {&settings::kSummaryUsername, &C::SummaryUsername},
      {&settings::kSummaryPassword, &C::SummaryPassword},
      {&settings::kComputername, &C::Computername},

  };
  // clang-format on
  static_assert(std::size(bindings) == 59, "every key of the settings file");
  // Any entry added or removed breaks the build until the count in the static_assert is changed as
  // well.
  return bindings;
}

}  // namespace

void TConfiguration::Load() {
  IniFile(GetIniFileName()).Read([this](const IniDocument& doc) {
    // The table is static, so each Load and Save walks the same array built on first use.
    for (const Binding& binding : Bindings()) {
      const SettingKey& key = *binding.key;
      // get_if gives null for every other alternative, so exactly one of the three branches runs
      // for each binding.
      if (const auto* s = std::get_if<StringField>(&binding.field)) {
        std::string value = ReadSettingText(doc, key);
        // An enciphered key holds cipher text in the file, so it is decrypted before it is stored
        // in the field. Any other string is moved in unchanged.
        this->*(*s) = key.enciphered ? DecryptText(value) : std::move(value);
      } else if (const auto* b = std::get_if<BoolField>(&binding.field)) {
        this->*(*b) = ReadSettingFlag(doc, key);
      } else if (const auto* i = std::get_if<IntField>(&binding.field)) {
        this->*(*i) = ReadSettingNumber(doc, key);
      }
    }
  });
  // LogFile has no binding and is set after the read, so the file can never override it and Save
  // never writes it.
  LogFile = GetAppPath() + "Log/Kv_LogFile.log";
}

void TConfiguration::Save() const {
  // Only Save asks for OwnerOnly access, because the written file carries enciphered secrets. Load
  // opens the file with default access.
  IniFile(GetIniFileName(), IniFileAccess::OwnerOnly).Update([this](IniDocument& doc) {
    for (const Binding& binding : Bindings()) {
      const SettingKey& key = *binding.key;
      if (const auto* s = std::get_if<StringField>(&binding.field)) {
        const std::string& value = this->*(*s);
        // The same enciphered flag decides encryption here and decryption in Load, which keeps a
        // save followed by a load symmetric.
        doc.WriteString(key.section, key.writeName, key.enciphered ? EncryptText(value) : value);
      } else if (const auto* b = std::get_if<BoolField>(&binding.field)) {
        doc.WriteBool(key.section, key.writeName, this->*(*b));
      } else if (const auto* i = std::get_if<IntField>(&binding.field)) {
        // Integer fields are 32-bit and go out through WriteInteger, the counterpart of
        // ReadSettingNumber in Load.
        doc.WriteInteger(key.section, key.writeName, this->*(*i));
      }
    }
  });
}

}  // namespace korvane
