#pragma once
// The SMS sender's job: one request of the gateway's folder "SMS/Out/" sent
// through the GSM modem component, then deleted, or moved into
// "SMS/OutError/" when it could not be sent. Every step goes into
// "SMS/sms.log". Nothing waits for a user.

#include <string>
#include <string_view>
#include <vector>

#include "korvane/delivery/gsm_modem.h"

namespace korvane {

// The number with its first "+" replaced by "00"; empty stays empty.
std::string NormalizePhoneNumber(std::string_view number);

// The device of a port name of SMS.ini: a path stays as it is, "COMn" (any
// letter case, n from 1) is /dev/ttyS(n-1), any other name is looked up in
// /dev/.
std::string SerialDeviceName(std::string_view port);

// Text fit for a log line: line breaks at both ends are dropped; control
// characters, and bytes that are not part of valid UTF-8, become "<XX>" with
// the byte in hexadecimal.
std::string PrintableLogText(std::string_view text);

// Appends Message, " at " and the local time of day in the long time format
// as one line (CR LF, Windows-1252) to FileName, which is created when
// missing. The line is made printable first. Never raises; a line that
// cannot be written is dropped.
void AppendLogLine(const std::string& fileName, std::string_view message);

// True when `name` names a file of the request folder itself: not empty,
// not "." or "..", and without "/" or "\".
bool IsPlainRequestName(std::string_view name);

// The sender (the program's hidden main form).
class TfrmMain {
 public:
  TfrmMain();
  TfrmMain(const TfrmMain&) = delete;
  TfrmMain& operator=(const TfrmMain&) = delete;

  // The whole program: Args are the command-line arguments without the
  // program's name. Returns the exit code: 0 when the message was sent, 1
  // otherwise (no argument, a refused name, an unreadable gateway folder, a
  // missing request, or a failure that moved the request).
  int Run(const std::vector<std::string>& args);

  // The component, for its reply timing.
  TPellSms& PellSms() { return pellSms_; }

  // The steps of Run.
  void LoadJob(const std::string& requestName);
  // True when the modem accepted the message.
  bool RunJob();
  void FailJob();
  void MoveJobToError();

  std::string GetSmsIniFile() const;
  std::string GetErrorFolder() const;

  std::string DataFile;
  std::string LogFile;
  std::string ComPort;
  std::string BaudRate;

 private:
  void Log(std::string_view message) const;

  TPellSms pellSms_;
  bool sendFailed_ = false;
  bool jobMoved_ = false;
};

}  // namespace korvane
