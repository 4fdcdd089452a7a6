#pragma once
// The SMS settings: section "SMS" of the SMS gateway's "SMS/SMS.ini"
// (GetSmsIniFileName). The engine links the loading half only; Save lives in
// the library korvane_config_save.

#include <string>

namespace korvane {

class TSMSConfig {
 public:
  bool QuerryPIN = false;        // the modem asks for a PIN
  std::string Port;              // serial port of the GSM modem ("COM1" when missing)
  std::string DefaultRecipient;  // default SMS recipient of the monitor editors
  std::string PIN;               // plain; stored enciphered
  std::string BaudRate;          // the port's speed as text ("9600" when missing)
  std::string LogFile;           // the SMS sender's log file
  std::string DataFormat;        // "0", "8,n,1" or "7,e,1"
  std::string DeviceName;        // read only; nothing writes it

  // Reads the keys with their defaults, deciphering PIN. A missing file gives
  // the defaults. Raises RegistryError when the gateway's AppPath is missing.
  void Load();
  // Writes the seven keys QuerryPIN, Port, DefaultRecipient, PIN (enciphered),
  // BaudRate, LogFile and DataFormat, in this order, and nothing else; a new
  // file is readable by its owner only. Raises IniError when the file cannot
  // be written (for example because its folder is missing).
  void Save() const;
};

}  // namespace korvane
