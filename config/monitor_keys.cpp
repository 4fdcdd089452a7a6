// The key tables of the fourteen monitor classes.
//
// Each table lists the keys of the monitor section in the order an edited
// monitor's Save writes them (which is the order they stand in the file); a
// second list gives the order of a new monitor where it differs. Comments,
// the schedule section and the ACTION keys are written after these keys by
// every class that has them.

#include "korvane/config/monitor_keys.h"

#include <array>
#include <cstdint>

#include "korvane/common/texts.h"
#include "korvane/config/monitors.h"

namespace korvane {

namespace {

// Text id of the minute word of interval texts ("minute(s)").
constexpr int kMinuteWordId = 148;

// KeysOf<M> builds the MonitorKey entries of class M's table. Every maker fills the six members in
// the same order: name, kind, field, default text, default minutes and integer default. Only the
// default that fits the kind is set; the others stay empty or zero.
template <class M>
struct KeysOf {
  template <class T>
  static MonitorField Field(T M::*member) {
    // The pointer to a member of M becomes a pointer to the same member seen from TMonitoring, so
    // one table type can hold fields of all fourteen classes. The result may only be applied to an
    // object that really is an M; applied to an object of another class it is undefined behaviour.
    return static_cast<T TMonitoring::*>(member);
  }
  // The type-word key names no field (std::monostate) and has no default. Its name is
  // "MonitoryType", spelled as the monitor file spells it.
  static MonitorKey Type() { return MonitorKey{"MonitoryType", KeyKind::TypeWord, std::monostate{}, {}, 0, 0}; }
  // A plain string key with an optional fixed default text, empty when none is given. For example,
  // DisplayName of SERVICE defaults to "ERROR".
  static MonitorKey Str(std::string_view name, std::string M::*member, std::string_view def = {}) {
    return MonitorKey{name, KeyKind::String, Field(member), def, 0, 0};
  }
  // An enciphered key. It still points at a std::string field, which holds the plain text in
  // memory, and it has no default.
  static MonitorKey Secret(std::string_view name, std::string M::*member) {
    return MonitorKey{name, KeyKind::Secret, Field(member), {}, 0, 0};
  }
  // The interval text, with a default of Minutes minutes in the minute word
  // of the language catalogue.
  static MonitorKey Interval(std::string M::*member, std::int32_t minutes) {
    // The key name is always "CheckInterval". The default text stays empty and the minutes go in
    // the fifth member, so DefaultString builds the text when it is asked. For example,
    // Interval(&M::CheckInterval, 30) yields "30 " followed by the catalogue's minute word.
    return MonitorKey{"CheckInterval", KeyKind::String, Field(member), {}, minutes, 0};
  }
  static MonitorKey Int(std::string_view name, std::int32_t M::*member, std::int32_t def = 0) {
    // The integer default is 0 unless given. The tables pass 1 for AlertOfflineChecks and
    // ActionOfflineChecks, 5 for the host TimeOut and 10 for the web site and mail loop TimeOut.
    return MonitorKey{name, KeyKind::Integer, Field(member), {}, 0, def};
  }
  static MonitorKey Bool(std::string_view name, bool M::*member, bool def = false) {
    // A boolean default is kept in the same integer member that Int uses, as 1 for true and 0 for
    // false.
    return MonitorKey{name, KeyKind::Boolean, Field(member), {}, 0, def ? 1 : 0};
  }
};

// Each table is written with M the class and K its key maker; the key name
// is the field name.
#define K_STR(f) K::Str(#f, &M::f)
// The macros stringize the field name, so a key's name in the file always equals its field's name.
// Renaming a field therefore renames its key, and a value already stored under the old name is no
// longer read.
#define K_STR_D(f, d) K::Str(#f, &M::f, d)
#define K_SECRET(f) K::Secret(#f, &M::f)
// This uses Str, not Interval: the default is the fixed text "ERROR" with no minutes. Per its
// header, IntervalToMinutes cannot parse that text and so counts it as 60 minutes.
#define K_INTERVAL_ERROR K::Str("CheckInterval", &M::CheckInterval, "ERROR")
#define K_INTERVAL_MINUTES(n) K::Interval(&M::CheckInterval, n)
#define K_INT(f) K::Int(#f, &M::f)
#define K_INT_D(f, d) K::Int(#f, &M::f, d)
#define K_BOOL(f) K::Bool(#f, &M::f)
// Default true, used where a missing key must mean on, as for ScheduleMonitoring, StopSvc and
// TCPConnection.
#define K_BOOL_TRUE(f) K::Bool(#f, &M::f, true)

template <class M>
std::unique_ptr<TMonitoring> Make() {
  // The factory a class stores as create. It returns a freshly constructed M through the base
  // pointer, so every class but the printer starts with the default schedule entry.
  return std::make_unique<M>();
}

template <class M>
std::vector<std::string> TMonitoring::*ScheduleOf() {
  // The same base-pointer conversion as Field, for M's Schedule vector. It compiles only for a
  // class with a Schedule member, which is why PrinterClass never calls it and leaves c.schedule
  // unset.
  return static_cast<std::vector<std::string> TMonitoring::*>(&M::Schedule);
}

template <class M>
std::vector<std::string> TMonitoring::*CommentsOf() {
  // The same conversion for Comments. Only SERVICE, PROCESS, HOST, DIRECTORY and ISDN set it.
  return static_cast<std::vector<std::string> TMonitoring::*>(&M::Comments);
}

// SERVICE has no newOrder, so a new service monitor is written in the same key order as an edited
// one, with MonitoryType first. StopSvc and ScheduleMonitoring default to true, and DisplayName
// and CheckInterval default to "ERROR".
MonitorClass ServiceClass() {
  using M = TServiceMon;
  using K = KeysOf<M>;
  MonitorClass c;
  c.typeWord = "SERVICE";
  c.keys = {K::Type(),          K_STR(ActionParameters),   K_STR_D(DisplayName, "ERROR"), K_INTERVAL_ERROR,
            K_BOOL(EMailNotification), K_BOOL(SMSNotification), K_BOOL(NetSendNotification),  K_BOOL_TRUE(StopSvc),
            K_BOOL(ActionStart),  K_BOOL(ActionStop),        K_STR(App),                    K_STR(Computername),
            K_SECRET(Username),   K_SECRET(Password),        K_INT(AlertType),              K_INT(Alerts),
            K_INT_D(AlertOfflineChecks, 1), K_INT_D(ActionOfflineChecks, 1), K_INT(ActionType), K_BOOL(NotifiyBackups),
            K_BOOL_TRUE(ScheduleMonitoring), K_STR(EMailRecipients), K_STR(NetSendRecipients), K_STR(SMSRecipients),
            K_STR(Status)};
  // NotificatedUsers sits outside keys, so WriteOrder never writes it. Find still reaches it,
  // after all of keys has been searched.
  c.readOnlyKeys = {K_STR(NotificatedUsers)};
  c.schedule = ScheduleOf<M>();
  c.comments = CommentsOf<M>();
  c.create = Make<M>;
  return c;
}

// In FILE's edited order ActionParameters comes before MonitoryType, while newOrder puts
// MonitoryType first. Its check interval defaults to 30 minutes; every other table that uses
// minute defaults uses 10.
MonitorClass FileClass() {
  using M = TFileMon;
  using K = KeysOf<M>;
  MonitorClass c;
  c.typeWord = "FILE";
  c.keys = {K_STR(ActionParameters),       K::Type(),
            K_STR(Filename),               K_INTERVAL_MINUTES(30),
            K_BOOL(EMailNotification),     K_BOOL(SMSNotification),
            K_BOOL(NetSendNotification),   K_STR(App),
            K_BOOL(NotificationExtends),   K_BOOL(NotifyFileExists),
            K_BOOL(NotifyFileNotExists),   K_BOOL(NotificationUnderneath),
            K_BOOL(NotificationFileSize),  K_STR(ExtSize),
            K_STR(ExtendValue),            K_STR(UnderneathSize),
            K_BOOL(NotifyOnlyOnce),        K_INT(AlertType),
            K_INT_D(AlertOfflineChecks, 1), K_INT_D(ActionOfflineChecks, 1),
            K_INT(ActionType),             K_BOOL(NotifiyBackups),
            K_STR(AlertRecipients),        K_BOOL(NotifyContainsString),
            K_BOOL(CaseSensitive),         K_STR(AlertString),
            K_STR(Status),                 K_BOOL_TRUE(ScheduleMonitoring),
            K_STR(EMailRecipients),        K_STR(NetSendRecipients),
            K_STR(SMSRecipients),          K_STR(Cred_Host),
            K_SECRET(Cred_Password),       K_SECRET(Cred_Username)};
  // newOrder holds the same 34 names as keys in another order; for example, CaseSensitive moves up
  // to follow AlertType. WriteOrder matches each name against keys, so a name absent from keys is
  // skipped, and a key absent here is not written for a new monitor.
  c.newOrder = {"MonitoryType",          "ActionParameters",     "Filename",
                "CheckInterval",         "EMailNotification",    "SMSNotification",
                "NetSendNotification",   "App",                  "NotificationExtends",
                "NotificationUnderneath", "NotificationFileSize", "NotifyFileExists",
                "NotifyFileNotExists",   "ExtSize",              "ExtendValue",
                "UnderneathSize",        "NotifyOnlyOnce",       "AlertType",
                "CaseSensitive",         "AlertOfflineChecks",   "ActionOfflineChecks",
                "ActionType",            "NotifiyBackups",       "AlertRecipients",
                "NotifyContainsString",  "AlertString",          "Status",
                "ScheduleMonitoring",    "EMailRecipients",      "NetSendRecipients",
                "SMSRecipients",         "Cred_Host",            "Cred_Password",
                "Cred_Username"};
  // The alert count is read, but a save of a file monitor never writes it.
  c.readOnlyKeys = {K_INT(Alerts)};
  // FILE sets no comments pointer. Alerts sits in readOnlyKeys, so it is loaded but WriteOrder
  // leaves it out.
  c.schedule = ScheduleOf<M>();
  c.create = Make<M>;
  return c;
}

// PROCESS defaults Instances to 1. Its newOrder moves LessThan up after SMSNotification and writes
// Alerts and Instances before ActionType.
MonitorClass ProcessClass() {
  using M = TProcessMon;
  using K = KeysOf<M>;
  MonitorClass c;
  c.typeWord = "PROCESS";
  c.keys = {K::Type(),           K_STR(ActionParameters),    K_INTERVAL_MINUTES(10),   K_STR(Filename),
            K_STR(Parameters),     K_STR(App),                 K_BOOL(NotificationStop), K_BOOL(EMailNotification),
            K_BOOL(SMSNotification), K_BOOL(NetSendNotification), K_BOOL(StartProcess),  K_BOOL(StopProcess),
            K_BOOL(LessThan),      K_INT(AlertType),           K_INT_D(AlertOfflineChecks, 1),
            K_INT_D(ActionOfflineChecks, 1), K_INT(ActionType), K_INT(Alerts),           K_INT_D(Instances, 1),
            K_BOOL(NotifiyBackups), K_STR(AlertRecipients),    K_STR(Host),              K_SECRET(Username),
            K_SECRET(Password),    K_STR(Status),              K_BOOL_TRUE(ScheduleMonitoring),
            K_STR(EMailRecipients), K_STR(NetSendRecipients),  K_STR(SMSRecipients)};
  c.newOrder = {"MonitoryType",       "ActionParameters",   "CheckInterval",   "Filename",
                "Parameters",         "App",                "NotificationStop", "EMailNotification",
                "SMSNotification",    "LessThan",           "NetSendNotification", "StartProcess",
                "StopProcess",        "AlertType",          "AlertOfflineChecks", "ActionOfflineChecks",
                "Alerts",             "Instances",          "ActionType",      "NotifiyBackups",
                "AlertRecipients",    "Host",               "Username",        "Password",
                "Status",             "ScheduleMonitoring", "EMailRecipients", "NetSendRecipients",
                "SMSRecipients"};
  c.schedule = ScheduleOf<M>();
  c.comments = CommentsOf<M>();
  c.create = Make<M>;
  return c;
}

// HOST defaults TimeOut to 5 and TCPConnection to true, and ScheduleMonitoring is its last key.
// Its newOrder moves SMTPUseAuthentication and Status ahead of the POP3 user name.
MonitorClass HostClass() {
  using M = THostMon;
  using K = KeysOf<M>;
  MonitorClass c;
  c.typeWord = "HOST";
  c.keys = {K::Type(),          K_BOOL(EMailNotification), K_BOOL(SMSNotification),  K_BOOL(NetSendNotification),
            K_INTERVAL_MINUTES(10), K_STR(HostType),         K_BOOL(FTPPassive),       K_SECRET(POP3Username),
            K_SECRET(POP3Password), K_SECRET(SMTPUsername),  K_SECRET(SMTPPassword),   K_SECRET(IMAPUsername),
            K_SECRET(IMAPPassword), K_STR(Status),           K_INT_D(TimeOut, 5),      K_STR(Host),
            K_STR(Port),          K_INT(AlertType),          K_INT(Alerts),            K_INT_D(AlertOfflineChecks, 1),
            K_INT_D(ActionOfflineChecks, 1), K_INT(ActionType), K_BOOL(NotifiyBackups), K_BOOL(SMTPUseAuthentication),
            K_STR(AlertRecipients), K_BOOL_TRUE(TCPConnection), K_STR(DNSHost),        K_STR(DNSResult),
            K_STR(EMailRecipients), K_STR(NetSendRecipients), K_STR(SMSRecipients),    K_BOOL_TRUE(ScheduleMonitoring)};
  c.newOrder = {"MonitoryType",    "EMailNotification", "SMSNotification",   "NetSendNotification",
                "CheckInterval",   "HostType",          "FTPPassive",        "SMTPUseAuthentication",
                "Status",          "POP3Username",      "POP3Password",      "SMTPUsername",
                "SMTPPassword",    "IMAPUsername",      "IMAPPassword",      "TimeOut",
                "Host",            "Port",              "AlertType",         "Alerts",
                "AlertOfflineChecks", "ActionOfflineChecks", "ActionType",   "NotifiyBackups",
                "AlertRecipients", "TCPConnection",     "DNSHost",           "DNSResult",
                "EMailRecipients", "NetSendRecipients", "SMSRecipients",     "ScheduleMonitoring"};
  c.schedule = ScheduleOf<M>();
  c.comments = CommentsOf<M>();
  c.create = Make<M>;
  return c;
}

// EVENTLOG's interval default is "ERROR". It has no newOrder and no comments, and NotificatedUsers
// is read only.
MonitorClass EventLogClass() {
  using M = TEventLogMon;
  using K = KeysOf<M>;
  MonitorClass c;
  c.typeWord = "EVENTLOG";
  c.keys = {K::Type(),          K_STR(ActionParameters),   K_INTERVAL_ERROR,           K_BOOL(EMailNotification),
            K_BOOL(SMSNotification), K_BOOL(NetSendNotification), K_BOOL(ActionStart), K_BOOL(ActionStop),
            K_STR(App),           K_STR(Computername),       K_INT(AlertType),           K_INT(Alerts),
            K_INT_D(AlertOfflineChecks, 1), K_INT_D(ActionOfflineChecks, 1), K_INT(ActionType), K_BOOL(NotifiyBackups),
            K_STR(AlertRecipients), K_BOOL_TRUE(ScheduleMonitoring), K_STR(EventLogCategory), K_STR(EventLogID),
            K_STR(EventLogUser),  K_SECRET(Username),        K_SECRET(Password),         K_BOOL(EventType_Information),
            K_BOOL(EventType_Warning), K_BOOL(EventType_Error), K_BOOL(EventType_AuditSuccess),
            K_BOOL(EventType_AuditFailure), K_BOOL(CheckDescription), K_STR(DescriptionText), K_STR(EventSource),
            K_STR(EventLogFile),  K_STR(Status)};
  c.readOnlyKeys = {K_STR(NotificatedUsers)};
  c.schedule = ScheduleOf<M>();
  c.create = Make<M>;
  return c;
}

// DRIVE has no newOrder, so new and edited monitors share one order. FreeSpace is an integer key
// defaulting to 0, and Password is written before Username.
MonitorClass DriveClass() {
  using M = TDriveMon;
  using K = KeysOf<M>;
  MonitorClass c;
  c.typeWord = "DRIVE";
  c.keys = {K::Type(),          K_INTERVAL_MINUTES(10),    K_BOOL(EMailNotification),  K_BOOL(SMSNotification),
            K_BOOL(NetSendNotification), K_INT(AlertType),   K_INT(Alerts),              K_INT_D(AlertOfflineChecks, 1),
            K_INT_D(ActionOfflineChecks, 1), K_INT(ActionType), K_BOOL(NotifiyBackups),  K_STR(AlertRecipients),
            K_STR(Drive),         K_STR(SizeValue),          K_INT(FreeSpace),           K_STR(Status),
            K_STR(EMailRecipients), K_STR(NetSendRecipients), K_STR(SMSRecipients),      K_STR(Cred_Host),
            K_SECRET(Password),   K_SECRET(Username),        K_STR(Computername),        K_BOOL_TRUE(ScheduleMonitoring)};
  c.schedule = ScheduleOf<M>();
  c.create = Make<M>;
  return c;
}

// In DIRECTORY's edited order MonitoryType is the fourth key, while newOrder starts with it,
// followed by FileAgeCheckType.
MonitorClass DirectoryClass() {
  using M = TDirectoryMon;
  using K = KeysOf<M>;
  MonitorClass c;
  c.typeWord = "DIRECTORY";
  c.keys = {K_STR(ActionParameters),  K_BOOL(AlertFileAge),       K_BOOL(CheckFileAgeInMinutes), K::Type(),
            K_STR(FileAgeValue),      K_STR(ActionApp),           K_STR(FileFilter),          K_BOOL(EMailNotification),
            K_BOOL(SMSNotification),  K_BOOL(NetSendNotification), K_BOOL(UseTreshold),       K_INTERVAL_MINUTES(10),
            K_STR(Status),            K_INT(AlertType),           K_STR(FileCount),           K_INT(Treshold),
            K_INT_D(AlertOfflineChecks, 1), K_INT_D(ActionOfflineChecks, 1), K_INT(FileAgeCheckType), K_INT(Alerts),
            K_INT(ActionType),        K_BOOL(NotifiyBackups),     K_STR(AlertRecipients),     K_BOOL_TRUE(ScheduleMonitoring),
            K_STR(EMailRecipients),   K_STR(NetSendRecipients),   K_STR(SMSRecipients),       K_STR(Directory),
            K_BOOL(AlertExists),      K_BOOL(AlertChange),        K_BOOL(AlertSizeUnder),     K_BOOL(AlertSizeOver),
            K_BOOL(AlertContainsString), K_BOOL(AlertFileCount),  K_STR(CheckString),         K_STR(FileExtension),
            K_STR(SizeUnder),         K_STR(SizeOver),            K_STR(ExtendUnit),          K_STR(UnderneathUnit),
            K_STR(Cred_Host),         K_SECRET(Cred_Password),    K_SECRET(Cred_Username)};
  c.newOrder = {"MonitoryType",     "FileAgeCheckType",   "AlertFileAge",      "CheckFileAgeInMinutes",
                "ActionParameters", "FileFilter",         "ActionApp",         "EMailNotification",
                "FileAgeValue",     "SMSNotification",    "NetSendNotification", "CheckInterval",
                "Status",           "UseTreshold",        "AlertType",         "AlertOfflineChecks",
                "ActionOfflineChecks", "FileCount",       "Alerts",            "ActionType",
                "NotifiyBackups",   "AlertRecipients",    "ScheduleMonitoring", "EMailRecipients",
                "NetSendRecipients", "SMSRecipients",     "Directory",         "AlertExists",
                "AlertChange",      "AlertFileCount",     "AlertSizeUnder",    "Treshold",
                "AlertSizeOver",    "AlertContainsString", "CheckString",      "FileExtension",
                "SizeUnder",        "SizeOver",           "ExtendUnit",        "UnderneathUnit",
                "Cred_Host",        "Cred_Password",      "Cred_Username"};
  c.schedule = ScheduleOf<M>();
  c.comments = CommentsOf<M>();
  c.create = Make<M>;
  return c;
}

// SQL's edited order begins with ActionParameters and then MonitoryType; newOrder swaps those two
// and otherwise matches.
MonitorClass SqlClass() {
  using M = TSQLServerMon;
  using K = KeysOf<M>;
  MonitorClass c;
  c.typeWord = "SQL";
  c.keys = {K_STR(ActionParameters), K::Type(),              K_STR(ActionApp),           K_BOOL(EMailNotification),
            K_BOOL(SMSNotification), K_BOOL(NetSendNotification), K_INTERVAL_MINUTES(10), K_SECRET(Username),
            K_SECRET(Password),      K_STR(UserDSN),           K_STR(Status),              K_INT(AlertType),
            K_INT_D(AlertOfflineChecks, 1), K_INT_D(ActionOfflineChecks, 1), K_INT(Alerts), K_INT(ActionType),
            K_BOOL(NotifiyBackups),  K_STR(AlertRecipients),   K_BOOL_TRUE(ScheduleMonitoring), K_STR(EMailRecipients),
            K_STR(NetSendRecipients), K_STR(SMSRecipients)};
  c.newOrder = {"MonitoryType",     "ActionParameters",   "ActionApp",          "EMailNotification",
                "SMSNotification",  "NetSendNotification", "CheckInterval",     "Username",
                "Password",         "UserDSN",            "Status",             "AlertType",
                "AlertOfflineChecks", "ActionOfflineChecks", "Alerts",          "ActionType",
                "NotifiyBackups",   "AlertRecipients",    "ScheduleMonitoring", "EMailRecipients",
                "NetSendRecipients", "SMSRecipients"};
  c.schedule = ScheduleOf<M>();
  c.create = Make<M>;
  return c;
}

// PRINTER has no Status, no ScheduleMonitoring, no Alerts, no schedule and no comments.
// IndexEngineKeys therefore marks Status and ScheduleMonitoring as kNoKey, and Find(EngineKey)
// returns nullptr for them.
MonitorClass PrinterClass() {
  using M = TPrinterMon;
  using K = KeysOf<M>;
  MonitorClass c;
  c.typeWord = "PRINTER";
  c.keys = {K::Type(),          K_BOOL(EMailNotification), K_BOOL(SMSNotification),    K_BOOL(NetSendNotification),
            K_INTERVAL_MINUTES(10), K_STR(PrintServer),      K_STR(PrinterName),         K_INT(AlertType),
            K_INT_D(AlertOfflineChecks, 1), K_INT_D(ActionOfflineChecks, 1), K_INT(ActionType), K_BOOL(NotifiyBackups),
            K_STR(AlertRecipients)};
  c.create = Make<M>;
  return c;
}

// USERGROUP defaults MonType to 1. Its newOrder places MonType after Domain, ahead of Status.
MonitorClass UserGroupClass() {
  using M = TUserGroupMon;
  using K = KeysOf<M>;
  MonitorClass c;
  c.typeWord = "USERGROUP";
  c.keys = {K_STR(ActionParameters), K::Type(),              K_STR(ActionApp),           K_BOOL(EMailNotification),
            K_BOOL(SMSNotification), K_BOOL(NetSendNotification), K_INTERVAL_MINUTES(10), K_STR(User),
            K_STR(Group),            K_STR(Domain),            K_STR(Status),              K_INT(AlertType),
            K_INT_D(AlertOfflineChecks, 1), K_INT_D(MonType, 1), K_INT_D(ActionOfflineChecks, 1), K_INT(Alerts),
            K_INT(ActionType),       K_BOOL(NotifiyBackups),   K_STR(AlertRecipients),     K_BOOL_TRUE(ScheduleMonitoring),
            K_STR(EMailRecipients),  K_STR(NetSendRecipients), K_STR(SMSRecipients)};
  c.newOrder = {"MonitoryType",     "ActionParameters",   "ActionApp",          "EMailNotification",
                "SMSNotification",  "NetSendNotification", "CheckInterval",     "User",
                "Group",            "Domain",             "MonType",            "Status",
                "AlertType",        "AlertOfflineChecks", "ActionOfflineChecks", "Alerts",
                "ActionType",       "NotifiyBackups",     "AlertRecipients",    "ScheduleMonitoring",
                "EMailRecipients",  "NetSendRecipients",  "SMSRecipients"};
  c.schedule = ScheduleOf<M>();
  c.create = Make<M>;
  return c;
}

// WEBSITE defaults TimeOut to 10. Its newOrder differs from keys only by writing Alerts before
// ActionType.
MonitorClass WebSiteClass() {
  using M = TWebSiteMon;
  using K = KeysOf<M>;
  MonitorClass c;
  c.typeWord = "WEBSITE";
  c.keys = {K::Type(),          K_INTERVAL_MINUTES(10),    K_BOOL(EMailNotification),  K_BOOL(SMSNotification),
            K_BOOL(NetSendNotification), K_INT(AlertType),   K_INT_D(AlertOfflineChecks, 1),
            K_INT_D(ActionOfflineChecks, 1), K_INT(ActionType), K_INT(Alerts),           K_BOOL(NotifiyBackups),
            K_STR(AlertRecipients), K_INT_D(TimeOut, 10),    K_STR(URL),                 K_STR(Status),
            K_STR(EMailRecipients), K_STR(NetSendRecipients), K_STR(SMSRecipients),      K_STR(ProxyHost),
            K_STR(ProxyPort),     K_SECRET(ProxyUsername),   K_SECRET(ProxyPassword),    K_BOOL_TRUE(ScheduleMonitoring)};
  c.newOrder = {"MonitoryType",     "CheckInterval",      "EMailNotification",  "SMSNotification",
                "NetSendNotification", "AlertType",       "AlertOfflineChecks", "ActionOfflineChecks",
                "Alerts",           "ActionType",         "NotifiyBackups",     "AlertRecipients",
                "TimeOut",          "URL",                "Status",             "EMailRecipients",
                "NetSendRecipients", "SMSRecipients",     "ProxyHost",          "ProxyPort",
                "ProxyUsername",    "ProxyPassword",      "ScheduleMonitoring"};
  c.schedule = ScheduleOf<M>();
  c.create = Make<M>;
  return c;
}

// ISDN has ten CheckController flags, all defaulting to false. StopSvc and ScheduleMonitoring
// default to true, and the interval defaults to "ERROR".
MonitorClass IsdnClass() {
  using M = TISDNMon;
  using K = KeysOf<M>;
  MonitorClass c;
  c.typeWord = "ISDN";
  c.keys = {K::Type(),          K_STR(ActionParameters),   K_INTERVAL_ERROR,           K_BOOL(EMailNotification),
            K_BOOL(SMSNotification), K_BOOL(NetSendNotification), K_BOOL_TRUE(StopSvc), K_BOOL(ActionStart),
            K_BOOL(ActionStop),   K_STR(App),                K_INT(AlertType),           K_INT(Alerts),
            K_INT_D(AlertOfflineChecks, 1), K_INT_D(ActionOfflineChecks, 1), K_INT(ActionType), K_BOOL(NotifiyBackups),
            K_BOOL_TRUE(ScheduleMonitoring), K_STR(EMailRecipients), K_STR(NetSendRecipients), K_STR(SMSRecipients),
            K_STR(Status),        K_BOOL(CheckController1),  K_BOOL(CheckController2),   K_BOOL(CheckController3),
            K_BOOL(CheckController4), K_BOOL(CheckController5), K_BOOL(CheckController6), K_BOOL(CheckController7),
            K_BOOL(CheckController8), K_BOOL(CheckController9), K_BOOL(CheckController10)};
  c.readOnlyKeys = {K_STR(NotificatedUsers)};
  c.schedule = ScheduleOf<M>();
  c.comments = CommentsOf<M>();
  c.create = Make<M>;
  return c;
}

// ZUNOMAILLOOP's newOrder again differs only by writing Alerts before ActionType. Its
// ScheduleMonitoring lives only in readOnlyKeys, so its engine-key position is 22, one past the 22
// entries of keys.
MonitorClass MailLoopClass() {
  using M = TzunoMailLoopMon;
  using K = KeysOf<M>;
  MonitorClass c;
  c.typeWord = "ZUNOMAILLOOP";
  c.keys = {K::Type(),          K_INTERVAL_MINUTES(10),    K_BOOL(EMailNotification),  K_BOOL(SMSNotification),
            K_BOOL(NetSendNotification), K_INT(AlertType),   K_INT_D(AlertOfflineChecks, 1),
            K_INT_D(ActionOfflineChecks, 1), K_INT(ActionType), K_INT(Alerts),           K_BOOL(NotifiyBackups),
            K_STR(AlertRecipients), K_INT_D(TimeOut, 10),    K_STR(Status),              K_STR(EMailRecipients),
            K_STR(NetSendRecipients), K_STR(SMSRecipients),  K_STR(Mailserver),          K_STR(MailserverPort),
            K_SECRET(MailserverUsername), K_SECRET(MailserverPassword), K_BOOL(UseAuthentication)};
  c.newOrder = {"MonitoryType",     "CheckInterval",      "EMailNotification",  "SMSNotification",
                "NetSendNotification", "AlertType",       "AlertOfflineChecks", "ActionOfflineChecks",
                "Alerts",           "ActionType",         "NotifiyBackups",     "AlertRecipients",
                "TimeOut",          "Status",             "EMailRecipients",    "NetSendRecipients",
                "SMSRecipients",    "Mailserver",         "MailserverPort",     "MailserverUsername",
                "MailserverPassword", "UseAuthentication"};
  // Read with the default true, but no save writes it: the type has no
  // editor and no check that would use it.
  c.readOnlyKeys = {K_BOOL_TRUE(ScheduleMonitoring)};
  c.schedule = ScheduleOf<M>();
  c.create = Make<M>;
  return c;
}

// SCRIPT's newOrder moves ScriptFile from after App to after ScheduleMonitoring. NotificatedUsers
// is read only.
MonitorClass ScriptClass() {
  using M = TScriptMon;
  using K = KeysOf<M>;
  MonitorClass c;
  c.typeWord = "SCRIPT";
  c.keys = {K::Type(),          K_STR(ActionParameters),   K_INTERVAL_ERROR,           K_BOOL(EMailNotification),
            K_BOOL(SMSNotification), K_BOOL(NetSendNotification), K_BOOL(ActionStart), K_BOOL(ActionStop),
            K_STR(App),           K_STR(ScriptFile),         K_STR(Computername),        K_INT(AlertType),
            K_INT(Alerts),        K_INT_D(AlertOfflineChecks, 1), K_INT_D(ActionOfflineChecks, 1), K_INT(ActionType),
            K_BOOL(NotifiyBackups), K_STR(AlertRecipients),  K_BOOL_TRUE(ScheduleMonitoring), K_STR(EMailRecipients),
            K_STR(NetSendRecipients), K_STR(SMSRecipients),  K_STR(Status)};
  c.newOrder = {"MonitoryType",     "ActionParameters",   "CheckInterval",      "EMailNotification",
                "SMSNotification",  "NetSendNotification", "ActionStart",       "ActionStop",
                "App",              "Computername",       "AlertType",          "Alerts",
                "AlertOfflineChecks", "ActionOfflineChecks", "ActionType",      "NotifiyBackups",
                "AlertRecipients",  "ScheduleMonitoring", "ScriptFile",         "EMailRecipients",
                "NetSendRecipients", "SMSRecipients",     "Status"};
  c.readOnlyKeys = {K_STR(NotificatedUsers)};
  c.schedule = ScheduleOf<M>();
  c.create = Make<M>;
  return c;
}

// Fills engineKeys on the finished table. Positions are stored as indices, not pointers, so they
// stay correct when the returned MonitorClass is moved or copied into its static.
MonitorClass Indexed(MonitorClass c) {
  c.IndexEngineKeys();
  return c;
}

#undef K_STR
#undef K_STR_D
#undef K_SECRET
#undef K_INTERVAL_ERROR
#undef K_INTERVAL_MINUTES
#undef K_INT
#undef K_INT_D
#undef K_BOOL
#undef K_BOOL_TRUE

}  // namespace

std::string MonitorKey::DefaultString() const {
  // Interval keys build their default at call time, so 30 gives "30 " plus catalogue text 148.
  // Every other key returns its fixed text, which is empty unless given. Minutes win if a key has
  // both set.
  if (defaultMinutes > 0) return std::to_string(defaultMinutes) + " " + GetResString(kMinuteWordId);
  return std::string(defaultText);
}

// Lookup is linear with an exact, case-sensitive comparison, searching keys before readOnlyKeys. A
// name in both lists therefore resolves to the keys entry, and an unknown name gives nullptr.
const MonitorKey* MonitorClass::Find(std::string_view name) const {
  for (const MonitorKey& key : keys)
    if (key.name == name) return &key;
  for (const MonitorKey& key : readOnlyKeys)
    if (key.name == name) return &key;
  return nullptr;
}

namespace {

// Indexed by the EngineKey value, so this array's order must match the enum's order.
constexpr std::array<std::string_view, kEngineKeys> kEngineKeyNames = {"Status", "CheckInterval",
                                                                       "ScheduleMonitoring", "NotifiyBackups"};

}  // namespace

// The engine's fast lookup on each check. kNotIndexed falls back to the search by name, and kNoKey
// means the class lacks the key. A position p below keys.size() is keys[p]; a higher one is
// readOnlyKeys[p - keys.size()]. For example, ZUNOMAILLOOP's 22 maps to readOnlyKeys[0].
const MonitorKey* MonitorClass::Find(EngineKey key) const {
  const auto which = static_cast<std::size_t>(key);
  const std::int16_t position = engineKeys[which];
  if (position == kNotIndexed) return Find(kEngineKeyNames[which]);
  if (position == kNoKey) return nullptr;
  const auto at = static_cast<std::size_t>(position);
  return at < keys.size() ? &keys[at] : &readOnlyKeys[at - keys.size()];
}

// Resolves each engine key once by name and records its position in the combined numbering that
// Find(EngineKey) reads. It must run after both lists are final, because readOnlyKeys positions
// are offset by keys.size().
void MonitorClass::IndexEngineKeys() {
  for (std::size_t which = 0; which < kEngineKeys; ++which) {
    const MonitorKey* key = Find(kEngineKeyNames[which]);
    // Tells which list Find returned from by checking whether the pointer lies inside keys'
    // contiguous storage.
    const bool own = key && key >= keys.data() && key < keys.data() + keys.size();
    const std::size_t position = !key ? 0
                                 : own ? static_cast<std::size_t>(key - keys.data())
                                       : keys.size() + static_cast<std::size_t>(key - readOnlyKeys.data());
    // A key that was not found is recorded as kNoKey; any other key's position is narrowed to
    // int16.
    engineKeys[which] = key ? static_cast<std::int16_t>(position) : kNoKey;
  }
}

// Edited monitors, and new monitors of a class without newOrder, use keys in table order.
// Otherwise newOrder decides, with each name picking its matching keys entries. readOnlyKeys
// appear in neither order, which is how read-only keys stay unwritten.
std::vector<const MonitorKey*> MonitorClass::WriteOrder(bool newMonitor) const {
  std::vector<const MonitorKey*> order;
  if (!newMonitor || newOrder.empty()) {
    for (const MonitorKey& key : keys) order.push_back(&key);
    return order;
  }
  for (std::string_view name : newOrder)
    for (const MonitorKey& key : keys)
      if (key.name == name) order.push_back(&key);
  return order;
}

const std::vector<const MonitorClass*>& MonitorClasses() {
  // The tables are built once, on the first call, as function-local statics. C++ makes concurrent
  // first calls wait for that single initialisation, and the pointers stay valid for the rest of
  // the program.
  static const MonitorClass service = Indexed(ServiceClass()), file = Indexed(FileClass()),
                            process = Indexed(ProcessClass()), host = Indexed(HostClass()),
                            eventLog = Indexed(EventLogClass()), drive = Indexed(DriveClass()),
                            directory = Indexed(DirectoryClass()), sql = Indexed(SqlClass()),
                            printer = Indexed(PrinterClass()), userGroup = Indexed(UserGroupClass()),
                            webSite = Indexed(WebSiteClass()), isdn = Indexed(IsdnClass()),
                            mailLoop = Indexed(MailLoopClass()), script = Indexed(ScriptClass());
  // This order is the order in which FindMonitorClass searches.
  static const std::vector<const MonitorClass*> all = {&service, &file,    &process,   &host,    &eventLog,
                                                       &drive,   &directory, &sql,     &printer, &userGroup,
                                                       &webSite, &isdn,    &mailLoop,  &script};
  return all;
}

// Compares type words exactly, so letter case counts, and returns nullptr for any other word. The
// first call of either function builds every table.
const MonitorClass* FindMonitorClass(std::string_view typeWord) {
  for (const MonitorClass* c : MonitorClasses())
    if (c->typeWord == typeWord) return c;
  return nullptr;
}

}  // namespace korvane
