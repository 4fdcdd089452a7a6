/*
 * Implements the sender program, which sends one outbox request and ends, along with helpers for
 * log lines, request names, phone numbers and serial ports that the gateway engine calls too. Run
 * checks the request name and file, LoadJob reads the port from the gateway settings and the
 * message and recipient from the request file. RunJob connects the modem component, sends, and
 * deletes the request on success. Each failure path goes through FailJob, which moves the request
 * to the error folder once, or renames it out of the queue.
 */
#include "korvane/delivery/sms_sender.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "korvane/common/sms_gateway.h"
#include "korvane/platform/clock.h"
#include "korvane/platform/codepage.h"
#include "korvane/platform/ini_file.h"

namespace korvane {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxRecipientChars = 255;

// Renders a byte as "<XX>" for log text: a tab gives "<09>".
std::string Hex(unsigned char b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "<%02X>", b);
  return buf;
}

// Length of the valid UTF-8 sequence at Text[Pos] (above ASCII), or 0.
std::size_t Utf8SequenceLength(std::string_view text, std::size_t pos) {
  // Only the lead byte's range and the continuation bytes are checked; a sequence running past the
  // end gives 0.
  const auto b = static_cast<unsigned char>(text[pos]);
  std::size_t length = 0;
  if (b >= 0xC2 && b <= 0xDF)
    length = 2;
  else if (b >= 0xE0 && b <= 0xEF)
    length = 3;
  else if (b >= 0xF0 && b <= 0xF4)
    length = 4;
  else
    return 0;
  if (pos + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i)
    if ((static_cast<unsigned char>(text[pos + i]) & 0xC0) != 0x80) return 0;
  return length;
}

// The first MaxChars characters of a UTF-8 text.
std::string CutChars(std::string_view text, std::size_t maxChars) {
  // Each byte that is not a continuation byte starts a character; the cut falls before the one
  // past maxChars. With maxChars 2, "a", bytes C3 A9, "b" is cut before "b", keeping three bytes.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && ++chars > maxChars)
      return std::string(text.substr(0, i));
  }
  return std::string(text);
}

std::string TimeOfDayText() {
  const std::tm local = CurrentClock().LocalNow();
  char buffer[64];
  // %X is the locale's time form; strftime returns 0 when it does not fit, which yields an empty
  // string.
  const std::size_t n = std::strftime(buffer, sizeof buffer, "%X", &local);
  return std::string(buffer, n);
}

}  // namespace

std::string NormalizePhoneNumber(std::string_view number) {
  std::string result(number);
  const auto plus = result.find('+');
  // Only the first '+' is replaced: "+4930" becomes "004930".
  if (plus != std::string::npos) result.replace(plus, 1, "00");
  return result;
}

std::string SerialDeviceName(std::string_view port) {
  // An empty name, or one holding a slash, is returned as it stands.
  if (port.empty() || port.find('/') != std::string_view::npos) return std::string(port);
  if (port.size() > 3 && AnsiEqualNoCase(port.substr(0, 3), "COM")) {
    const std::string_view digits = port.substr(3);
    // At most six digits keep stol within range; COM numbers start at 1, so "COM3" maps to
    // "/dev/ttyS2".
    bool allDigits = digits.size() <= 6;
    for (const char c : digits) allDigits = allDigits && c >= '0' && c <= '9';
    if (allDigits) {
      const long n = std::stol(std::string(digits));
      if (n >= 1) return "/dev/ttyS" + std::to_string(n - 1);
    }
  }
  // Anything else, "COM0" and names such as "ttyUSB0" included, is taken as a name under /dev.
  return "/dev/" + std::string(port);
}

std::string PrintableLogText(std::string_view text) {
  const auto isBreak = [](char c) { return c == '\r' || c == '\n'; };
  while (!text.empty() && isBreak(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBreak(text.back())) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  // Inner line breaks, control bytes and bytes that start no valid UTF-8 sequence become <XX>, so
  // a message stays on one log line: "a", LF, "b" becomes "a<0A>b".
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b < 0x7F) {
      out += text[i++];
    } else if (const std::size_t length = b >= 0x80 ? Utf8SequenceLength(text, i) : 0; length > 0) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      out += Hex(b);
      ++i;
    }
  }
  return out;
}

void AppendLogLine(const std::string& fileName, std::string_view message) {
  // The cleaned text is converted to the ANSI code page and ended with CR LF.
  const std::string line = Utf8ToAnsi(PrintableLogText(message) + " at " + TimeOfDayText()) + "\r\n";
  const int fd = ::open(fileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;  // nowhere to log: the line is dropped
  // One write per line, so that lines of two writers never mix.
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(fd, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    // A write error other than EINTR, or a zero-byte write, abandons the rest of the line.
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// Accepts any non-empty name other than "." and ".." that holds neither slash nor backslash, so,
// appended to the outbox path, it names an entry of that folder itself.
bool IsPlainRequestName(std::string_view name) {
  // ".." inside a name ("10..x.sms") names a file of the folder all the same.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos;
}

// ---- TfrmMain ----

TfrmMain::TfrmMain() {
  // A send failure marks sendFailed_ and sets the request aside at once, so RunJob afterwards
  // neither deletes it nor moves it a second time.
  pellSms_.MaxBufferSize = 8192;
  pellSms_.SmsSend().PhoneNumType = ntUnknown;
  pellSms_.EnableLog = true;
  pellSms_.OnLog = [this](TLogType, const std::string& text) { Log(text); };
  pellSms_.OnConnect = [this] { Log("OnConnect event triggered"); };
  pellSms_.OnSendSmsSuccess = [this](TSmsSend&) { Log("SendSMSSuccess event triggered"); };
  pellSms_.OnSendSmsFail = [this](TSmsSend&) {
    sendFailed_ = true;
    Log("SendSMSFail event triggered");
    FailJob();
  };
}

void TfrmMain::Log(std::string_view message) const {
  // Messages logged before LogFile is set are dropped.
  if (!LogFile.empty()) AppendLogLine(LogFile, message);
}

std::string TfrmMain::GetSmsIniFile() const { return GetSmsIniFileName(); }

std::string TfrmMain::GetErrorFolder() const { return GetSmsDir() + "OutError/"; }

int TfrmMain::Run(const std::vector<std::string>& args) {
  if (args.empty()) return 1;
  const std::string& requestName = args.front();
  std::string smsDir;
  try {
    smsDir = GetSmsDir();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "TextoraPanel: the SMS gateway's folder cannot be read: %s\n", e.what());
    return 1;
  }
  // Set before the name check so that a refused name is logged too.
  LogFile = smsDir + "sms.log";
  if (!IsPlainRequestName(requestName)) {
    Log("Request name refused: " + requestName);
    return 1;
  }
  try {
    LoadJob(requestName);
  } catch (const std::exception& e) {
    Log(std::string("Request cannot be loaded: ") + e.what());
    FailJob();
    return 1;
  }
  std::error_code ec;
  // symlink_status does not follow links, so a link or any non-regular entry counts as not found.
  if (!fs::is_regular_file(fs::symlink_status(DataFile, ec))) {
    // Gone already (or no request at all): nothing to send, nothing to move.
    Log("Request not found: " + DataFile);
    return 1;
  }
  // The open proves the file is readable; O_NOFOLLOW refuses a link put in its place and
  // O_NONBLOCK keeps the open itself from blocking.
  if (const int fd = ::open(DataFile.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC); fd >= 0) {
    ::close(fd);
  } else {
    // Sent as it reads (empty) it would only fail at the modem: set aside now.
    Log("Request cannot be read: " + DataFile + " (" + std::strerror(errno) + ")");
    FailJob();
    return 1;
  }
  return RunJob() ? 0 : 1;
}

void TfrmMain::LoadJob(const std::string& requestName) {
  const std::string smsDir = GetSmsDir();
  DataFile = smsDir + "Out/" + requestName;
  LogFile = smsDir + "sms.log";
  // The port comes from the gateway-wide settings file, the message and recipient from the request
  // file itself.
  const IniFile settings(GetSmsIniFile());
  ComPort = settings.ReadString("SMS", "Port", "");
  BaudRate = settings.ReadString("SMS", "BaudRate", "");
  const IniFile request(DataFile);
  pellSms_.SmsSend().SetSmsMsg(request.ReadString("SMS", "MessageText", ""));
  pellSms_.SmsSend().PhoneDestn =
      NormalizePhoneNumber(CutChars(request.ReadString("SMS", "RecipientNumber", ""), kMaxRecipientChars));
  pellSms_.SmsSend().PhoneNumType = ntUnknown;
  pellSms_.EnableLog = true;
  // Line speed and format are set by the component's connect (19200 baud,
  // 8 data bits, no parity, one stop bit), whatever SMS.ini holds.
  pellSms_.Port = SerialDeviceName(ComPort);
}

bool TfrmMain::RunJob() {
  bool sent = false;
  try {
    pellSms_.Connect();
    // A failed connection sets the request aside and the run exits with 1.
    if (!pellSms_.Connected()) {
      FailJob();
      return false;
    }
    pellSms_.SendSms();
    pellSms_.Disconnect();
    // sendFailed_ is set by the OnSendSmsFail handler during SendSms, which has already moved the
    // request.
    sent = !sendFailed_;
    if (sent) {
      std::error_code ec;
      fs::remove(DataFile, ec);
      // A request left behind would be sent a second time.
      if (ec) Log("Request cannot be deleted: " + DataFile + " (" + ec.message() + ")");
    }
  } catch (const std::exception& e) {
    Log(e.what());
    // Only a failure before the send succeeded moves the request aside.
    if (!sent) FailJob();
  }
  return sent;
}

void TfrmMain::FailJob() {
  MoveJobToError();
  pellSms_.Disconnect();
}

void TfrmMain::MoveJobToError() {
  // The handler and RunJob may both call FailJob; this flag makes the move happen at most once per
  // run.
  if (jobMoved_) return;
  jobMoved_ = true;
  std::error_code ec;
  // Nothing to do when the request is already gone.
  if (!fs::exists(fs::symlink_status(DataFile, ec))) return;
  const std::string name = fs::path(DataFile).filename().string();
  std::string reason;
  std::string folder;
  try {
    folder = GetErrorFolder();
    fs::create_directories(folder, ec);
    // Raised so that every failure reaches the same fallback below.
    if (ec) throw fs::filesystem_error("cannot create the folder", folder, ec);
    const std::string target = folder + name;
    fs::rename(DataFile, target, ec);  // replaces an older file of that name
    if (ec) {
      // Another file system: a whole copy first, then into place at once.
      const std::string temporary = folder + "." + name + ".tmp";
      // These calls throw on failure and end in the catch below, which removes the temporary copy.
      fs::copy_file(DataFile, temporary, fs::copy_options::overwrite_existing);
      fs::rename(temporary, target);
      fs::remove(DataFile);
    }
    return;
  } catch (const std::exception& e) {
    reason = e.what();
    if (!folder.empty()) fs::remove(folder + "." + name + ".tmp", ec);
  }
  // The request must neither be lost nor stay first in the queue: it keeps
  // its content under a name that no longer ends in ".sms".
  std::string kept = DataFile + ".failed";
  // Looks for a free name: "a.sms.failed", then "a.sms.failed1" and so on, up to
  // "a.sms.failed999".
  for (int n = 1; fs::exists(fs::symlink_status(kept, ec)) && n < 1000; ++n)
    kept = DataFile + ".failed" + std::to_string(n);
  fs::rename(DataFile, kept, ec);
  // If even this rename fails, the request stays in the outbox under its own name.
  if (ec) {
    Log("Request cannot be moved to " + folder + " (" + reason + ") nor renamed: " + DataFile + " (" + ec.message() +
        ")");
    return;
  }
  Log("Request cannot be moved to " + folder + " (" + reason + "); kept as " + fs::path(kept).filename().string());
}

}  // namespace korvane
