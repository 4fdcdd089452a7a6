#pragma once
// The fourteen monitor classes. Each carries one field per key of its monitor
// section, named as the key (the key tables are in monitor_keys.h), and the
// runtime fields the engine uses. A new object has the schedule entry
// "7, 00:00 - 23:59" (not the printer monitor) and every other field zero,
// empty or false; the defaults of missing keys apply only to a load.
//
// Secrets (user names and passwords) are plain text in memory and enciphered
// in the file. Comments are one string per line.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "korvane/config/monitoring.h"

namespace korvane {

// A Windows service on a computer (type word "SERVICE").
class TServiceMon final : public TMonitoring {
 public:
  TServiceMon();
  const MonitorClass* Class() const override;

  std::string DisplayName, CheckInterval, App, Status, ActionParameters, Computername, Username, Password,
      NotificatedUsers;
  std::int32_t Alerts = 0;
  bool EMailNotification = false, SMSNotification = false, StopSvc = false, ActionStart = false,
       ActionStop = false, NetSendNotification = false, NotifiyBackups = false;
  std::int32_t ActionType = 0, AlertOfflineChecks = 0, AlertType = 0, ActionOfflineChecks = 0;
  bool ScheduleMonitoring = false;
  std::string EMailRecipients, NetSendRecipients, SMSRecipients;
  std::vector<std::string> Comments;

  std::vector<std::string> Schedule;
};

// The properties of one file (type word "FILE").
class TFileMon final : public TMonitoring {
 public:
  TFileMon();
  const MonitorClass* Class() const override;

  std::string ActionParameters, Filename, CheckInterval;
  bool EMailNotification = false, SMSNotification = false, NetSendNotification = false;
  std::string App;
  bool NotificationExtends = false, NotifyFileExists = false, NotifyFileNotExists = false,
       NotificationUnderneath = false, NotificationFileSize = false;
  std::string ExtSize, ExtendValue, UnderneathSize;
  bool NotifyOnlyOnce = false;
  std::int32_t AlertType = 0, AlertOfflineChecks = 0, ActionOfflineChecks = 0, ActionType = 0;
  bool NotifiyBackups = false;
  std::string AlertRecipients;
  bool NotifyContainsString = false, CaseSensitive = false;
  std::string AlertString, Status;
  bool ScheduleMonitoring = false;
  std::string EMailRecipients, NetSendRecipients, SMSRecipients, Cred_Host, Cred_Password, Cred_Username;
  // Read on load, never written by a save.
  std::int32_t Alerts = 0;

  std::vector<std::string> Schedule;
  // The size of the watched file when it was last loaded with
  // NotificationFileSize set and the file present.
  std::int64_t FileSize = 0;
  // The most notifications for the monitor, from the program settings.
  std::int32_t NotifyLimit = 0;

 protected:
  void AfterLoadSection() override;
  // The notification limit of the program settings ("Korvane.ini").
  static int CurrentNotifyLimit();
};

// The number of running instances of a program (type word "PROCESS").
class TProcessMon final : public TMonitoring {
 public:
  TProcessMon();
  const MonitorClass* Class() const override;

  std::string ActionParameters, CheckInterval, Filename, Parameters, App;
  bool NotificationStop = false, EMailNotification = false, SMSNotification = false,
       NetSendNotification = false, StartProcess = false, StopProcess = false, LessThan = false;
  std::int32_t AlertType = 0, AlertOfflineChecks = 0, ActionOfflineChecks = 0, ActionType = 0, Alerts = 0,
               Instances = 0;
  bool NotifiyBackups = false;
  std::string AlertRecipients, Host, Username, Password, Status;
  bool ScheduleMonitoring = false;
  std::string EMailRecipients, NetSendRecipients, SMSRecipients;
  std::vector<std::string> Comments;

  std::vector<std::string> Schedule;
};

// A network service of a host (type word "HOST").
class THostMon final : public TMonitoring {
 public:
  THostMon();
  const MonitorClass* Class() const override;

  bool EMailNotification = false, SMSNotification = false, NetSendNotification = false;
  std::string CheckInterval, HostType;
  bool FTPPassive = false;
  std::string POP3Username, POP3Password, SMTPUsername, SMTPPassword, IMAPUsername, IMAPPassword, Status;
  std::int32_t TimeOut = 0;
  std::string Host, Port;
  std::int32_t AlertType = 0, Alerts = 0, AlertOfflineChecks = 0, ActionOfflineChecks = 0, ActionType = 0;
  bool NotifiyBackups = false, SMTPUseAuthentication = false;
  std::string AlertRecipients;
  bool TCPConnection = false;
  std::string DNSHost, DNSResult, EMailRecipients, NetSendRecipients, SMSRecipients;
  bool ScheduleMonitoring = false;
  std::vector<std::string> Comments;

  std::vector<std::string> Schedule;
  // The SOCKS proxy as the program settings its last load was given say (the
  // engine reads them once per pass, and its host monitors share one copy);
  // nullptr after a load given none, whose test then reads them itself.
  std::shared_ptr<const SocksProxySetting> SocksProxy;

 protected:
  void AfterLoadSection() override;
};

// New entries of an event log that match a filter (type word "EVENTLOG").
class TEventLogMon final : public TMonitoring {
 public:
  TEventLogMon();
  const MonitorClass* Class() const override;

  std::string ActionParameters, CheckInterval;
  bool EMailNotification = false, SMSNotification = false, NetSendNotification = false, ActionStart = false,
       ActionStop = false;
  std::string App, Computername;
  std::int32_t AlertType = 0, Alerts = 0, AlertOfflineChecks = 0, ActionOfflineChecks = 0, ActionType = 0;
  bool NotifiyBackups = false;
  std::string AlertRecipients;
  bool ScheduleMonitoring = false;
  std::string EventLogCategory, EventLogID, EventLogUser, Username, Password;
  bool EventType_Information = false, EventType_Warning = false, EventType_Error = false,
       EventType_AuditSuccess = false, EventType_AuditFailure = false, CheckDescription = false;
  std::string DescriptionText, EventSource, EventLogFile, Status;
  std::string NotificatedUsers;

  std::vector<std::string> Schedule;
};

// The free space of a drive (type word "DRIVE").
class TDriveMon final : public TMonitoring {
 public:
  TDriveMon();
  const MonitorClass* Class() const override;

  std::string CheckInterval;
  bool EMailNotification = false, SMSNotification = false, NetSendNotification = false;
  std::int32_t AlertType = 0, Alerts = 0, AlertOfflineChecks = 0, ActionOfflineChecks = 0, ActionType = 0;
  bool NotifiyBackups = false;
  std::string AlertRecipients, Drive, SizeValue;
  std::int32_t FreeSpace = 0;
  std::string Status, EMailRecipients, NetSendRecipients, SMSRecipients, Cred_Host, Password, Username,
      Computername;
  bool ScheduleMonitoring = false;

  std::vector<std::string> Schedule;
};

// A directory and its files (type word "DIRECTORY").
class TDirectoryMon final : public TMonitoring {
 public:
  TDirectoryMon();
  const MonitorClass* Class() const override;

  std::string ActionParameters;
  bool AlertFileAge = false, CheckFileAgeInMinutes = false;
  std::string FileAgeValue, ActionApp, FileFilter;
  bool EMailNotification = false, SMSNotification = false, NetSendNotification = false, UseTreshold = false;
  std::string CheckInterval, Status;
  std::int32_t AlertType = 0;
  std::string FileCount;
  std::int32_t Treshold = 0, AlertOfflineChecks = 0, ActionOfflineChecks = 0, FileAgeCheckType = 0, Alerts = 0,
               ActionType = 0;
  bool NotifiyBackups = false;
  std::string AlertRecipients;
  bool ScheduleMonitoring = false;
  std::string EMailRecipients, NetSendRecipients, SMSRecipients, Directory;
  bool AlertExists = false, AlertChange = false, AlertSizeUnder = false, AlertSizeOver = false,
       AlertContainsString = false, AlertFileCount = false;
  std::string CheckString, FileExtension, SizeUnder, SizeOver, ExtendUnit, UnderneathUnit, Cred_Host,
      Cred_Password, Cred_Username;
  std::vector<std::string> Comments;

  std::vector<std::string> Schedule;
};

// A connection to an ODBC data source (type word "SQL").
class TSQLServerMon final : public TMonitoring {
 public:
  TSQLServerMon();
  const MonitorClass* Class() const override;

  std::string ActionParameters, ActionApp;
  bool EMailNotification = false, SMSNotification = false, NetSendNotification = false;
  std::string CheckInterval, Username, Password, UserDSN, Status;
  std::int32_t AlertType = 0, AlertOfflineChecks = 0, ActionOfflineChecks = 0, Alerts = 0, ActionType = 0;
  bool NotifiyBackups = false;
  std::string AlertRecipients;
  bool ScheduleMonitoring = false;
  std::string EMailRecipients, NetSendRecipients, SMSRecipients;

  std::vector<std::string> Schedule;
};

// A printer of a print server (type word "PRINTER"). It has no schedule, no
// status and no alert count; the engine starts no check for it.
class TPrinterMon final : public TMonitoring {
 public:
  TPrinterMon();
  const MonitorClass* Class() const override;

  bool EMailNotification = false, SMSNotification = false, NetSendNotification = false;
  std::string CheckInterval, PrintServer, PrinterName;
  std::int32_t AlertType = 0, AlertOfflineChecks = 0, ActionOfflineChecks = 0, ActionType = 0;
  bool NotifiyBackups = false;
  std::string AlertRecipients;
};

// Membership of users in a group of a domain (type word "USERGROUP").
class TUserGroupMon final : public TMonitoring {
 public:
  TUserGroupMon();
  const MonitorClass* Class() const override;

  std::string ActionParameters, ActionApp;
  bool EMailNotification = false, SMSNotification = false, NetSendNotification = false;
  std::string CheckInterval, User, Group, Domain, Status;
  std::int32_t AlertType = 0, AlertOfflineChecks = 0, MonType = 0, ActionOfflineChecks = 0, Alerts = 0,
               ActionType = 0;
  bool NotifiyBackups = false;
  std::string AlertRecipients;
  bool ScheduleMonitoring = false;
  std::string EMailRecipients, NetSendRecipients, SMSRecipients;

  std::vector<std::string> Schedule;
};

// A web page fetched over HTTP (type word "WEBSITE").
class TWebSiteMon final : public TMonitoring {
 public:
  TWebSiteMon();
  const MonitorClass* Class() const override;

  std::string CheckInterval;
  bool EMailNotification = false, SMSNotification = false, NetSendNotification = false;
  std::int32_t AlertType = 0, AlertOfflineChecks = 0, ActionOfflineChecks = 0, ActionType = 0, Alerts = 0;
  bool NotifiyBackups = false;
  std::string AlertRecipients;
  std::int32_t TimeOut = 0;
  std::string URL, Status, EMailRecipients, NetSendRecipients, SMSRecipients, ProxyHost, ProxyPort,
      ProxyUsername, ProxyPassword;
  bool ScheduleMonitoring = false;

  std::vector<std::string> Schedule;
};

// The ISDN controllers chosen by number (type word "ISDN").
class TISDNMon final : public TMonitoring {
 public:
  TISDNMon();
  const MonitorClass* Class() const override;

  std::string ActionParameters, CheckInterval;
  bool EMailNotification = false, SMSNotification = false, NetSendNotification = false, StopSvc = false,
       ActionStart = false, ActionStop = false;
  std::string App;
  std::int32_t AlertType = 0, Alerts = 0, AlertOfflineChecks = 0, ActionOfflineChecks = 0, ActionType = 0;
  bool NotifiyBackups = false, ScheduleMonitoring = false;
  std::string EMailRecipients, NetSendRecipients, SMSRecipients, Status;
  bool CheckController1 = false, CheckController2 = false, CheckController3 = false, CheckController4 = false,
       CheckController5 = false, CheckController6 = false, CheckController7 = false, CheckController8 = false,
       CheckController9 = false, CheckController10 = false;
  std::string NotificatedUsers;
  std::vector<std::string> Comments;

  std::vector<std::string> Schedule;
};

// A mail server of the partner product (type word "ZUNOMAILLOOP"); only
// loaded and saved.
class TzunoMailLoopMon final : public TMonitoring {
 public:
  TzunoMailLoopMon();
  const MonitorClass* Class() const override;

  std::string CheckInterval;
  bool EMailNotification = false, SMSNotification = false, NetSendNotification = false;
  std::int32_t AlertType = 0, AlertOfflineChecks = 0, ActionOfflineChecks = 0, ActionType = 0, Alerts = 0;
  bool NotifiyBackups = false;
  std::string AlertRecipients;
  std::int32_t TimeOut = 0;
  std::string Status, EMailRecipients, NetSendRecipients, SMSRecipients, Mailserver, MailserverPort,
      MailserverUsername, MailserverPassword;
  bool UseAuthentication = false;
  // Read on load (default true), never written by a save.
  bool ScheduleMonitoring = false;

  std::vector<std::string> Schedule;
};

// The result of a script (type word "SCRIPT").
class TScriptMon final : public TMonitoring {
 public:
  TScriptMon();
  const MonitorClass* Class() const override;

  std::string ActionParameters, CheckInterval;
  bool EMailNotification = false, SMSNotification = false, NetSendNotification = false, ActionStart = false,
       ActionStop = false;
  std::string App, ScriptFile, Computername;
  std::int32_t AlertType = 0, Alerts = 0, AlertOfflineChecks = 0, ActionOfflineChecks = 0, ActionType = 0;
  bool NotifiyBackups = false;
  std::string AlertRecipients;
  bool ScheduleMonitoring = false;
  std::string EMailRecipients, NetSendRecipients, SMSRecipients, Status;
  std::string NotificatedUsers;

  std::vector<std::string> Schedule;
};

}  // namespace korvane
