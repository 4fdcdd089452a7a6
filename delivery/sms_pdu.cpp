/*
 * Builds the hexadecimal text of an SMS-SUBMIT PDU for a modem in PDU mode and reads the modem's
 * replies. Message text is decoded from UTF-8 and mapped to septets of the GSM default alphabet or
 * its escape-prefixed extension. It is cut to kMaxSmsSeptets and packed seven bits at a time into
 * octets; phone numbers become swapped semi-octets. The remaining functions classify modem
 * replies, count TPDU octets and give texts for error codes and operating states.
 */
#include "korvane/delivery/sms_pdu.h"

#include <array>
#include <cstdio>

#include "korvane/platform/codepage.h"

namespace korvane {

namespace {

// Written before each extension-table septet in GsmSeptets.
constexpr std::uint8_t kEscape = 0x1B;
constexpr char32_t kNone = 0x110000;  // beyond every character: matches none

// The GSM 7-bit default alphabet (3GPP TS 23.038): the character of each
// septet value.
constexpr std::array<char32_t, 128> kDefaultAlphabet = {
    U'@',    U'\u00A3', U'$',     U'\u00A5', U'\u00E8', U'\u00E9', U'\u00F9', U'\u00EC',  // 00
    U'\u00F2', U'\u00C7', U'\n',   U'\u00D8', U'\u00F8', U'\r',   U'\u00C5', U'\u00E5',  // 08
    U'\u0394', U'_',    U'\u03A6', U'\u0393', U'\u039B', U'\u03A9', U'\u03A0', U'\u03A8',  // 10
    U'\u03A3', U'\u0398', U'\u039E', kNone,  U'\u00C6', U'\u00E6', U'\u00DF', U'\u00C9',  // 18
    U' ',    U'!',    U'"',    U'#',    U'\u00A4', U'%',    U'&',    U'\'',   // 20
    U'(',    U')',    U'*',    U'+',    U',',    U'-',    U'.',    U'/',    // 28
    U'0',    U'1',    U'2',    U'3',    U'4',    U'5',    U'6',    U'7',    // 30
    U'8',    U'9',    U':',    U';',    U'<',    U'=',    U'>',    U'?',    // 38
    U'\u00A1', U'A',    U'B',    U'C',    U'D',    U'E',    U'F',    U'G',    // 40
    U'H',    U'I',    U'J',    U'K',    U'L',    U'M',    U'N',    U'O',    // 48
    U'P',    U'Q',    U'R',    U'S',    U'T',    U'U',    U'V',    U'W',    // 50
    U'X',    U'Y',    U'Z',    U'\u00C4', U'\u00D6', U'\u00D1', U'\u00DC', U'\u00A7',  // 58
    U'\u00BF', U'a',    U'b',    U'c',    U'd',    U'e',    U'f',    U'g',    // 60
    U'h',    U'i',    U'j',    U'k',    U'l',    U'm',    U'n',    U'o',    // 68
    U'p',    U'q',    U'r',    U's',    U't',    U'u',    U'v',    U'w',    // 70
    U'x',    U'y',    U'z',    U'\u00E4', U'\u00F6', U'\u00F1', U'\u00FC', U'\u00E0',  // 78
};

// The extension table: characters written as the escape and this septet.
constexpr struct {
  char32_t ch;
  std::uint8_t septet;
} kExtension[] = {
    {U'\f', 0x0A}, {U'^', 0x14}, {U'{', 0x28}, {U'}', 0x29}, {U'\\', 0x2F},
    {U'[', 0x3C},  {U'~', 0x3D}, {U']', 0x3E}, {U'|', 0x40}, {U'\u20AC', 0x65},
};

// Decodes one character of UTF-8 text at `pos` and advances past it. A byte
// that starts no valid sequence is read as a Windows-1252 character.
char32_t NextChar(std::string_view text, std::size_t& pos) {
  // pos must be below text.size(); each branch consumes a sequence only when all of its
  // continuation bytes are present.
  const auto b0 = static_cast<unsigned char>(text[pos]);
  auto cont = [&](std::size_t i) {
    return pos + i < text.size() && (static_cast<unsigned char>(text[pos + i]) & 0xC0) == 0x80;
  };
  auto at = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[pos + i]) & 0x3F); };
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  // Lead bytes 0xC0 and 0xC1 are excluded, so an overlong two-byte form falls through to the
  // single-byte fallback.
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) {
    const char32_t c = (static_cast<char32_t>(b0 & 0x1F) << 6) | at(1);
    pos += 2;
    return c;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
    const char32_t c = (static_cast<char32_t>(b0 & 0x0F) << 12) | (at(1) << 6) | at(2);
    // Overlong three-byte forms and UTF-16 surrogate values are refused here and drop to the
    // fallback.
    if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) {
      pos += 3;
      return c;
    }
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    const char32_t c = (static_cast<char32_t>(b0 & 0x07) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
    // Values beyond 0x10FFFF are refused, so no decoded character ever equals kNone.
    if (c >= 0x10000 && c <= 0x10FFFF) {
      pos += 4;
      return c;
    }
  }
  // Fallback: one byte is consumed, converted through AnsiToUtf8, and the first character of that
  // conversion is returned.
  ++pos;
  const std::string utf8 = AnsiToUtf8(std::string(1, static_cast<char>(b0)));
  std::size_t p = 0;
  return NextChar(utf8, p);
}

std::string Hex2(unsigned value) {
  char buf[8];
  // Only the low eight bits are printed, always as two uppercase digits: 300 gives "2C".
  std::snprintf(buf, sizeof buf, "%02X", value & 0xFFu);
  return buf;
}

// Returns -1 for any character that is not a hexadecimal digit, so callers can test validity with
// >= 0.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string PackSeptets(const std::vector<std::uint8_t>& septets) {
  std::string out;
  unsigned accumulator = 0;
  int bits = 0;
  for (const std::uint8_t s : septets) {
    // Septets enter from the low bit upwards and whole octets leave from the bottom. Septets 0x41
    // and 0x42 give accumulator 0x2141 after the second; octet 0x41 is emitted and 0x21 stays with
    // 6 bits. That remainder is flushed at the end, so the result is "4121".
    accumulator |= static_cast<unsigned>(s & 0x7F) << bits;
    bits += 7;
    while (bits >= 8) {
      out += Hex2(accumulator & 0xFF);
      accumulator >>= 8;
      bits -= 8;
    }
  }
  // A partly filled last octet is sent with its high bits zero.
  if (bits > 0) out += Hex2(accumulator & 0xFF);
  return out;
}

// The service-centre part: "00" without a number, otherwise its length in
// octets, its type of address and its semi-octets.
std::string ServiceCentrePart(std::string_view number) {
  const std::string digits = EncodeSemiOctets(number);
  if (digits.empty()) return "00";
  const bool international = !number.empty() && number.front() == '+';
  // The length octet counts the type-of-address octet plus the digit octets: "+12345" gives digits
  // "2143F5", so "04", then "91", then the digits.
  return Hex2(static_cast<unsigned>(1 + digits.size() / 2)) + (international ? "91" : "81") + digits;
}

}  // namespace

std::string EncodeSemiOctets(std::string_view number) {
  // An empty number gives an empty string, which ServiceCentrePart turns into "00".
  if (number.empty()) return {};
  if (number.front() == '+') number.remove_prefix(1);
  std::string s(number);
  // An odd count is padded with F and each pair is swapped: "+12345" becomes "12345F", then
  // "2143F5".
  if (s.size() % 2 != 0) s += 'F';
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) std::swap(s[i], s[i + 1]);
  return s;
}

std::vector<std::uint8_t> GsmSeptets(std::string_view text) {
  std::vector<std::uint8_t> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = NextChar(text, pos);
    // A character found in neither table is sent as the septet whose value is the code of '?'.
    std::uint8_t code = '?';
    bool escaped = false;
    bool found = false;
    // The default alphabet is searched first, so a character listed in both tables takes the
    // single-septet form.
    for (std::size_t i = 0; i < kDefaultAlphabet.size() && !found; ++i) {
      if (kDefaultAlphabet[i] == c) {
        code = static_cast<std::uint8_t>(i);
        found = true;
      }
    }
    for (const auto& e : kExtension) {
      if (!found && e.ch == c) {
        code = e.septet;
        escaped = true;
        found = true;
      }
    }
    const std::size_t need = escaped ? 2 : 1;
    // The first character that would pass kMaxSmsSeptets ends the text; an escaped pair counts as
    // two, so a pair is never split at the limit.
    if (out.size() + need > kMaxSmsSeptets) break;
    if (escaped) out.push_back(kEscape);
    out.push_back(code);
  }
  return out;
}

std::string PackSevenBit(std::string_view text) { return PackSeptets(GsmSeptets(text)); }

std::string BuildSubmitPdu(std::string_view serviceCentre, std::string_view destination,
                           std::string_view message, TPhoneNumType numberType) {
  // The address length counts the semi-octets of the number: a leading "+"
  // is no digit.
  std::size_t digits = destination.size();
  // Only a leading '+' is left out of the count; the type of address comes from numberType, not
  // from the '+'.
  if (!destination.empty() && destination.front() == '+') --digits;
  const auto septets = GsmSeptets(message);
  std::string pdu = ServiceCentrePart(serviceCentre);
  pdu += "11";  // SMS-SUBMIT, relative validity period
  pdu += "00";  // message reference
  pdu += Hex2(static_cast<unsigned>(digits));
  pdu += numberType == ntInternational ? "91" : "81";
  pdu += EncodeSemiOctets(destination);
  pdu += "00";  // protocol identifier
  pdu += "00";  // data coding: default 7-bit alphabet
  pdu += "AA";  // validity: four days
  // The user data length counts septets, escapes included, not packed octets.
  pdu += Hex2(static_cast<unsigned>(septets.size()));
  pdu += PackSeptets(septets);
  return pdu;
}

std::int32_t TpduOctetCount(std::string_view pdu) {
  std::int32_t serviceCentre = 0;
  if (pdu.size() >= 2 && HexDigit(pdu[0]) >= 0 && HexDigit(pdu[1]) >= 0)
    serviceCentre = HexDigit(pdu[0]) * 16 + HexDigit(pdu[1]);
  // The TPDU leaves out the service-centre length octet and the octets it announces. "00" followed
  // by 20 octets is 42 characters, giving 21 - 1 - 0 = 20. A first pair that is not hexadecimal
  // counts as no service centre.
  return static_cast<std::int32_t>(pdu.size() / 2) - 1 - serviceCentre;
}

// Returns the 1-based position of the n-th non-overlapping match, or 0 when n is below 1, searched
// is empty or there are fewer than n matches. For n 2 and CR LF in "AT", CR LF, "OK", CR LF, the
// first match is at index 2 and the search resumes at 4. The second match is at index 6, so the
// result is 7.
std::int32_t PosOfNth(std::int32_t n, std::string_view searched, std::string_view text) {
  if (n < 1 || searched.empty()) return 0;
  std::size_t from = 0;
  for (std::int32_t i = 1;; ++i) {
    const auto at = text.find(searched, from);
    if (at == std::string_view::npos) return 0;
    if (i == n) return static_cast<std::int32_t>(at + 1);
    from = at + searched.size();
  }
}

std::int32_t ClassifyReply(std::uint8_t mode, std::string_view reply) {
  auto contains = [&](std::string_view s) { return reply.find(s) != std::string_view::npos; };
  // A +CMS or +CME ERROR counts only when the second line break lies past position 11; otherwise
  // the reply stays incomplete unless it holds "ERROR" followed by CR LF.
  const bool secondLineAfter11 = PosOfNth(2, "\r\n", reply) > 11;
  std::int32_t kind = kReplyIncomplete;
  // The tests run in order: a "> " prompt anywhere wins over OK, and OK wins over an error.
  if (contains("> ")) {
    kind = kReplyPrompt;
  } else if (reply.size() >= 4 && reply.substr(reply.size() - 4, 3) == "OK\r") {
    kind = kReplyOk;
  } else if ((contains("+CMS ERROR:") && secondLineAfter11) || (contains("+CME ERROR:") && secondLineAfter11) ||
             contains("ERROR\r\n")) {
    kind = kReplyError;
  }
  // In mode 1 the result is the character count of a complete reply, and 0 while it is incomplete.
  if (mode == 1) return kind == kReplyIncomplete ? 0 : static_cast<std::int32_t>(reply.size());
  return kind;
}

void CmsErrorText(std::string_view kind, std::int32_t code, std::string& text) {
  // For any kind but "CMS" the text is left as it was.
  if (kind != "CMS") return;
  const char* t = "Unknown.";
  // Whole ranges share one text; negative codes, 138 to 199, 256 to 299 and anything above 304
  // give "Unknown.".
  if (code >= 0 && code <= 127) {
    t = "Service specific error (GSM 04.11 Annex E-2 values).";
  } else if (code >= 200 && code <= 255) {
    t = "Unknown error (GSM 03.40 Section 9.2.3.22 values).";
  } else {
    switch (code) {
      case 128: t = "No proper connection to the ME (GSM 03.40 Section 9.2.3.22 values)."; break;
      case 129: t = "Invalid index (GSM 03.40 Section 9.2.3.22 values)."; break;
      case 130: t = "Service reserved (GSM 03.40 Section 9.2.3.22 values)."; break;
      case 131: t = "Operation not allowed (GSM 03.40 Section 9.2.3.22 values)."; break;
      case 132: t = "Operation not supported (GSM 03.40 Section 9.2.3.22 values)."; break;
      case 133: t = "Memory full (GSM 03.40 Section 9.2.3.22 values)."; break;
      case 134: t = "Service centre unknown (GSM 03.40 Section 9.2.3.22 values)."; break;
      case 135: t = "Invalid PDU mode parameter (GSM 03.40 Section 9.2.3.22 values)."; break;
      case 136: t = "Invalid text mode parameter (GSM 03.40 Section 9.2.3.22 values)."; break;
      case 137: t = "No SIM (or equivalent) inserted (GSM 03.40 Section 9.2.3.22 values)."; break;
      case 300: t = "Mobile phone failure."; break;
      case 301: t = "Short message service of mobile phone reserved."; break;
      case 302: t = "Operation not allowed."; break;
      case 303: t = "Operation not supported."; break;
      case 304: t = "Invalid PDU mode parameter."; break;
      default: break;
    }
  }
  text = t;
}

std::string OperateStateName(std::uint8_t state) {
  switch (state) {
    case 0: return "Ready";
    case 1: return "SMSSend";
    case 3: return "SMSRead";
    case 4: return "Init";
    case 5: return "Disable";
    case 6: return "SignalQuery";
    // State 2 and any value above 6 have no name here.
    default: return "*UndefinedState*";
  }
}

}  // namespace korvane
