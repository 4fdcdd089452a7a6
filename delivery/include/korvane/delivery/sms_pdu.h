#pragma once
// SMS-SUBMIT PDUs for a GSM modem in PDU mode, the test that tells when the
// characters received from the modem form a complete reply, the texts of
// "+CMS ERROR" codes and the names of the modem component's states.
// Pure routines without state.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

enum TPhoneNumType : std::uint8_t { ntInternational, ntUnknown };

// Longest user data of one message, in septets.
inline constexpr std::size_t kMaxSmsSeptets = 160;

// Reply classes of ClassifyReply.
inline constexpr std::int32_t kReplyIncomplete = 0;
inline constexpr std::int32_t kReplyPrompt = 1;
inline constexpr std::int32_t kReplyOk = 2;
inline constexpr std::int32_t kReplyError = 3;

// The PDU in upper-case hexadecimal: service-centre part ("00" when no
// service-centre number is given), SMS-SUBMIT with a relative validity period
// of four days, the destination, and the message text in the GSM 7-bit
// default alphabet.
std::string BuildSubmitPdu(std::string_view serviceCentre, std::string_view destination,
                           std::string_view message, TPhoneNumType numberType);

// The number as swapped semi-octets: a leading "+" dropped, "F" appended to
// an odd count, each pair swapped ("123" gives "21F3").
std::string EncodeSemiOctets(std::string_view number);

// The message text (UTF-8) in the GSM 7-bit default alphabet, at most 160
// septets: a character of the extension table takes the escape and its code,
// a character in neither table becomes "?"; an escape pair is never cut.
std::vector<std::uint8_t> GsmSeptets(std::string_view text);

// The packed user data of the text in hexadecimal (GsmSeptets packed into
// octets).
std::string PackSevenBit(std::string_view text);

// Octets of the PDU after its service-centre part: what "AT+CMGS=" announces.
std::int32_t TpduOctetCount(std::string_view pdu);

// mode 1 (end test): the reply's length when it is complete, else 0.
// Any other mode: its class (kReplyIncomplete, kReplyPrompt, kReplyOk,
// kReplyError).
std::int32_t ClassifyReply(std::uint8_t mode, std::string_view reply);

// Position (from 1) of the n-th occurrence of `searched` in `text`,
// occurrences not overlapping; 0 when there are fewer than n.
std::int32_t PosOfNth(std::int32_t n, std::string_view searched, std::string_view text);

// With kind "CMS": text := the description of the "+CMS ERROR" code.
// Any other kind leaves the text unchanged.
void CmsErrorText(std::string_view kind, std::int32_t code, std::string& text);

std::string OperateStateName(std::uint8_t state);

}  // namespace korvane
