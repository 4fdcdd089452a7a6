#include "korvane/common/action_string.h"

#include <array>
#include <optional>

#include "korvane/common/cipher.h"
#include "korvane/common/texts.h"
#include "korvane/platform/codepage.h"

namespace korvane {

namespace {

constexpr char kMark = kActionFieldMarkByte;
constexpr auto npos = std::string_view::npos;

// Prefixes in the order of their kind numbers.
constexpr std::array<std::string_view, 8> kPrefixes = {"SERVICE", "PROCESS",  "SCRIPT",        "URL",
                                                       "AUDIO",   "REBOOT",   "TERMINATEPROC", "EVENTLOG"};
// Texts by id that name the kinds.
constexpr std::array<int, 8> kKindTextIds = {318, 317, 316, 315, 314, 313, 383, 494};

// Texts of the service control digit: 0 stop, 1 start, 2 restart.
constexpr std::array<int, 3> kServiceControlTextIds = {141, 140, 515};

// True when every byte of S belongs to a well-formed UTF-8 character.
bool IsUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = 1;
    char32_t cp = b0;
    char32_t min = 0;
    if (b0 >= 0x80) {
      if ((b0 & 0xE0) == 0xC0) len = 2, cp = b0 & 0x1F, min = 0x80;
      else if ((b0 & 0xF0) == 0xE0) len = 3, cp = b0 & 0x0F, min = 0x800;
      else if ((b0 & 0xF8) == 0xF0) len = 4, cp = b0 & 0x07, min = 0x10000;
      else return false;
      if (len > s.size() - i) return false;
      for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (b & 0x3F);
      }
      if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    }
    i += len;
  }
  return true;
}

// The readers count characters of the Windows-1252 form, in which the field
// mark is one character. The whole string is taken either as UTF-8 text or,
// when it is no well-formed UTF-8, as Windows-1252 bytes already: read byte
// by byte, a letter such as "ß" (0xDF) directly before the mark (0xA4) would
// pass for one UTF-8 character and swallow the mark.
std::string Ansi(std::string_view action) { return IsUtf8(action) ? Utf8ToAnsi(action) : std::string(action); }

std::string Utf8(std::string_view ansi) { return AnsiToUtf8(ansi); }

int KindOfPrefix(std::string_view prefix) {
  for (std::size_t i = 0; i < kPrefixes.size(); ++i)
    if (AnsiEqualNoCase(prefix, kPrefixes[i])) return static_cast<int>(i);
  return kActionUnknown;
}

// The text behind the k-th field mark; none when the string has fewer marks.
std::optional<std::string_view> AfterMark(std::string_view s, int k) {
  std::size_t pos = 0;
  for (int i = 0; i < k; ++i) {
    const auto mark = s.find(kMark, pos);
    if (mark == npos) return std::nullopt;
    pos = mark + 1;
  }
  return s.substr(pos);
}

// S without its first N characters ("" when it has no more).
std::string_view Skip(std::string_view s, std::size_t n) { return n >= s.size() ? std::string_view() : s.substr(n); }

// Up to, not including, the next mark, or to the end when there is none.
std::string_view ToNextMark(std::string_view s) { return s.substr(0, s.find(kMark)); }

// Up to the next mark; "" when no mark follows.
std::string_view UpToNextMarkElseEmpty(std::string_view s) {
  const auto mark = s.find(kMark);
  return mark == npos ? std::string_view() : s.substr(0, mark);
}

// The main value: characters from position From (counting from 1) up to the
// first mark of the string; "" when there is no mark.
std::string_view MainValue(std::string_view s, std::size_t from) {
  const auto mark = s.find(kMark);
  if (mark == npos || mark < from - 1) return {};
  return s.substr(from - 1, mark - (from - 1));
}

// A field: after mark K, pass over Skip characters, then the value to the
// next mark (or, with ElseEmpty, only when a mark follows). "" when the
// string has fewer marks.
std::string Field(std::string_view s, int k, std::size_t skip, bool elseEmpty) {
  const auto after = AfterMark(s, k);
  if (!after) return {};
  const auto rest = Skip(*after, skip);
  return Utf8(elseEmpty ? UpToNextMarkElseEmpty(rest) : ToNextMark(rest));
}

// The text after the first ":"; none when there is no ":".
std::optional<std::string_view> AfterColon(std::string_view s) {
  const auto colon = s.find(':');
  if (colon == npos) return std::nullopt;
  return s.substr(colon + 1);
}

// One character as a decimal digit; none when it is no digit.
std::optional<int> Digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return std::nullopt;
}

int LastCharacterAsNumber(std::string_view s) {
  if (s.empty()) throw ActionStringError("'' is not a valid integer value");
  if (const auto d = Digit(s.back())) return *d;
  throw ActionStringError("'" + Utf8(s.substr(s.size() - 1)) + "' is not a valid integer value");
}

// The file-name part of a path: the text after the last "\", "/" or ":".
std::string_view FileNamePart(std::string_view path) {
  const auto cut = path.find_last_of("\\/:");
  return cut == npos ? path : path.substr(cut + 1);
}

}  // namespace

int GetActionKind(std::string_view action) {
  const std::string s = Ansi(action);
  return KindOfPrefix(std::string_view(s).substr(0, s.find(':')));
}

std::string GetActionCaption(std::string_view action) {
  const std::string s = Ansi(action);
  const auto colon = s.find(':');
  if (colon == npos) return {};
  const int kind = KindOfPrefix(std::string_view(s).substr(0, colon));
  if (kind == kActionUnknown) return {};
  const std::string head = GetResString(kKindTextIds[static_cast<std::size_t>(kind)]);
  const std::string_view rest = std::string_view(s).substr(colon + 1);
  const std::size_t valueStart = kPrefixes[static_cast<std::size_t>(kind)].size() + 2;
  switch (kind) {
    case kActionService: {
      std::string state;
      if (const auto d = Digit(s.back()); d && *d <= 2)
        state = GetResString(kServiceControlTextIds[static_cast<std::size_t>(*d)]);
      return head + ": " + Utf8(MainValue(s, valueStart)) + " (" + state + ")";
    }
    case kActionProcess:
      return head + ": " + Utf8(FileNamePart(MainValue(s, valueStart)));
    case kActionScript:
    case kActionAudio:
      return head + ": " + Utf8(FileNamePart(rest));
    case kActionReboot:
      return head;
    default:  // URL, TERMINATEPROC, EVENTLOG
      return head + ": " + Utf8(MainValue(s, valueStart));
  }
}

std::string GetActionTarget(std::string_view action) {
  const std::string s = Ansi(action);
  const auto rest = AfterColon(s);
  return rest ? Utf8(ToNextMark(*rest)) : std::string();
}

std::string GetActionArgument(std::string_view action) {
  const std::string s = Ansi(action);
  const auto rest = AfterColon(s);
  return rest ? Utf8(*rest) : std::string();
}

int GetRebootType(std::string_view action) { return LastCharacterAsNumber(Ansi(action)); }

std::string GetProcessActionFile(std::string_view action) { return Utf8(MainValue(Ansi(action), 9)); }

bool GetProcessActionCheckRunning(std::string_view action) {
  const std::string s = Ansi(action);
  const auto after = AfterMark(s, 1);
  // The value follows "Running:".
  if (!after || after->size() < 9)
    throw ActionStringError("Process action too short to hold its Running value");
  return (*after)[8] == '1';
}

std::string GetProcessActionParameters(std::string_view action) { return Field(Ansi(action), 2, 11, true); }

bool GetProcessActionWaitFor(std::string_view action) {
  if (action.empty()) throw ActionStringError("Empty process action holds no WaitFor value");
  return Ansi(action).back() == '1';
}

std::string GetServiceActionName(std::string_view action) { return Utf8(MainValue(Ansi(action), 9)); }
std::string GetServiceActionComputer(std::string_view action) { return Field(Ansi(action), 1, 9, false); }
std::string GetServiceActionUser(std::string_view action) { return Field(Ansi(action), 2, 9, false); }
std::string GetServiceActionPassword(std::string_view action) { return Field(Ansi(action), 3, 9, false); }
int GetServiceActionControl(std::string_view action) { return LastCharacterAsNumber(Ansi(action)); }

std::string GetTerminateActionProcess(std::string_view action) { return Utf8(MainValue(Ansi(action), 15)); }
std::string GetTerminateActionHost(std::string_view action) { return Field(Ansi(action), 1, 5, false); }
std::string GetTerminateActionUser(std::string_view action) { return Field(Ansi(action), 2, 9, false); }
std::string GetTerminateActionPassword(std::string_view action) { return Field(Ansi(action), 3, 9, false); }

std::string GetEventLogActionMessage(std::string_view action) { return Utf8(MainValue(Ansi(action), 10)); }

int GetEventLogActionLog(std::string_view action) {
  const std::string s = Ansi(action);
  const auto after = AfterMark(s, 1);
  if (!after || after->size() <= 4) return 0;
  return Digit((*after)[4]).value_or(0);
}

int GetEventLogActionType(std::string_view action) {
  // After "Log:", its one digit, the mark and "Type:".
  const std::string s = Ansi(action);
  const auto after = AfterMark(s, 1);
  if (!after || after->size() <= 11) return 0;
  return Digit((*after)[11]).value_or(0);
}

std::string GetEventLogActionId(std::string_view action) { return Field(Ansi(action), 3, 3, true); }
std::string GetEventLogActionCategory(std::string_view action) { return Field(Ansi(action), 4, 9, true); }
std::string GetEventLogActionHost(std::string_view action) { return Field(Ansi(action), 5, 5, true); }
std::string GetEventLogActionUser(std::string_view action) { return Field(Ansi(action), 6, 9, true); }

std::string GetEventLogActionPassword(std::string_view action) {
  try {
    const std::string s = Ansi(action);
    const auto after = AfterMark(s, 7);
    if (!after) return {};
    return DecryptText(Utf8(Skip(*after, 9)));
  } catch (...) {
    return {};
  }
}

std::string GetUrlActionUrl(std::string_view action) { return Utf8(MainValue(Ansi(action), 5)); }
std::string GetUrlActionAgent(std::string_view action) { return Field(Ansi(action), 1, 6, true); }

int GetUrlActionMethod(std::string_view action) {
  const std::string s = Ansi(action);
  constexpr std::string_view kKey = "Method:";
  const auto at = s.find(kKey);
  if (at == npos) return -1;
  const auto method = ToNextMark(std::string_view(s).substr(at + kKey.size()));
  if (method == "POST") return 1;
  if (method == "GET") return 2;
  if (method == "HEAD") return 3;
  return -1;
}

std::vector<std::string> GetUrlActionValues(std::string_view action) {
  std::vector<std::string> values;
  const std::string s = Ansi(action);
  // The values begin behind the first mark that is followed by "Value1" (in
  // any case); text before it (URL, agent, method) is never a value.
  std::string folded;
  folded.reserve(s.size());
  for (const char c : s) folded.push_back(static_cast<char>(AnsiFoldCase(static_cast<unsigned char>(c))));
  const auto first = folded.find(std::string(1, kMark) + "value1");
  if (first == npos) return values;

  std::string_view rest = std::string_view(s).substr(first + 1);
  if (rest.back() == ';') rest.remove_suffix(1);
  // Split at the field marks only: a value keeps its blanks and quotes, and
  // an empty value is no value.
  while (!rest.empty()) {
    const auto mark = rest.find(kMark);
    std::string_view item = rest.substr(0, mark);
    rest = mark == npos ? std::string_view() : rest.substr(mark + 1);
    if (const auto colon = item.find(':'); colon != npos) item.remove_prefix(colon + 1);
    if (!item.empty()) values.push_back(Utf8(item));
  }
  return values;
}

std::string GetValueName(std::string_view pair) {
  const auto eq = pair.find('=');
  return eq == npos ? std::string() : std::string(pair.substr(0, eq));
}

std::string GetValueData(std::string_view pair) {
  const auto eq = pair.find('=');
  return std::string(eq == npos ? pair : pair.substr(eq + 1));
}

}  // namespace korvane
