#pragma once
// Sending one e-mail over SMTP (libcurl), and the pieces of the message.
//
// The engine's alerter (SendMailOnLoop) and the options dialog's test mail
// (SendMail) use it. The message goes to every recipient at once; the
// environment's proxies never apply. When the server offers STARTTLS the
// connection is encrypted first, without a certificate check, as mail
// servers do among themselves; a server without TLS is used as it is.
//
// A mail waits on an event loop and holds no thread while its server takes
// its time. libcurl, on a multi handle of the mail's own driven by the
// loop's watches and timers, connects, reads the greeting, says EHLO (HELO
// when refused), asks for STARTTLS and logs in; the mail then speaks MAIL,
// RCPT, DATA, the message and QUIT itself over libcurl's connection. (libcurl
// itself would wait for the reply to the message's end, and for the reply to
// QUIT, blocking the thread that drives it.) The reply to QUIT is waited for
// a moment only: the mail's fate is known by then.
//
// The server's name. libcurl looks a name up on a thread of its own, which
// nothing can end: a silent name server would hold the mail, and whoever
// waits for it, for the resolver's whole time-out. So the engine's mail
// brings its own lookup (MailWatch::lookUp, on the engine's event loop),
// asked without waiting, and libcurl gets the addresses it found
// (CURLOPT_RESOLVE), keeping the name for the conversation and the TLS
// handshake; it then never looks a name up itself. A mail without a lookup
// of its own leaves the name to libcurl, and never waits for that lookup's
// thread when it ends early.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/common/web_fetcher.h"
#include "korvane/platform/event_loop.h"
#include "korvane/platform/loop_task.h"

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

// Everything one mail needs: the [SMTP] settings and the texts.
struct MailRequest {
  std::string host;  // a name or an address
  std::string port;  // a decimal text
  std::string userName;
  std::string password;
  std::string senderAddress;
  std::string recipients;  // as SplitRecipients reads them
  std::string senderName;     // no effect
  std::string recipientName;  // no effect
  std::string subject;
  std::vector<std::string> body;  // lines, as MailContent::body
  bool html = false;
  // Log in with AUTH LOGIN as `userName` and `password`; otherwise no AUTH.
  bool useAuthentication = false;
  bool highPriority = false;
};

// Sends one message (see the header comment) on an event loop of its own
// (a thread while it runs), waiting for it. `port` is a decimal text;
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

// How often, at the least, a mail asks its `giveUp` while it waits.
inline constexpr std::chrono::milliseconds kMailWatchPeriod{100};

// How long a mail may take to reach its server, the lookup of its name
// included (as libcurl's own connect time-out covers its lookup). The
// whole conversation may take 300 s, and the server 60 s for each reply.
inline constexpr std::chrono::seconds kMailConnectTimeOut{30};

// SendMail, asking `giveUp` (when not empty) at least every kMailWatchPeriod
// while the mail waits: true ends it at once, the message not sent (False).
// `giveUp` runs on the thread of the mail's loop while the caller waits, and
// must not raise.
bool SendMail(const std::string& host, const std::string& port, const std::string& userName,
              const std::string& password, const std::string& senderAddress, const std::string& recipients,
              const std::string& senderName, const std::string& recipientName, const std::string& subject,
              const std::vector<std::string>& body, bool html, bool useAuthentication, bool highPriority,
              const std::function<bool()>& giveUp);

// What a caller adds to a mail's conversation.
struct MailWatch {
  // Asked on the loop's thread at least every kMailWatchPeriod while the
  // mail waits, for the lookup of its server's name or for the server: true
  // ends the mail at once, not sent (GivenUp). It must be cheap and must
  // never block, since every other wait of the loop waits meanwhile; one
  // that raises gives the mail up. Empty: the mail waits as long as its
  // server and its time-outs let it.
  std::function<bool()> giveUp;
  // Looks up the server's name (an address needs none) by the end of
  // kMailConnectTimeOut; libcurl then makes no lookup of its own, and the
  // rest of the connect time-out is left for the connection. Empty: libcurl
  // looks the name up on a thread of its own, which the mail does not wait
  // for when it ends first.
  WebNameLookup lookUp;
};

// How a watched mail ended.
enum class MailOutcome {
  Sent,          // the server accepted the message
  NotSent,       // bad settings, or a refusal or failure of the server or the network
  NameNotFound,  // the server's name did not resolve in time: no connection was made
  GivenUp,       // `giveUp` said so, or the lookup was ended (its owner stopped it, or EndWaits)
};

// Sends `request` (the message, settings, checks and TLS behaviour of
// SendMail) waiting on `loop`, holding no thread meanwhile: Sent where
// SendMail gives True, NotSent where it gives False, except for a name
// `watch.lookUp` found no address for in time (NameNotFound) and a mail
// given up (GivenUp). The checks and the message are made on the calling
// thread; everything after them, every libcurl call and every `giveUp`
// included, on the loop's thread, where the task goes on when it waited.
//
// The lookup: `watch.lookUp` is asked on the loop's thread; a report that
// says its owner stopped (WebNameLookupResult::stopped) gives the mail up,
// and so does the loop's EndWaits while the lookup runs (the engine's stop).
// A lookup that never reports ends the mail at the end of
// kMailConnectTimeOut (NameNotFound); its report may come later, on any
// thread, and is then dropped.
//
// The conversation waits on the loop's plain timers: EndWaits does not end
// it (the engine gives its mails a bound of their own through `giveUp`).
// Time-outs: kMailConnectTimeOut until the server has greeted and the login
// is done, 60 s for each reply of the server, 300 s for the whole mail, all
// counted from the call.
//
// `loop` must outlive the mail (a task suspended on a loop that is
// destroyed is lost; see loop_task.h). Never raises.
Task<MailOutcome> SendMailOnLoop(EventLoop& loop, MailRequest request, MailWatch watch);

// SendMailOnLoop on an event loop of the mail's own (a thread while it
// runs), waiting for it on the calling thread; `giveUp` runs on that loop's
// thread while the caller waits. Never raises.
MailOutcome SendWatchedMail(const std::string& host, const std::string& port, const std::string& userName,
                            const std::string& password, const std::string& senderAddress,
                            const std::string& recipients, const std::string& senderName,
                            const std::string& recipientName, const std::string& subject,
                            const std::vector<std::string>& body, bool html, bool useAuthentication,
                            bool highPriority, const MailWatch& watch);

}  // namespace korvane
