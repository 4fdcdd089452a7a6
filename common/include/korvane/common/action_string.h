#pragma once
// Action strings: one corrective action of a monitor as one line of text.
//
//   <PREFIX>:<main value>¤<Key>:<value>¤<Key>:<value>...
//
// The prefix names the kind; each field that follows is preceded by the field
// mark, the Windows-1252 character 0xA4 ("¤"). Nothing is escaped, and the
// readers work on fixed positions: they count field marks and pass over the
// known key lengths, so the field mark must be one character. Every reader
// therefore takes the action string either as UTF-8 text (as DecryptText
// gives it, the mark being "¤") or as the raw Windows-1252 bytes of a file
// (a string that is no well-formed UTF-8 is taken as such bytes), works on
// Windows-1252 characters, and returns UTF-8 text.
//
// Kinds and fields, in their fixed order:
//   0 SERVICE       service        Computer, Username, Password, Ctrl (1 start, 0 stop, 2 restart)
//   1 PROCESS       program file   Running (1/0), Parameters, WaitFor (1/0)
//   2 SCRIPT        script file    -
//   3 URL           URL            Agent, Method, then Value1, Value2, ... each followed by the mark
//   4 AUDIO         sound file     -
//   5 REBOOT        computer       Type (1 restart, 2 log off, 3 shut down)
//   6 TERMINATEPROC process name   Host, Username, Password
//   7 EVENTLOG      message        Log (0-2), Type (0-4), ID, Category, Host, Username,
//                                  Password (enciphered with EncryptText)

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

// The field mark as UTF-8 text, and as the one Windows-1252 byte.
inline constexpr std::string_view kActionFieldMark = "\xC2\xA4";
inline constexpr char kActionFieldMarkByte = '\xA4';

// Kind numbers; also the image indexes of the monitor editors' action lists.
inline constexpr int kActionUnknown = -1;
inline constexpr int kActionService = 0;
inline constexpr int kActionProcess = 1;
inline constexpr int kActionScript = 2;
inline constexpr int kActionUrl = 3;
inline constexpr int kActionAudio = 4;
inline constexpr int kActionReboot = 5;
inline constexpr int kActionTerminateProcess = 6;
inline constexpr int kActionEventLog = 7;

// Raised by the readers that cannot give a result for a malformed string: a
// last character that is no digit where a digit is read, or a string too
// short to hold the character that is tested.
class ActionStringError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Kind number of the prefix (the text before the first ":", or the whole text
// without one), compared without regard to case; kActionUnknown otherwise.
int GetActionKind(std::string_view action);

// The text of the action in the monitor editors' action list: the kind's
// text, ": " and the action's main value (its file name for programs,
// scripts and sounds; the service followed by its control in parentheses).
// A reboot action shows the kind's text alone. "" for a text without ":" or
// of an unknown kind.
std::string GetActionCaption(std::string_view action);

// REBOOT: the computer (after the first ":" up to the next mark).
std::string GetActionTarget(std::string_view action);
// SCRIPT, AUDIO: the whole text after the first ":".
std::string GetActionArgument(std::string_view action);
// REBOOT: the last character as a number. Raises ActionStringError when it
// is no digit.
int GetRebootType(std::string_view action);

// PROCESS
std::string GetProcessActionFile(std::string_view action);
// True when Running is "1". Raises ActionStringError when the string is too
// short to hold the value.
bool GetProcessActionCheckRunning(std::string_view action);
std::string GetProcessActionParameters(std::string_view action);
// True when the last character is "1". Raises ActionStringError on "".
bool GetProcessActionWaitFor(std::string_view action);

// SERVICE
std::string GetServiceActionName(std::string_view action);
std::string GetServiceActionComputer(std::string_view action);
std::string GetServiceActionUser(std::string_view action);
std::string GetServiceActionPassword(std::string_view action);
// The last character as a number. Raises ActionStringError when it is no
// digit.
int GetServiceActionControl(std::string_view action);

// TERMINATEPROC
std::string GetTerminateActionProcess(std::string_view action);
std::string GetTerminateActionHost(std::string_view action);
std::string GetTerminateActionUser(std::string_view action);
std::string GetTerminateActionPassword(std::string_view action);

// EVENTLOG
std::string GetEventLogActionMessage(std::string_view action);
// 0 when the value is no digit.
int GetEventLogActionLog(std::string_view action);
// 0 when the value is no digit.
int GetEventLogActionType(std::string_view action);
std::string GetEventLogActionId(std::string_view action);
std::string GetEventLogActionCategory(std::string_view action);
std::string GetEventLogActionHost(std::string_view action);
std::string GetEventLogActionUser(std::string_view action);
// The password, deciphered; "" on any error.
std::string GetEventLogActionPassword(std::string_view action);

// URL
std::string GetUrlActionUrl(std::string_view action);
std::string GetUrlActionAgent(std::string_view action);
// 1 POST, 2 GET, 3 HEAD (compared exactly), -1 for anything else.
int GetUrlActionMethod(std::string_view action);
// The form values as "name=value" texts, in order. The string is split only
// at field marks, and no empty value is returned.
std::vector<std::string> GetUrlActionValues(std::string_view action);

// The halves of a "name=value" text: the name ("" without "="), the value
// (the whole text without "=").
std::string GetValueName(std::string_view pair);
std::string GetValueData(std::string_view pair);

}  // namespace korvane
