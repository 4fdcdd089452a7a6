/*
 * Checks the SMS-SUBMIT PDU builder and the modem-reply helpers against fixed hex strings and
 * tables. BuildSubmitPdu combines an optional service-centre address, a destination encoded by
 * EncodeSemiOctets, and user data from GsmSeptets packed by PackSevenBit. TpduOctetCount gives the
 * octet count that the sender puts after AT+CMGS: 18 here and in the sender tests. The remaining
 * tests cover how modem replies are split and classified (ClassifyReply, PosOfNth) and the texts
 * written to the log (CmsErrorText, OperateStateName).
 */
#include "korvane/delivery/sms_pdu.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane {
namespace {

// Unpacks `count` septets of packed user data (hexadecimal).
std::vector<std::uint8_t> Unpack(const std::string& hex, std::size_t count) {
  std::vector<std::uint8_t> octets;
  // Hex pairs become octets; an odd trailing digit is ignored.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) octets.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  std::vector<std::uint8_t> septets;
  for (std::size_t i = 0; i < count; ++i) {
    // Septet i starts at bit 7*i. Septet 1 takes the top bit of octet 0 and the low six bits of
    // octet 1, so one septet can span two octets.
    const std::size_t bit = i * 7;
    unsigned v = octets[bit / 8] >> (bit % 8);
    // The bound check keeps the last septet from reading past the final octet.
    if (bit / 8 + 1 < octets.size()) v |= static_cast<unsigned>(octets[bit / 8 + 1]) << (8 - bit % 8);
    septets.push_back(static_cast<std::uint8_t>(v & 0x7F));
  }
  return septets;
}

TEST(SmsPdu, ExampleSubmitPdu) {
  const std::string pdu = BuildSubmitPdu("", "0123456789", "hello", ntUnknown);
  EXPECT_EQ(pdu, "0011000A8110325476980000AA05E8329BFD06");
  // The count leaves out the leading "00" octet: 38 hex digits are 19 octets, minus 1 gives 18.
  EXPECT_EQ(TpduOctetCount(pdu), 18);
}

TEST(SmsPdu, DestinationNumbers) {
  struct Case {
    const char* number;
    TPhoneNumType type;
    const char* address;  // TP-DA length, type and digits
  } cases[] = {
      {"123", ntUnknown, "038121F3"},                     // odd: "F" filler
      {"1234", ntUnknown, "04812143"},                    // even: none
      {"+491701234567", ntInternational, "0C91947110325476"},  // "+" is no digit
      {"+123", ntInternational, "039121F3"},
      {"0049 17", ntUnknown, "078100941 F7"},            // a blank passes unchanged (and is counted)
      {"", ntUnknown, "0081"},
  };
  for (const auto& c : cases) {
    // Only the address part changes between cases, while the prefix and the tail with the
    // one-septet "a" stay fixed; the count is therefore every octet but the first.
    const std::string pdu = BuildSubmitPdu("", c.number, "a", c.type);
    EXPECT_EQ(pdu, "001100" + std::string(c.address) + "0000AA0161") << c.number;
    EXPECT_EQ(TpduOctetCount(pdu), static_cast<std::int32_t>(pdu.size() / 2 - 1)) << c.number;
  }
  EXPECT_EQ(EncodeSemiOctets(""), "");
  // A lone "+" gives nothing, because the leading plus is dropped and no digit remains.
  EXPECT_EQ(EncodeSemiOctets("+"), "");
  EXPECT_EQ(EncodeSemiOctets("123"), "21F3");
  EXPECT_EQ(EncodeSemiOctets("12+3"), "213+") << "only a leading + is dropped";
}

TEST(SmsPdu, ServiceCentrePartIsLeftOutOfTheOctetCount) {
  const std::string pdu = BuildSubmitPdu("+4917", "0123456789", "hello", ntUnknown);
  // The service-centre part comes before an unchanged TPDU, and the count of 18 is the same as
  // without it.
  EXPECT_EQ(pdu, "03919471" "11000A8110325476980000AA05E8329BFD06");
  EXPECT_EQ(TpduOctetCount(pdu), 18);
}

TEST(SmsPdu, PackSevenBit) {
  EXPECT_EQ(PackSevenBit("abcdefgh"), "61F1985C369FD1");
  EXPECT_EQ(PackSevenBit(""), "");
  const std::string text160(160, 'x');
  // 160 septets of 7 bits are 1120 bits, which is exactly 140 octets or 280 hex digits.
  EXPECT_EQ(PackSevenBit(text160).size(), 280u);
  EXPECT_EQ(PackSevenBit(text160 + "yz"), PackSevenBit(text160)) << "only 160 septets fit";
  const std::string pdu = BuildSubmitPdu("", "1", text160, ntUnknown);
  // With a one-digit number, the user-data length octet sits at hex offset 18; A0 is 160.
  EXPECT_EQ(pdu.substr(18, 2), "A0");
  // 9 octets come before the user data, plus 140 packed octets.
  EXPECT_EQ(TpduOctetCount(pdu), 9 + 140);
  // An empty text still gets a length octet of 00, with no user data after it.
  EXPECT_EQ(BuildSubmitPdu("", "1", "", ntUnknown), "0011000181F10000AA00");
}

TEST(SmsPdu, GsmAlphabet) {
  struct Case {
    const char* text;
    std::vector<std::uint8_t> septets;
  } cases[] = {
      {"Az 09 !?", {'A', 'z', ' ', '0', '9', ' ', '!', '?'}},  // shared characters unchanged
      {"@$_", {0x00, 0x02, 0x11}},
      {"\xC3\xA9\xC3\xA8\xC3\x84\xC3\x9F\xC3\xB1", {0x05, 0x04, 0x5B, 0x1E, 0x7D}},  // é è Ä ß ñ
      {"\xCE\xA9\xC2\xA3", {0x15, 0x01}},                                          // Ω £
      {"[\\]^{|}~", {0x1B, 0x3C, 0x1B, 0x2F, 0x1B, 0x3E, 0x1B, 0x14, 0x1B, 0x28, 0x1B, 0x40, 0x1B, 0x29, 0x1B, 0x3D}},
      {"\xE2\x82\xAC", {0x1B, 0x65}},           // €
      {"`\xC3\xA1\t\xE4\xB8\xAD", {'?', '?', '?', '?'}},  // ` á tab and a CJK character are in neither table
      {"a\r\nb", {'a', 0x0D, 0x0A, 'b'}},
      {"\xE9", {0x05}},  // a stray Windows-1252 byte is read as that code page's character
      {"\xEF\xBF\xBF" "a", {'?', 'a'}},  // U+FFFF is no character of the alphabet, not a lone escape
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GsmSeptets(c.text), c.septets) << c.text;
    // Packing and then unpacking must give back the same septets, which tests the bit packing for
    // escapes and non-ASCII input as well.
    EXPECT_EQ(Unpack(PackSevenBit(c.text), c.septets.size()), c.septets) << c.text;
  }
  // TP-UDL counts septets, the escape included.
  EXPECT_EQ(BuildSubmitPdu("", "1", "\xE2\x82\xAC" "5", ntUnknown).substr(18, 2), "03");
}

TEST(SmsPdu, EscapePairIsNeverCut) {
  const std::string text = std::string(159, 'a') + "\xE2\x82\xAC";
  // 159 plain septets leave room for one more, too little for the two-septet escape pair, so the
  // pair is dropped whole; with 158 it fits exactly.
  EXPECT_EQ(GsmSeptets(text).size(), 159u);
  EXPECT_EQ(GsmSeptets(std::string(158, 'a') + "\xE2\x82\xAC").size(), 160u);
  // Each bracket costs two septets, so 80 of them fill the 160.
  EXPECT_EQ(GsmSeptets(std::string(200, '[')).size(), 160u);
}

TEST(SmsPdu, ClassifyReply) {
  struct Case {
    std::string reply;
    std::int32_t kind;
  } cases[] = {
      {"AT\r\r\nOK\r\n", kReplyOk},  // echoed
      {"\r\nOK\r\n", kReplyOk},
      {"\r\nOK", kReplyIncomplete},  // split
      {"\r\nOK\r", kReplyIncomplete},
      {"OK\r\n", kReplyOk},
      {"\r\n> ", kReplyPrompt},
      {"AT+CMGS=18\r\r\n> ", kReplyPrompt},
      {"AT+CMGS=18\r", kReplyIncomplete},
      {"\r\n+CMS ERROR: 500", kReplyIncomplete},
      {"\r\n+CMS ERROR: 500\r\n", kReplyError},
      {"\r\n+CME ERROR: 10\r\n", kReplyError},
      {"+CMS ERROR: 5\r\n", kReplyIncomplete},  // its only CR LF is the first
      {"\r\nERROR\r\n", kReplyError},
      {"\r\nERROR", kReplyIncomplete},
      {"\r\n+CMGS: 5\r\n", kReplyIncomplete},
      {"\r\n+CMGS: 5\r\n\r\nOK\r\n", kReplyOk},
      {std::string("\x00\xff\x1b noise", 9), kReplyIncomplete},
      {"", kReplyIncomplete},
  };
  for (const auto& c : cases) {
    // The first argument picks the result: 0 and 7 give the reply kind, while 1 gives the length
    // of a complete reply and 0 for an incomplete one.
    EXPECT_EQ(ClassifyReply(0, c.reply), c.kind) << c.reply;
    EXPECT_EQ(ClassifyReply(7, c.reply), c.kind) << c.reply;
    EXPECT_EQ(ClassifyReply(1, c.reply), c.kind == kReplyIncomplete ? 0 : static_cast<std::int32_t>(c.reply.size()))
        << c.reply;
  }
}

TEST(SmsPdu, PosOfNth) {
  // Positions count from 1 and 0 means not found: the first CR LF starts at index 2 and is
  // reported as 3.
  EXPECT_EQ(PosOfNth(1, "\r\n", "ab\r\ncd\r\n"), 3);
  EXPECT_EQ(PosOfNth(2, "\r\n", "ab\r\ncd\r\n"), 7);
  EXPECT_EQ(PosOfNth(3, "\r\n", "ab\r\ncd\r\n"), 0);
  // Searching resumes after a match, so "aaa" holds only one "aa"; in "aaaa" the second starts at
  // index 2 and is reported as 3.
  EXPECT_EQ(PosOfNth(2, "aa", "aaa"), 0) << "occurrences do not overlap";
  EXPECT_EQ(PosOfNth(2, "aa", "aaaa"), 3);
  // An n of 0 or an empty pattern also yields 0.
  EXPECT_EQ(PosOfNth(0, "a", "a"), 0);
  EXPECT_EQ(PosOfNth(1, "", "a"), 0);
}

TEST(SmsPdu, CmsErrorText) {
  const std::string service = "Service specific error (GSM 04.11 Annex E-2 values).";
  struct Case {
    std::int32_t code;
    std::string text;
  } cases[] = {
      {0, service},
      {38, service},
      {127, service},
      {128, "No proper connection to the ME (GSM 03.40 Section 9.2.3.22 values)."},
      {135, "Invalid PDU mode parameter (GSM 03.40 Section 9.2.3.22 values)."},
      {137, "No SIM (or equivalent) inserted (GSM 03.40 Section 9.2.3.22 values)."},
      {138, "Unknown."},
      {199, "Unknown."},
      {200, "Unknown error (GSM 03.40 Section 9.2.3.22 values)."},
      {255, "Unknown error (GSM 03.40 Section 9.2.3.22 values)."},
      {256, "Unknown."},
      {299, "Unknown."},
      {300, "Mobile phone failure."},
      {301, "Short message service of mobile phone reserved."},
      {304, "Invalid PDU mode parameter."},
      {305, "Unknown."},
      {500, "Unknown."},
      {-1, "Unknown."},
  };
  // Every CMS code overwrites the text, so "before" never survives; codes in none of the listed
  // ranges give "Unknown.".
  for (const auto& c : cases) {
    std::string text = "before";
    CmsErrorText("CMS", c.code, text);
    EXPECT_EQ(text, c.text) << c.code;
  }
  // The kind must be exactly "CMS": another kind, a lower-case one or an empty one leaves the text
  // untouched.
  for (const char* kind : {"CME", "cms", ""}) {
    std::string text = "unchanged";
    CmsErrorText(kind, 38, text);
    EXPECT_EQ(text, "unchanged") << kind;
  }
}

TEST(SmsPdu, OperateStateName) {
  const std::pair<std::uint8_t, const char*> cases[] = {{0, "Ready"},       {1, "SMSSend"},
                                                        {2, "*UndefinedState*"}, {3, "SMSRead"},
                                                        {4, "Init"},        {5, "Disable"},
                                                        {6, "SignalQuery"}, {255, "*UndefinedState*"}};
  // State 2 has no name of its own and gets the same text as values out of range.
  for (const auto& [state, name] : cases) EXPECT_EQ(OperateStateName(state), name);
}

}  // namespace
}  // namespace korvane
