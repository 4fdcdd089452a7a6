/*
 * Lists every key of the settings file in a fixed order, as a span over a static table of pointers
 * to the key constants in the settings namespace. The table has static storage, so the span stays
 * valid for the whole run of the program. Blank lines only group related keys.
 */
#include "korvane/common/settings_keys.h"

#include <iterator>

namespace korvane {

std::span<const SettingKey* const> SettingsKeys() {
  using namespace settings;
  static constexpr const SettingKey* kKeys[] = {
      &kHost,
      &kPort,
      &kUsername,
      &kPassword,
      &kSendername,
      &kSenderaddress,
      &kRecipientName,
      &kRecipientAddress,
      &kDefaultRecipient,
      &kSubject,
      &kUseAuthentication,
      &kHighPriority,
      &kSendHTMLALerts,

      &kAlwaysNotify,
      &kOverwriteLog,
      &kBackupLog,
      &kAutoStart,
      &kMaxNotifications,
      &kUseLog,
      &kLogFileSize,
      &kUseTray,
      &kAppStartCount,
      &kAlwaysStartAlertApp,
      &kAppAlreadyRunning,
      &kNotifiyOnce,
      &kNotifiyBackups,
      &kWarnForMessenger,
      &kAlwaysStartProcess,
      &kProcessStartCount,
      &kLogRefreshInterval,
      &kEnableDBLogging,

      &kModem,
      &kPIN,
      &kProtocol,
      &kSMSC,
      &kSender,
      &kComPort,
      &kRecipient,
      &kInitializeString,
      &kParity,
      &kStopBits,
      &kBaudRate,
      &kDataBits,
      &kQuerryPIN,

      &kDestination,

      &kAlwaysControlSvc,
      &kRestarts,

      &kProxyPort,
      &kProxyServer,
      &kProxyUsername,
      &kProxyPassword,
      &kSOCKSProxy,
      &kSOCKSPort,

      &kGenerateSummary,
      &kSummaryFile,
      &kSummaryInterval,
      &kSummaryUsername,
      &kSummaryPassword,
      &kComputername,
  };
  // Ties the table to its size: adding or removing a key fails to compile until this count is
  // changed. The seven groups hold 13, 18, 13, 1, 2, 6 and 6 keys.
  static_assert(std::size(kKeys) == 59, "every key of the settings file");
  return kKeys;
}

}  // namespace korvane
