// Constructors of the monitor classes, their key tables, and the file
// monitor's extra work after a load.

#include <sys/stat.h>

#include <memory>
#include <string>
#include <string_view>

#include "korvane/common/cipher.h"
#include "korvane/common/file_utils.h"
#include "korvane/config/configuration.h"
#include "korvane/config/monitor_keys.h"
#include "korvane/config/monitors.h"
#include "korvane/platform/ini_file.h"

namespace korvane {

namespace {

const MonitorClass* ClassOf(std::string_view typeWord) { return FindMonitorClass(typeWord); }

// True when Name is an existing entry that is not a folder.
bool IsFile(const std::string& name) {
  struct stat st{};
  return !name.empty() && ::stat(name.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The notification limit of a file monitor when the settings say to notify
// always.
constexpr std::int32_t kUnlimitedNotifications = 10000;

}  // namespace

#define KORVANE_MONITOR_CLASS(Type, word)                  \
  const MonitorClass* Type::Class() const {                \
    static const MonitorClass* const cls = ClassOf(word);  \
    return cls;                                            \
  }

KORVANE_MONITOR_CLASS(TServiceMon, "SERVICE")
KORVANE_MONITOR_CLASS(TFileMon, "FILE")
KORVANE_MONITOR_CLASS(TProcessMon, "PROCESS")
KORVANE_MONITOR_CLASS(THostMon, "HOST")
KORVANE_MONITOR_CLASS(TEventLogMon, "EVENTLOG")
KORVANE_MONITOR_CLASS(TDriveMon, "DRIVE")
KORVANE_MONITOR_CLASS(TDirectoryMon, "DIRECTORY")
KORVANE_MONITOR_CLASS(TSQLServerMon, "SQL")
KORVANE_MONITOR_CLASS(TPrinterMon, "PRINTER")
KORVANE_MONITOR_CLASS(TUserGroupMon, "USERGROUP")
KORVANE_MONITOR_CLASS(TWebSiteMon, "WEBSITE")
KORVANE_MONITOR_CLASS(TISDNMon, "ISDN")
KORVANE_MONITOR_CLASS(TzunoMailLoopMon, "ZUNOMAILLOOP")
KORVANE_MONITOR_CLASS(TScriptMon, "SCRIPT")

#undef KORVANE_MONITOR_CLASS

TServiceMon::TServiceMon() : Schedule{std::string(kDefaultScheduleEntry)} {}
TFileMon::TFileMon() : Schedule{std::string(kDefaultScheduleEntry)} {}
TProcessMon::TProcessMon() : Schedule{std::string(kDefaultScheduleEntry)} {}
THostMon::THostMon() : Schedule{std::string(kDefaultScheduleEntry)} {}
TEventLogMon::TEventLogMon() : Schedule{std::string(kDefaultScheduleEntry)} {}
TDriveMon::TDriveMon() : Schedule{std::string(kDefaultScheduleEntry)} {}
TDirectoryMon::TDirectoryMon() : Schedule{std::string(kDefaultScheduleEntry)} {}
TSQLServerMon::TSQLServerMon() : Schedule{std::string(kDefaultScheduleEntry)} {}
TPrinterMon::TPrinterMon() = default;
TUserGroupMon::TUserGroupMon() : Schedule{std::string(kDefaultScheduleEntry)} {}
TWebSiteMon::TWebSiteMon() : Schedule{std::string(kDefaultScheduleEntry)} {}
TISDNMon::TISDNMon() : Schedule{std::string(kDefaultScheduleEntry)} {}
TzunoMailLoopMon::TzunoMailLoopMon() : Schedule{std::string(kDefaultScheduleEntry)} {}
TScriptMon::TScriptMon() : Schedule{std::string(kDefaultScheduleEntry)} {}

// The engine takes the file's size and the notification limit afresh at
// every load, before each check.
void TFileMon::AfterLoadSection() {
  if (NotificationFileSize && IsFile(Filename)) {
    const std::int64_t size = GetFileSizeOf(Filename);
    if (size >= 0) FileSize = size;
  }
  NotifyLimit = LoadSettings() ? LoadSettings()->notifyLimit : CurrentNotifyLimit();
}

void THostMon::AfterLoadSection() { SocksProxy = LoadSettings() ? LoadSettings()->socksProxy : nullptr; }

namespace {

int NotifyLimitOf(const TConfiguration& settings) {
  return settings.AlwaysNotify ? kUnlimitedNotifications : settings.MaxNotifications;
}

int NotifyLimitNow() {
  TConfiguration settings;
  settings.Load();
  return NotifyLimitOf(settings);
}

}  // namespace

int TFileMon::CurrentNotifyLimit() { return NotifyLimitNow(); }

MonitorLoadSettings ReadMonitorLoadSettings() {
  TConfiguration settings;
  settings.Load();
  MonitorLoadSettings result;
  result.notifyLimit = NotifyLimitOf(settings);
  result.socksProxy =
      std::make_shared<const SocksProxySetting>(SocksProxySetting{settings.SOCKSProxy, settings.SOCKSPort});
  try {
    result.passPhrase = GetPassPhrase();
  } catch (const std::exception&) {
    // An unreadable store: each enciphered key reads the phrase itself and,
    // failing, stays empty as ever.
  }
  return result;
}

}  // namespace korvane
