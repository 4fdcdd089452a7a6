#pragma once
// The program settings of the installation, kept in "Korvane.ini" of the
// installation folder (GetIniFileName). Every user creates an object, loads
// it, reads what it needs and drops it: nothing is cached, so a saved change
// takes effect at the next Load anywhere.

#include <cstdint>
#include <string>

namespace korvane {

class TConfiguration {
 public:
  // --- section SMTP ---
  std::string Host;
  std::string Port;               // default "25"
  std::string Username;           // enciphered in the file
  std::string Password;           // enciphered in the file
  std::string Sendername;
  std::string Senderaddress;      // written as "SenderAddress"
  std::string RecipientName;
  std::string RecipientAddress;
  std::string DefaultRecipient;
  std::string Subject;
  bool UseAuthentication = false;
  bool HighPriority = false;
  bool SendHTMLALerts = false;

  // --- section General ---
  bool AlwaysNotify = false;
  bool OverwriteLog = false;
  bool BackupLog = false;
  bool AutoStart = false;         // written as "Autostart"
  std::int32_t MaxNotifications = 0;   // default 1
  bool UseLog = false;
  std::int32_t LogFileSize = 0;        // kilobytes, default 10
  bool UseTray = false;
  std::int32_t AppStartCount = 0;      // default 1
  bool AlwaysStartAlertApp = false;    // default true
  bool AppAlreadyRunning = false;      // default true
  bool NotifiyOnce = false;
  bool NotifiyBackups = false;
  bool WarnForMessenger = false;
  bool AlwaysStartProcess = false;     // default true
  std::int32_t ProcessStartCount = 0;  // default 0
  std::int32_t LogRefreshInterval = 0; // seconds, default 10
  bool EnableDBLogging = false;        // default true

  // --- section SMS (not the SMS gateway's settings file) ---
  bool Modem = false;             // default true
  std::string PIN;                // enciphered in the file
  std::string Protocol;
  std::string SMSC;
  std::string Sender;
  std::string ComPort;
  std::string Recipient;
  std::string InitializeString;
  std::string Parity;
  std::string StopBits;
  std::string BaudRate;
  std::string DataBits;
  bool QuerryPIN = false;

  // --- section NetSend ---
  std::string Destination;

  // --- section Services ---
  bool AlwaysControlSvc = false;  // default true
  std::string Restarts;           // default "0"

  // --- section Proxy ---
  std::int32_t ProxyPort = 0;     // default 0
  std::string ProxyServer;
  std::string ProxyUsername;      // enciphered in the file
  std::string ProxyPassword;      // enciphered in the file
  std::string SOCKSProxy;
  std::string SOCKSPort;

  // --- section Summary (keys Username and Password of that section) ---
  bool GenerateSummary = false;
  std::string SummaryFile;
  std::int32_t SummaryInterval = 0;   // default 1
  std::string SummaryUsername;        // key "Username", enciphered in the file
  std::string SummaryPassword;        // key "Password", enciphered in the file
  std::string Computername;           // enciphered in the file

  // Not stored: the full name of the text log, GetAppPath() +
  // "Log/Kv_LogFile.log", set by every Load.
  std::string LogFile;

  // Reads every key of "Korvane.ini" (a key that is missing, or holds no
  // number where one is due, gives its default) and sets LogFile. A missing
  // file gives every default. Never writes.
  void Load();
  // Writes every key, in the order of the sections above, as one update of
  // the file. A file made here is readable by its owner only (it holds
  // enciphered secrets). Keys the model does not know stay. Raises IniError
  // when the file cannot be written; the file is then unchanged.
  void Save() const;

  bool operator==(const TConfiguration&) const = default;
};

}  // namespace korvane
