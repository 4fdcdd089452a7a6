#pragma once
// Sending one e-mail over SMTP (libcurl), and the pieces of the message.
//
// The engine's alerter and the options dialog's test mail use SendMail. The
// message goes to every recipient at once; the environment's proxies never
// apply. When the server offers STARTTLS the connection is encrypted first,
// without a certificate check, as mail servers do among themselves; a
// server without TLS is used as it is.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

// The bare addresses of a recipients text: items are separated by commas
// outside double quotes and angle brackets; an item "Name <a@b>" gives
// "a@b"; blanks around items and empty items are dropped. An item whose
// address is empty, holds a blank or control character, or an angle bracket
// or quote left open, makes the whole text invalid: the result is empty.
std::vector<std::string> SplitRecipients(std::string_view recipients);

// `text` as a header value: unchanged when it is printable ASCII, else as
// RFC 2047 encoded words ("=?UTF-8?B?...?=", each at most 75 characters,
// never splitting a UTF-8 character), separated by CR LF and a blank.
std::string EncodeHeaderText(std::string_view text);

struct MailContent {
  std::string from;                     // bare address
  std::vector<std::string> recipients;  // bare addresses
  std::string subject;
  std::vector<std::string> body;  // lines; line breaks inside a line are kept as lines
  bool html = false;
  bool highPriority = false;
};

// The message as it is sent: headers From, To, Subject, Date, Message-ID,
// MIME-Version, Content-Type (text/plain or text/html, charset UTF-8),
// Content-Transfer-Encoding (7bit, or quoted-printable when the body holds
// other than ASCII or a line longer than 998 characters) and X-Priority
// (1 or 3), then the body; every line ends in CR LF. The caller has refused
// CR, LF and NUL in the header fields.
std::string BuildMailMessage(const MailContent& content);

// Sends one message (see the header comment). `port` is a decimal text;
// `senderName` and `recipientName` have no effect. `body` lines are copied.
// With `useAuthentication`, logs in with AUTH LOGIN as `userName` and
// `password`; otherwise sends no AUTH. True when the server accepted the
// message. False, before any connection, for a port that is no number, an
// invalid host, no valid recipient, or CR, LF or NUL in the sender, a
// recipient, the subject or the login; False for any refusal or failure of
// the server or the network. Never raises.
bool SendMail(const std::string& host, const std::string& port, const std::string& userName,
              const std::string& password, const std::string& senderAddress, const std::string& recipients,
              const std::string& senderName, const std::string& recipientName, const std::string& subject,
              const std::vector<std::string>& body, bool html, bool useAuthentication, bool highPriority);

// How often, at the least, SendMail asks its `giveUp` while the server keeps
// the conversation waiting.
inline constexpr std::chrono::milliseconds kMailWatchPeriod{100};

// SendMail, asking `giveUp` (when not empty) at least every kMailWatchPeriod
// while the conversation runs: true ends it at once, the message not sent
// (False). `giveUp` runs on the calling thread, between two waits for the
// server, and must not raise.
bool SendMail(const std::string& host, const std::string& port, const std::string& userName,
              const std::string& password, const std::string& senderAddress, const std::string& recipients,
              const std::string& senderName, const std::string& recipientName, const std::string& subject,
              const std::vector<std::string>& body, bool html, bool useAuthentication, bool highPriority,
              const std::function<bool()>& giveUp);

}  // namespace korvane
