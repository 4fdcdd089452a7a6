#pragma once
// SMS request files: how an SMS reaches the SMS gateway. One ini file per
// message in the gateway's outgoing folder, section SMS with the keys
// RecipientNumber and MessageText, named by the time of day ("_" for every
// ":"), a random number below 1000000 and ".sms". The gateway takes every
// "*.sms" file of the folder; a request file belongs to it once written.
//
// A request is written under a temporary name that does not end in ".sms"
// and then renamed, so the gateway never sees half a request, and two
// requests never share a name.

#include <cstdint>
#include <ctime>
#include <stdexcept>
#include <string>
#include <string_view>

namespace korvane {

// Raised when a request cannot be written; the message names the file or
// folder. Nothing is left behind then.
class SmsRequestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Largest random number of a request file name, plus one.
inline constexpr std::uint32_t kSmsRequestNumberLimit = 1000000;

// A new request file name without folder, for the current local time and a
// new random number.
std::string NewSmsRequestFileName();

// The request file name for the moment Now and the number Number (below
// kSmsRequestNumberLimit): the local time of day in the long time format of
// the process's locale ("%X"; "18:53:31" in the C locale), every ":"
// replaced by "_", the number in decimal, ".sms" ("18_53_3140517.sms").
std::string SmsRequestFileName(std::time_t now, std::uint32_t number);

// Writes one request into the SMS gateway's outgoing folder (GetSmsOutDir),
// which is created with its missing parents, under a name from
// NewSmsRequestFileName. Raises RegistryError when the gateway's AppPath is
// missing, SmsRequestError when the request cannot be written.
void WriteSmsRequest(std::string_view messageText, std::string_view recipientNumber);

// Writes a request into Folder (created with its missing parents) under the
// name for Now and Number. When a file of that name exists, the number goes
// up by one (after 999999 comes 0) until the name is free. Returns the full
// name of the new file. Raises SmsRequestError.
std::string WriteSmsRequestFile(const std::string& folder, std::string_view messageText,
                                std::string_view recipientNumber, std::time_t now, std::uint32_t number);

}  // namespace korvane
