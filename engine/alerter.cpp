// The alerter: recipients, the texts of every monitor type, the decision and
// the sending.

#include "korvane/engine/alerter.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <set>
#include <utility>

#include "korvane/common/address_book.h"
#include "korvane/common/file_utils.h"
#include "korvane/common/paths.h"
#include "korvane/common/sms_gateway.h"
#include "korvane/common/sms_request.h"
#include "korvane/common/text_log.h"
#include "korvane/common/texts.h"
#include "korvane/config/configuration.h"
#include "korvane/config/monitoring.h"
#include "korvane/engine/actions.h"
#include "korvane/engine/alert_channels.h"
#include "korvane/engine/check_frame.h"
#include "korvane/engine/check_lanes.h"
#include "korvane/engine/engine.h"
#include "korvane/engine/engine_stop.h"
#include "korvane/engine/monitor_schedule.h"
#include "korvane/engine/peer_turns.h"
#include "korvane/engine/status_files.h"
#include "korvane/engine/turn_gate.h"
#include "korvane/platform/ini_file.h"
#include "korvane/platform/service_backend.h"

namespace korvane {

namespace {

const std::string kQ = "\"";
const std::string kNL(kNetLineMark);

std::string T(int id) { return GetResString(id); }

// A field of the monitor as text: a string as it is, a number in decimal, a
// flag as "1" or "0"; "" when the class has no such key.
std::string Value(const TMonitoring& monitor, std::string_view key) {
  if (const std::string* s = monitor.StringField(key)) return *s;
  if (const std::int32_t* i = monitor.IntegerField(key)) return std::to_string(*i);
  if (const bool* b = monitor.BoolField(key)) return *b ? "1" : "0";
  return {};
}

bool Flag(const TMonitoring& monitor, std::string_view key) {
  const bool* b = monitor.BoolField(key);
  return b && *b;
}

// The file-name part of a path.
std::string NameOf(std::string_view path) {
  const auto cut = path.find_last_of("\\/:");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

std::string Trim(std::string_view text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(' ') - first + 1));
}

// The computer a notice names: the monitor's own computer setting for the
// kinds that have one, else this computer.
std::string NoticeComputer(const TMonitoring& monitor, bool backToNormal) {
  const std::string_view type = monitor.TypeWord();
  std::string computer;
  if (type == "SERVICE" || (backToNormal && type == "DRIVE"))
    computer = Value(monitor, "Computername");
  else if (type == "PROCESS")
    computer = Value(monitor, "Host");
  return computer.empty() ? LocalComputerName() : computer;
}

// The date words for the language set now (German when none is set).
std::string DateText() { return DateTimeText(GetLanguage()); }

struct Details {
  std::string mail;
  std::string net;
  std::string sms;
};

using FailureBuilder = std::function<Details(const TMonitoring& m, const std::string& c, int failureKind,
                                             std::string_view fileName)>;

Details FileFailureDetails(const TMonitoring& m, int failureKind) {
  const std::string f = Value(m, "Filename");
  const std::string name = NameOf(f);
  switch (failureKind) {
    case kFileSizeChanged:
      return {T(198) + f + " " + T(387) + ".", T(198) + f + " " + T(387) + kNL, T(198) + " " + name + " " + T(387)};
    case kFileLarger: {
      const std::string v = Value(m, "ExtSize");
      return {T(207) + f + " " + T(390) + " " + v + ".", T(207) + f + " " + T(390) + " " + v + kNL,
              T(207) + " " + name + " " + T(390) + " " + v};
    }
    case kFileSmaller: {
      const std::string v = Value(m, "UnderneathSize");
      return {T(207) + f + " " + T(389) + " " + v + ".", T(207) + f + " " + T(389) + " " + v + kNL,
              T(207) + " " + name + " " + T(389) + " " + v};
    }
    case kFileContainsText: {
      const std::string s = kQ + Value(m, "AlertString") + kQ;
      return {T(198) + f + " " + T(388) + " " + s + ".", T(198) + f + " " + T(388) + " " + s + kNL,
              T(198) + " " + name + " " + T(388) + " " + s};
    }
    case kFileExists:
      return {T(198) + f + " " + T(402) + ".", T(198) + f + " " + T(402), T(42) + " " + name + " " + T(402)};
    case kFileMissing:
      return {T(198) + f + " " + T(403) + ".", T(198) + f + " " + T(403), T(42) + " " + name + " " + T(403)};
    default:
      return {};
  }
}

Details DirectoryFailureDetails(const TMonitoring& m, int failureKind, std::string_view fileName) {
  const std::string r = Value(m, "Directory");
  const std::string qr = kQ + r + kQ;
  // Mail and network message share the detail; the network one ends with a line mark.
  auto same = [](std::string mail, std::string sms) { return Details{mail, mail + kNL, std::move(sms)}; };
  switch (failureKind) {
    case kDirectoryChanged:
      return same(T(225) + qr + " " + T(200), qr + " " + T(200));
    case kDirectoryExists:
      return same(T(225) + qr + " " + T(402), qr + " " + T(402));
    case kDirectorySizeOver: {
      const std::string tail = T(465) + Value(m, "SizeOver") + " " + Value(m, "ExtendUnit");
      return same(T(225) + qr + tail, qr + tail);
    }
    case kDirectorySizeUnder: {
      const std::string tail = T(464) + Value(m, "SizeUnder") + " " + Value(m, "UnderneathUnit");
      return same(T(225) + qr + tail, qr + tail);
    }
    case kDirectoryContainsText: {
      const bool endsWithSeparator = !r.empty() && (r.back() == '/' || r.back() == '\\');
      const std::string path = r + (endsWithSeparator ? "" : "/") + std::string(fileName);
      const std::string s = " " + T(388) + " " + kQ + Value(m, "CheckString") + kQ;
      return same(T(198) + kQ + path + kQ + s, T(198) + kQ + std::string(fileName) + kQ + s);
    }
    case kDirectoryFileAge: {
      const std::string tail = " " + T(488) + " " + Value(m, "FileAgeValue") + " " +
                               T(Flag(m, "CheckFileAgeInMinutes") ? 148 : 149);
      return same(T(225) + qr + tail, qr + tail);
    }
    case kDirectoryFileCount: {
      const std::string text = T(225) + qr + " " + T(530) + " " + Value(m, "FileCount") + " " + T(131);
      return same(text, text);
    }
    default:
      return {};
  }
}

Details HostFailureDetails(const TMonitoring& m) {
  const std::string h = Value(m, "Host");
  const std::string p = Value(m, "Port");
  const std::string type = Value(m, "HostType");
  if (type == "Ping") return {T(203) + h + " " + T(220), T(203) + h + " " + T(220) + kNL, T(203) + h + T(231)};
  const std::string portText = T(203) + h + T(219) + p + " " + T(220);
  if (type == "DNS")
    return {Trim(T(397) + " " + kQ + Value(m, "DNSHost") + kQ + " " + T(398) + " " + h + " " + T(399)) + ".",
            portText + kNL, T(203) + h + T(219) + T(231)};
  return {portText, portText + kNL, T(203) + h + T(219) + T(231)};
}

const std::map<std::string_view, FailureBuilder>& FailureBuilders() {
  static const std::map<std::string_view, FailureBuilder> builders{
      {"SERVICE",
       [](const TMonitoring& m, const std::string& c, int, std::string_view) {
         const std::string n = Value(m, "DisplayName");
         return Details{T(201) + kQ + n + kQ + T(209) + ".", T(201) + n + T(209) + kNL,
                        T(41) + " " + n + " (" + c + ")" + T(209)};
       }},
      {"SQL",
       [](const TMonitoring& m, const std::string&, int, std::string_view) {
         const std::string n = Value(m, "UserDSN");
         return Details{T(260) + " " + kQ + n + kQ + T(231) + ".", T(260) + " " + n + T(231) + kNL,
                        T(260) + " " + n + T(231)};
       }},
      {"PROCESS",
       [](const TMonitoring& m, const std::string& c, int, std::string_view) {
         const std::string p = Value(m, "Filename");
         const std::string text = T(381) + " " + kQ + p + kQ + " (" + c + ")" + T(523) + " " +
                                  T(Flag(m, "LessThan") ? 521 : 520) + " " + Value(m, "Instances") + " " + T(524) +
                                  ".";
         return Details{text, text, T(180) + ": " + p + " (" + c + ")"};
       }},
      {"DRIVE",
       [](const TMonitoring& m, const std::string&, int, std::string_view) {
         const std::string x = Value(m, "Drive");
         const std::string text =
             T(281) + " " + x + " " + T(282) + " " + Value(m, "FreeSpace") + " " + Value(m, "SizeValue");
         return Details{text + ".", text + kNL, T(44) + " " + x + " " + T(283)};
       }},
      {"WEBSITE",
       [](const TMonitoring& m, const std::string&, int, std::string_view) {
         const std::string text = T(394) + " " + Value(m, "URL") + T(231);
         return Details{text + ".", text + kNL, text};
       }},
      {"HOST", [](const TMonitoring& m, const std::string&, int, std::string_view) { return HostFailureDetails(m); }},
      {"SCRIPT",
       [](const TMonitoring& m, const std::string&, int, std::string_view) {
         const std::string f = Value(m, "ScriptFile");
         return Details{T(435) + " " + f + " " + T(436) + ".", T(435) + " " + f + " " + T(436) + "." + kNL,
                        T(435) + " " + NameOf(f) + " " + T(436) + "."};
       }},
      {"FILE", [](const TMonitoring& m, const std::string&, int kind,
                  std::string_view) { return FileFailureDetails(m, kind); }},
      {"DIRECTORY", [](const TMonitoring& m, const std::string&, int kind,
                       std::string_view file) { return DirectoryFailureDetails(m, kind, file); }},
      {"ISDN",
       [](const TMonitoring&, const std::string&, int, std::string_view) {
         return Details{T(549), T(549) + kNL, T(549)};
       }},
  };
  return builders;
}

// The back-to-normal detail of a type: e-mail, network and SMS.
Details BackOkDetails(const TMonitoring& m) {
  const std::string_view type = m.TypeWord();
  const std::string ok = " " + T(539);
  auto same = [](std::string text, std::string sms) { return Details{text, text, std::move(sms)}; };
  if (type == "SERVICE") {
    const std::string text = T(201) + kQ + Value(m, "DisplayName") + kQ + ok;
    return same(text + ".", text);
  }
  if (type == "SQL") return same(T(260) + " " + kQ + Value(m, "UserDSN") + kQ + ok + ".", {});
  if (type == "PROCESS") return same(T(381) + " " + kQ + Value(m, "Filename") + kQ + ok + ".", {});
  if (type == "DRIVE") {
    const std::string text = T(44) + " " + kQ + Value(m, "Drive") + kQ + ok;
    return same(text + ".", text);
  }
  if (type == "WEBSITE") return same(T(394) + " " + Value(m, "URL") + ok + ".", {});
  if (type == "HOST") {
    const std::string tail = Value(m, "Host") + T(219) + Value(m, "Port") + ok;
    return same(T(203) + tail + ".", "Host " + tail);
  }
  if (type == "SCRIPT") return same(T(435) + " " + kQ + Value(m, "ScriptFile") + kQ + ok + ".", {});
  if (type == "DIRECTORY") return same(T(225) + kQ + Value(m, "Directory") + kQ + ok + ".", {});
  if (type == "FILE") {
    const std::string f = Value(m, "Filename");
    return {T(198) + f + ok + ".", T(198) + kQ + f + kQ + ok + ".", T(198) + kQ + f + kQ + ok};
  }
  if (type == "ISDN") {
    // No SMS text of its own: the detail without its full stop, so the SMS
    // recipients are not sent an empty message.
    return {T(550) + ok + ".", T(550) + ok + ".", T(550) + ok};
  }
  return {};
}

// SMS detail "the same as the e-mail detail".
void SmsFromMail(Details& d) {
  if (d.sms.empty()) d.sms = d.mail;
}

// The classes whose monitors are alerted for.
bool IsAlertedClass(std::string_view className) {
  static const std::set<std::string, std::less<>> names{
      "TServiceMon", "TFileMon",   "TProcessMon",   "TSQLServerMon", "TDriveMon",  "TWebSiteMon",
      "THostMon",    "TScriptMon", "TDirectoryMon", "TISDNMon",      "TEventLogMon", "TUserGroupMon"};
  return names.count(className) > 0;
}

// A recipient that holds a control character would break the line it goes
// into (a mail header, a request file).
bool HasControlCharacter(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

}  // namespace

std::string_view EventTypeWord(int type) {
  static constexpr std::string_view kWords[] = {"Success",     "Error",         "Warning",
                                                "Information", "Audit success", "Audit failure"};
  return type >= 0 && type < 6 ? kWords[type] : std::string_view();
}

std::vector<std::string> SplitCommaText(std::string_view text) {
  std::vector<std::string> items;
  std::size_t i = 0;
  const std::size_t n = text.size();
  auto isBlank = [&](std::size_t at) { return static_cast<unsigned char>(text[at]) <= ' '; };
  while (i < n && isBlank(i)) ++i;
  while (i < n) {
    std::string item;
    if (text[i] == '"') {
      ++i;
      while (i < n) {
        if (text[i] == '"') {
          if (i + 1 < n && text[i + 1] == '"') {
            item += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        item += text[i++];
      }
    } else {
      while (i < n && !isBlank(i) && text[i] != ',') item += text[i++];
    }
    items.push_back(std::move(item));
    while (i < n && isBlank(i)) ++i;
    if (i < n && text[i] == ',') {
      if (i + 1 == n) items.emplace_back();
      ++i;
      while (i < n && isBlank(i)) ++i;
    }
  }
  return items;
}

std::string CutSmsText(std::string_view text) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // inside a character
    if (characters == kSmsTextLimit) return std::string(text.substr(0, i));
    ++characters;
  }
  return std::string(text);
}

TAlerter::TAlerter(AlertChannels& channels) : channels_(channels) {}

void TAlerter::LoadRecipients() {
  const std::string section = std::to_string(Index);
  const bool named = ClassName == "TEventLogMon";
  std::string names;
  // One look at the engine's view: a notice parses no copy of the file.
  ReadMonitorFile(MonitorFile, [&](const IniDocument& doc) {
    EMailRecipients = SplitCommaText(doc.ReadString(section, "EMailRecipients", ""));
    NetSendRecipients = SplitCommaText(doc.ReadString(section, "NetSendRecipients", ""));
    SMSRecipients = SplitCommaText(doc.ReadString(section, "SMSRecipients", ""));
    if (named) names = doc.ReadString(section, "AlertRecipients", "");
  });
  if (!named) return;
  for (const std::string& name : SplitCommaText(names)) {
    if (name.empty()) continue;
    const int entry = FindAddressBookEntry(name);
    if (entry < 0) {
      LogLineNoThrow("Alert recipient \"" + name + "\" of monitor " + section + " is not in the address book");
      continue;
    }
    if (std::string mail = ReadAddressBookEMail(entry); !mail.empty()) EMailRecipients.push_back(std::move(mail));
    if (std::string phone = ReadAddressBookPhone(entry); !phone.empty()) SMSRecipients.push_back(std::move(phone));
    if (std::string host = ReadAddressBookHost(entry); !host.empty()) NetSendRecipients.push_back(std::move(host));
  }
}

void TAlerter::BuildFailureTexts(const TMonitoring& monitor, int failureKind, std::string_view fileName,
                                 const std::vector<std::string>& actionResults) {
  const std::string c = NoticeComputer(monitor, false);
  Details d;
  const auto& builders = FailureBuilders();
  if (auto it = builders.find(monitor.TypeWord()); it != builders.end()) d = it->second(monitor, c, failureKind, fileName);

  MailLines = {T(194) + c + T(226) + DateText(), "", "Details:", d.mail};
  if (!actionResults.empty()) {
    MailLines.insert(MailLines.end(), {"", "", T(75) + ":"});
    MailLines.insert(MailLines.end(), actionResults.begin(), actionResults.end());
  }
  MailLines.insert(MailLines.end(), {"", "", T(196) + ".", T(197)});
  NetText = T(194) + c + T(195) + kNL + kNL + d.net;
  SmsText = CutSmsText(d.sms);
}

void TAlerter::BuildEventLogFailureTexts(const TMonitoring& monitor, const EventLogEntry& entry) {
  const std::string c = NoticeComputer(monitor, false);
  const std::string user = entry.userName.empty() ? "N/A" : entry.userName;
  const std::string type(EventTypeWord(entry.type));
  MailLines = {T(194) + c + T(226) + DateText(),
               "",
               "Details:",
               "The following EventLog entry was added:",
               "",
               "Source name:" + entry.sourceName,
               "Username: " + user,
               "Date/Time: " + DateTimeToText(entry.generated),
               std::to_string(entry.eventId),
               "",
               "Category: " + entry.category,
               "Type: " + type,
               "",
               "Description:" + entry.strings,
               "",
               "",
               T(196) + ".",
               T(197)};
  // The network message and the SMS carry the entry's key facts, so their
  // recipients are not sent an empty text.
  NetText = T(194) + c + T(195) + kNL + kNL + "The following EventLog entry was added:" + kNL + "Source name:" +
            entry.sourceName + kNL + "Type: " + type + kNL + std::to_string(entry.eventId) + kNL +
            "Description:" + entry.strings + kNL;
  SmsText = CutSmsText("Source name:" + entry.sourceName + " (" + c + ") " + std::to_string(entry.eventId) +
                       " Type: " + type + " Description:" + entry.strings);
}

void TAlerter::BuildBackOkTexts(const TMonitoring& monitor) {
  const std::string_view type = monitor.TypeWord();
  const std::string c = NoticeComputer(monitor, true);
  Details d = BackOkDetails(monitor);
  SmsFromMail(d);

  MailLines.clear();
  if (type == "SERVICE" || type == "DRIVE" || type == "PROCESS") {
    MailLines = {"Computer: " + c, T(538) + ": " + DateText()};
  } else if (type == "FILE" || type == "HOST" || type == "WEBSITE" || type == "DIRECTORY" || type == "SCRIPT") {
    MailLines = {T(538) + ": " + DateText()};
  }
  MailLines.insert(MailLines.end(), {"", "Details:", d.mail, "", "", T(196) + ".", T(197)});
  NetText = (type == "SERVICE" ? "Computer: " + c + kNL + kNL : kNL) + d.net + kNL;
  SmsText = CutSmsText(d.sms);
}

bool TAlerter::ShouldNotify(const TMonitoring& monitor) const {
  if (!IsAlertedClass(ClassName)) return false;
  const NoticeMode read = ReadNoticeMode(MonitorFile, Index, "AlertType", "AlertOfflineChecks");
  const int failures = monitor.FailureCount.load();
  bool repeat = false;
  if (ClassName == "TEventLogMon") {
    // An event-log monitor sends a notice per matching entry, several in
    // one check: its passes, not its failures, give the rhythm.
    const int passes = monitor.PassCount.load();
    repeat = passes <= 1 || passes % std::max(read.checks, 1) == 0;
  } else {
    repeat = RepeatDue(failures, read.checks);
  }
  return NoticeModeDue(read.mode, failures == 1, repeat);
}

bool TAlerter::ShouldSend(const TMonitoring& monitor) {
  try {
    return ShouldNotify(monitor);
  } catch (const std::exception& e) {
    LogLineNoThrow("Alert of monitor " + std::to_string(Index) + " not sent: " + e.what());
    return false;
  }
}

void TAlerter::Send(const TMonitoring& monitor) {
  if (ShouldSend(monitor)) SendToRecipients();
}

Task<void> TAlerter::SendAsync(const TMonitoring& monitor) {
  if (ShouldSend(monitor)) co_await SendToRecipientsAsync();
}

struct TAlerter::Sending {
  // The network messages and SMS requests have gone out (once per sending).
  bool quickSent = false;
  // The mail under way was given up by its giveUp (the stop's mail bound).
  bool gaveUp = false;
  // Read at the first mail, once for all of them.
  std::optional<TConfiguration> settings;
};

void TAlerter::SendToRecipients() {
  Sending sending;
  for (const std::string& address : EMailRecipients) SendOneMail(sending, address);
  SendQuickChannels(sending);
}

Task<void> TAlerter::SendToRecipientsAsync() {
  Sending sending;
  for (const std::string& address : EMailRecipients) co_await SendOneMailAsync(sending, address);
  SendQuickChannels(sending);
}

std::string TAlerter::MonitorName() const { return "monitor " + std::to_string(Index); }

bool TAlerter::UsableRecipient(const std::string& recipient, std::string_view channel) const {
  if (recipient.empty()) return false;
  if (HasControlCharacter(recipient)) {
    LogLineNoThrow(std::string(channel) + " of " + MonitorName() + " not sent: the recipient holds a control character");
    return false;
  }
  return true;
}

// Asked anew before each slow step: a stop that begins during one mail lets
// no later one connect.
bool TAlerter::StopBegan() const { return Stop && Stop->Began(); }

// In normal running the quick channels follow the e-mails, as ever; a stop
// that meets a mail under way sends them at once, since the mail may never
// finish.
void TAlerter::SendQuickChannels(Sending& sending) {
  if (sending.quickSent) return;
  sending.quickSent = true;
  SendNetMessages();
  WriteSmsRequests();
}

void TAlerter::SendNetMessages() {
  const std::string monitorName = MonitorName();
  for (const std::string& destination : NetSendRecipients) {
    if (!UsableRecipient(destination, "Network message") || NetText.empty()) continue;
    try {
      const ChannelResult result = channels_.SendNetMessage(destination, NetText);
      if (!result.ok)
        LogLineNoThrow("Network message of " + monitorName + " to " + destination + " not sent: " + result.error);
    } catch (const std::exception& e) {
      LogLineNoThrow("Network message of " + monitorName + " to " + destination + " not sent: " + e.what());
    }
  }
}

void TAlerter::WriteSmsRequests() {
  const std::string monitorName = MonitorName();
  bool gatewayNoted = false;
  for (const std::string& number : SMSRecipients) {
    if (!UsableRecipient(number, "SMS request") || SmsText.empty()) continue;
    try {
      if (!StopBegan()) {
        EnsureSmsServiceRunning(Programs);
      } else if (!gatewayNoted) {
        // Starting the gateway is a program start, which the stop refuses;
        // the request waits in its folder for the gateway's next run.
        gatewayNoted = true;
        LogLineNoThrow("SMS gateway not started for the alert of " + monitorName +
                       ": the engine is stopping; the request is written for its next run");
      }
      WriteSmsRequest(SmsText, number);
    } catch (const std::exception& e) {
      LogLineNoThrow("SMS request of " + monitorName + " for " + number + " not written: " + e.what());
    }
  }
}

// While a mail waits for its server: once the stop has begun, the quick
// channels go out, and the mail is given up when the stop's mail bound has
// passed (real time, as its server keeps).
bool TAlerter::GiveUpMail(Sending& sending) {
  if (!StopBegan()) return false;
  SendQuickChannels(sending);
  sending.gaveUp = std::chrono::steady_clock::now() >= Stop->BeganAt() + kStopMailBound;
  return sending.gaveUp;
}

AlertMail TAlerter::MailTo(Sending& sending, const std::string& address) {
  const TConfiguration& settings = *sending.settings;
  AlertMail mail;
  mail.host = settings.Host;
  mail.port = settings.Port;
  mail.username = settings.Username;
  mail.password = settings.Password;
  mail.useAuthentication = settings.UseAuthentication;
  mail.senderName = settings.Sendername;
  mail.senderAddress = settings.Senderaddress;
  mail.recipientName = address;
  mail.recipientAddress = address;
  mail.subject = settings.Subject;
  mail.bodyLines = MailLines;
  mail.highPriority = settings.HighPriority;
  mail.giveUp = [this, &sending] { return GiveUpMail(sending); };
  mail.loop = Loop;
  return mail;
}

std::optional<AlertMail> TAlerter::PrepareMail(Sending& sending, const std::string& address) {
  const std::string monitorName = MonitorName();
  if (!UsableRecipient(address, "E-mail alert")) return std::nullopt;
  if (StopBegan()) {
    LogLineNoThrow("E-mail alert of " + monitorName + " to " + address + " not sent: the engine is stopping");
    return std::nullopt;
  }
  try {
    if (!sending.settings) {
      TConfiguration loaded;
      loaded.Load();  // a failure is every mail's line, each trying again
      sending.settings = std::move(loaded);
    }
    sending.gaveUp = false;
    return MailTo(sending, address);
  } catch (const std::exception& e) {
    LogLineNoThrow("E-mail alert of " + monitorName + " to " + address + " not sent: " + e.what());
    return std::nullopt;
  }
}

void TAlerter::ReportMail(const Sending& sending, const std::string& address, const ChannelResult& result) const {
  if (result.ok) return;
  const std::string start = "E-mail alert of " + MonitorName() + " to " + address + " not sent: ";
  if (sending.gaveUp || result.givenUp)
    LogLineNoThrow(start + "the engine is stopping (given up while it waited for its server)");
  else
    LogLineNoThrow(start + result.error);
}

void TAlerter::SendOneMail(Sending& sending, const std::string& address) {
  const std::optional<AlertMail> mail = PrepareMail(sending, address);
  if (!mail) return;
  ChannelResult result;
  try {
    result = channels_.SendMail(*mail);
  } catch (const std::exception& e) {
    result = {false, e.what()};
  }
  ReportMail(sending, address, result);
}

namespace {

// An e-mail sent on the loop, as the alert that waits for it sees it: it
// ends (End, from wherever the mail ended), or the engine's stop is seen
// while it waits for its server (SeeStop, on the loop), whichever comes
// first; a wait for the end alone sleeps through the stop. Shared by the
// alert and the mail, which may outlast each other by a moment.
class MailOnLoop {
 public:
  class Until {
   public:
    Until(MailOnLoop& mail, bool endOnly) : mail_(mail), endOnly_(endOnly) {}
    bool await_ready() const {
      std::lock_guard lock(mail_.mutex_);
      return mail_.ReadyFor(endOnly_);
    }
    bool await_suspend(std::coroutine_handle<> waiting) {
      std::lock_guard lock(mail_.mutex_);
      if (mail_.ReadyFor(endOnly_)) return false;
      mail_.waiting_ = waiting;
      mail_.waitingEndOnly_ = endOnly_;
      return true;
    }
    void await_resume() const noexcept {}

   private:
    MailOnLoop& mail_;
    bool endOnly_;
  };

  // The mail's end, or the stop seen first.
  Until EndOrStop() { return Until(*this, false); }
  Until End() { return Until(*this, true); }

  void Ended(ChannelResult result) {
    std::unique_lock lock(mutex_);
    result_ = std::move(result);
    Wake(lock);
  }
  void SeeStop() {
    std::unique_lock lock(mutex_);
    if (stopSeen_) return;
    stopSeen_ = true;
    Wake(lock);
  }
  void GaveUp() {
    std::lock_guard lock(mutex_);
    gaveUp_ = true;
  }
  bool HasEnded() const {
    std::lock_guard lock(mutex_);
    return result_.has_value();
  }
  bool WasGivenUp() const {
    std::lock_guard lock(mutex_);
    return gaveUp_;
  }
  // Once ended.
  ChannelResult Result() const {
    std::lock_guard lock(mutex_);
    return *result_;
  }

 private:
  bool ReadyFor(bool endOnly) const { return result_.has_value() || (!endOnly && stopSeen_); }
  void Wake(std::unique_lock<std::mutex>& lock) {
    if (!waiting_ || !ReadyFor(waitingEndOnly_)) return;
    const std::coroutine_handle<> waiting = std::exchange(waiting_, {});
    lock.unlock();
    waiting.resume();
  }

  mutable std::mutex mutex_;
  std::optional<ChannelResult> result_;
  bool stopSeen_ = false;
  bool gaveUp_ = false;
  std::coroutine_handle<> waiting_;
  bool waitingEndOnly_ = false;
};

// A turn of the notice waits' gate, given back when the holder goes.
struct HeldTurn {
  TurnGate* gate = nullptr;
  ~HeldTurn() {
    if (gate) gate->Leave();
  }
};

// A turn of a mail server, given back when the holder goes.
struct HeldServerTurn {
  PeerTurns* turns = nullptr;
  std::string server;
  ~HeldServerTurn() {
    if (turns) turns->Give(server);
  }
};

}  // namespace

Task<void> TAlerter::SendOneMailAsync(Sending& sending, std::string address) {
  if (!Loop) {
    SendOneMail(sending, address);
    co_return;
  }
  std::optional<AlertMail> mail = PrepareMail(sending, address);
  if (!mail) co_return;
  // A turn of the mail's server first, then one of the engine's waits: a
  // mail waiting for its server's turn holds nothing else.
  HeldServerTurn serverTurn;
  if (MailServers) {
    std::string server = mail->host + ":" + mail->port;
    std::transform(server.begin(), server.end(), server.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const bool admitted = co_await TakePeerTurn(*MailServers, server);
    co_await ResumeOnNotices(Lanes);
    if (!admitted) {
      LogLineNoThrow("E-mail alert of " + MonitorName() + " to " + address + " not sent: the engine is stopping");
      co_return;
    }
    serverTurn.turns = MailServers;
    serverTurn.server = std::move(server);
  }
  HeldTurn turn;
  if (Waits) {
    const bool admitted = co_await TakeTurn(*Waits);
    // A turn may come on whatever thread gave it, and a refusal on the
    // stopping thread: the alert goes on on its lane.
    co_await ResumeOnNotices(Lanes);
    if (!admitted) {
      LogLineNoThrow("E-mail alert of " + MonitorName() + " to " + address + " not sent: the engine is stopping");
      co_return;
    }
    turn.gate = Waits;
  }
  const auto flight = std::make_shared<MailOnLoop>();
  // Asked on the loop while the mail waits for its server: it only looks.
  // What a stop asks of the alert (its quick channels at once) is done on
  // the lane, once the alert has seen the stop.
  mail->giveUp = [flight, stop = Stop] {
    if (!stop || !stop->Began()) return false;
    flight->SeeStop();
    if (std::chrono::steady_clock::now() < stop->BeganAt() + kStopMailBound) return false;
    flight->GaveUp();
    return true;
  };
  try {
    StartTask<ChannelResult>(
        channels_.SendMailAsync(std::move(*mail)), [flight](ChannelResult result) { flight->Ended(std::move(result)); },
        [flight](std::exception_ptr error) {
          ChannelResult failed{false, "unknown error"};
          try {
            std::rethrow_exception(error);
          } catch (const std::exception& e) {
            failed.error = e.what();
          } catch (...) {
          }
          flight->Ended(std::move(failed));
        });
  } catch (const std::exception& e) {
    flight->Ended(ChannelResult{false, e.what()});
  }
  co_await flight->EndOrStop();
  co_await ResumeOnNotices(Lanes);
  if (!flight->HasEnded()) {
    // The stop met the mail under way: the quick channels go out now, and
    // the mail may go on until the stop's mail bound.
    SendQuickChannels(sending);
    co_await flight->End();
    co_await ResumeOnNotices(Lanes);
  }
  sending.gaveUp = flight->WasGivenUp();
  ReportMail(sending, address, flight->Result());
}

}  // namespace korvane
