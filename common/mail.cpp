#include "korvane/common/mail.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <nettle/base64.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

#include "korvane/common/net_client.h"
#include "korvane/platform/clock.h"

namespace korvane {
namespace {

constexpr std::size_t kMaxLineLength = 998;
// The whole conversation, connection included.
constexpr std::chrono::seconds kMailTimeOut{300};

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string Base64(std::string_view bytes) {
  std::string out(BASE64_ENCODE_RAW_LENGTH(bytes.size()), '\0');
  base64_encode_raw(out.data(), bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()));
  return out;
}

bool IsPrintableAscii(std::string_view text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) return false;
  return true;
}

// The address of one recipient item; empty when it is not a valid one.
std::string AddressOfItem(std::string_view item) {
  std::size_t open = std::string_view::npos;
  bool quoted = false;
  for (std::size_t i = 0; i < item.size(); ++i) {
    if (item[i] == '\\' && quoted) {
      ++i;
    } else if (item[i] == '"') {
      quoted = !quoted;
    } else if (item[i] == '<' && !quoted) {
      open = i;
      break;
    }
  }
  std::string_view address = item;
  if (open != std::string_view::npos) {
    const auto close = item.find('>', open);
    if (close == std::string_view::npos || !Trim(item.substr(close + 1)).empty()) return {};
    address = Trim(item.substr(open + 1, close - open - 1));
  }
  for (const char c : address) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F || c == '<' || c == '>' || c == ',') return {};
  }
  return std::string(address);
}

// One text line of the body as lines without breaks: CR LF, LF CR, LF and
// CR each end a line.
void AppendBodyLines(std::string_view text, std::vector<std::string>& lines) {
  std::string current;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      if (i + 1 < text.size() && (text[i + 1] == '\r' || text[i + 1] == '\n') && text[i + 1] != c) ++i;
      lines.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  lines.push_back(std::move(current));
}

// Quoted-printable form of one line (RFC 2045), with soft breaks so that no
// encoded line exceeds 76 characters.
std::string QuotedPrintable(std::string_view line) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  std::size_t column = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto u = static_cast<unsigned char>(line[i]);
    const bool last = i + 1 == line.size();
    std::string piece;
    if ((u >= 33 && u <= 126 && u != '=') || ((u == ' ' || u == '\t') && !last)) {
      piece.assign(1, line[i]);
    } else {
      piece = {'=', kHex[u >> 4], kHex[u & 15]};
    }
    if (column + piece.size() > 75) {
      out += "=\r\n";
      column = 0;
    }
    out += piece;
    column += piece.size();
  }
  return out;
}

std::string DateHeaderValue() {
  const auto now = CurrentClock().Now();
  const std::tm local = ToLocalTime(now);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const long offset = local.tm_gmtoff / 60;
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", kDays[local.tm_wday % 7],
                local.tm_mday, kMonths[local.tm_mon % 12], local.tm_year + 1900, local.tm_hour, local.tm_min,
                local.tm_sec, offset < 0 ? '-' : '+', std::labs(offset) / 60, std::labs(offset) % 60);
  return text;
}

std::string MessageId() {
  static std::atomic<unsigned> counter{0};
  char host[256] = "localhost";
  if (::gethostname(host, sizeof host - 1) != 0 || HostForUrl(host) == std::nullopt) std::strcpy(host, "localhost");
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return "<" + std::to_string(ms) + "." + std::to_string(::getpid()) + "." + std::to_string(++counter) + "@" +
         host + ">";
}

}  // namespace

std::vector<std::string> SplitRecipients(std::string_view recipients) {
  std::vector<std::string> items;
  std::string current;
  bool quoted = false;
  bool angled = false;
  for (std::size_t i = 0; i < recipients.size(); ++i) {
    const char c = recipients[i];
    if (c == '\\' && quoted && i + 1 < recipients.size()) {
      current += c;
      current += recipients[++i];
      continue;
    }
    if (c == '"' && !angled) quoted = !quoted;
    if (c == '<' && !quoted) angled = true;
    if (c == '>' && !quoted) angled = false;
    if (c == ',' && !quoted && !angled) {
      items.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (quoted || angled) return {};
  items.push_back(std::move(current));

  std::vector<std::string> addresses;
  for (const auto& item : items) {
    const auto trimmed = Trim(item);
    if (trimmed.empty()) continue;
    std::string address = AddressOfItem(trimmed);
    if (address.empty()) return {};
    addresses.push_back(std::move(address));
  }
  return addresses;
}

std::string EncodeHeaderText(std::string_view text) {
  if (IsPrintableAscii(text) && text.size() <= 900) return std::string(text);
  // 45 bytes make 60 Base64 characters: "=?UTF-8?B?" + 60 + "?=" is 72.
  constexpr std::size_t kBytesPerWord = 45;
  std::string out;
  while (!text.empty()) {
    std::size_t take = std::min(kBytesPerWord, text.size());
    while (take < text.size() && take > 1 && (static_cast<unsigned char>(text[take]) & 0xC0) == 0x80) --take;
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + Base64(text.substr(0, take)) + "?=";
    text.remove_prefix(take);
  }
  return out;
}

std::string BuildMailMessage(const MailContent& content) {
  std::vector<std::string> lines;
  for (const auto& line : content.body) AppendBodyLines(line, lines);
  bool plain = true;
  for (const auto& line : lines) plain = plain && IsPrintableAscii(line) && line.size() <= kMaxLineLength;

  // Folded after a comma whenever a line would pass 76 characters, so that
  // hundreds of recipients never make a line that servers refuse.
  std::string to;
  std::size_t column = 4;  // "To: "
  for (const auto& recipient : content.recipients) {
    if (!to.empty()) {
      to += ",";
      ++column;
      if (column + 1 + recipient.size() > 76) {
        to += "\r\n";
        column = 0;
      }
      to += " ";
      ++column;
    }
    to += recipient;
    column += recipient.size();
  }
  std::string message;
  message += "From: " + content.from + "\r\n";
  message += "To: " + to + "\r\n";
  message += "Subject: " + EncodeHeaderText(content.subject) + "\r\n";
  message += "Date: " + DateHeaderValue() + "\r\n";
  message += "Message-ID: " + MessageId() + "\r\n";
  message += "MIME-Version: 1.0\r\n";
  message += std::string("Content-Type: ") + (content.html ? "text/html" : "text/plain") + "; charset=UTF-8\r\n";
  message += std::string("Content-Transfer-Encoding: ") + (plain ? "7bit" : "quoted-printable") + "\r\n";
  message += std::string("X-Priority: ") + (content.highPriority ? "1 (Highest)" : "3 (Normal)") + "\r\n";
  message += "\r\n";
  for (const auto& line : lines) message += (plain ? line : QuotedPrintable(line)) + "\r\n";
  return message;
}

namespace {

using SteadyClock = std::chrono::steady_clock;

// How long the server may take for one reply: libcurl's server response
// time-out for the commands it sends, and the mail's own for the rest.
constexpr std::chrono::seconds kMailResponseTimeOut{60};
// How long the reply to QUIT is waited for: the mail's fate is known by
// then, and a server that keeps its goodbye holds up only this mail.
constexpr std::chrono::seconds kMailGoodbyeWait{1};
// The most one reply of the server may hold, all its lines together; no
// SMTP server's reply to the mail's commands comes near it.
constexpr std::size_t kMostReplyBytes = 64 * 1024;
// The most one read of the connection takes.
constexpr std::size_t kReadChunk = 16 * 1024;

bool IsAddressText(const std::string& host) {
  unsigned char bytes[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), bytes) == 1 || ::inet_pton(AF_INET6, host.c_str(), bytes) == 1;
}

// The name libcurl would look up for `url` (an international one in its
// ASCII form); empty when its host is an address, which needs no lookup.
// Raises std::runtime_error for a URL libcurl does not take.
std::optional<std::string> NameToLookUp(const std::string& url) {
  const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    throw std::runtime_error("no URL");
  char* text = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_HOST, &text, CURLU_PUNYCODE) != CURLUE_OK || text == nullptr)
    throw std::runtime_error("no host");
  std::string host(text);
  curl_free(text);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return std::nullopt;
  if (host.empty() || IsAddressText(host)) return std::nullopt;
  return host;
}

// `address` as the envelope (MAIL FROM, RCPT TO) takes it, as libcurl's
// own SMTP sends it: an international domain in its ASCII form, the local
// part as it is. libidn2 reads the domain in the locale's character set;
// where it cannot convert it, the address goes as it is (so did libcurl's).
std::string EnvelopeAddress(const std::string& address) {
  const auto at = address.rfind('@');
  if (at == std::string::npos || IsPrintableAscii(std::string_view(address).substr(at + 1))) return address;
  try {
    if (const std::optional<std::string> ascii = NameToLookUp("smtp://" + address.substr(at + 1) + "/"))
      return address.substr(0, at + 1) + *ascii;
  } catch (const std::runtime_error&) {
    // A domain libcurl takes for no host name goes as it is: the server judges it.
  }
  return address;
}

bool AskGiveUp(const std::function<bool()>& giveUp) noexcept {
  try {
    return giveUp();
  } catch (...) {
    // A caller whose own question fails cannot say that the mail may go on.
    return true;
  }
}

// A request that passed the checks, as the conversation takes it.
struct CheckedMail {
  int port = 0;
  std::string url;              // "smtp://host:port"
  std::string from;             // the bare sender address
  std::vector<std::string> to;  // the bare recipient addresses
};

// Step 1, the settings and texts: empty for what the header says sends
// nothing (a port that is no number, an invalid host, no single sender, no
// valid recipient, a line break or NUL where a line would take it).
std::optional<CheckedMail> CheckMailRequest(const MailRequest& request) {
  const auto port = ParsePortText(request.port);
  const auto urlHost = HostForUrl(request.host);
  if (!port || !urlHost) return std::nullopt;
  // Text that would go into a header or a command line must not be able
  // to end that line and start another.
  if (HoldsLineBreakOrNul(request.senderAddress) || HoldsLineBreakOrNul(request.subject) ||
      HoldsLineBreakOrNul(request.recipients))
    return std::nullopt;
  if (request.useAuthentication && (HoldsLineBreakOrNul(request.userName) || HoldsLineBreakOrNul(request.password)))
    return std::nullopt;
  std::vector<std::string> from = SplitRecipients(request.senderAddress);
  std::vector<std::string> to = SplitRecipients(request.recipients);
  if (from.size() != 1 || to.empty()) return std::nullopt;
  CheckedMail mail;
  mail.port = *port;
  mail.url = "smtp://" + *urlHost + ":" + std::to_string(*port);
  mail.from = std::move(from.front());
  mail.to = std::move(to);
  return mail;
}

// Step 2, the message as DATA sends it: a line that begins with a dot gets
// another (the server takes it off again), and a lone dot ends the message.
// Every line of BuildMailMessage ends in CR LF.
std::string MailData(const CheckedMail& mail, const MailRequest& request) {
  const std::string message = BuildMailMessage(
      MailContent{mail.from, mail.to, request.subject, request.body, request.html, request.highPriority});
  std::string data;
  data.reserve(message.size() + message.size() / 32 + 3);
  for (std::size_t at = 0; at < message.size();) {
    const auto lineEnd = message.find("\r\n", at);
    const std::size_t next = lineEnd == std::string::npos ? message.size() : lineEnd + 2;
    if (message[at] == '.') data += '.';
    data.append(message, at, next - at);
    at = next;
  }
  data += ".\r\n";
  return data;
}

// What the lookup of a mail server's name came to.
struct ServerAddresses {
  // Empty: none found, for the reason in `outcome`.
  std::vector<std::string> addresses;
  MailOutcome outcome = MailOutcome::NameNotFound;
};

// Step 3, the server's name: awaits `watch.lookUp` of `name` on the loop's
// thread by `deadline`, asking `watch.giveUp` every kMailWatchPeriod
// meanwhile. The deadline is a wait of the loop (AtDeadline), so EndWaits
// ends the lookup and gives the mail up. The report may come on any thread,
// also after the mail has gone on without it: it reaches the loop through a
// state it shares with the wait, which drops it once the wait has ended.
class ServerLookup {
 public:
  ServerLookup(EventLoop& loop, std::string name, SteadyClock::time_point deadline, const MailWatch& watch)
      : state_(std::make_shared<State>(loop, watch.giveUp)),
        name_(std::move(name)),
        deadline_(deadline),
        lookUp_(watch.lookUp) {}

  bool await_ready() const noexcept { return false; }
  // On the loop's thread. False, resuming at once with NotSent, when the
  // lookup could not start.
  bool await_suspend(std::coroutine_handle<> waiting);
  ServerAddresses await_resume() { return std::move(state_->found); }

 private:
  struct State {
    State(EventLoop& owner, std::function<bool()> ask) : loop(owner), giveUp(std::move(ask)) {}
    // Ends the wait with `result` and resumes the mail, once: the last thing
    // its caller does, as the mail may end in it.
    void End(ServerAddresses result);
    void ArmTick(const std::shared_ptr<State>& self);

    EventLoop& loop;
    std::function<bool()> giveUp;
    // The rest belongs to the loop's thread, but for `ended`.
    std::coroutine_handle<> waiting;
    ServerAddresses found;
    EventLoop::TimerId deadlineTimer = 0;
    EventLoop::TimerId tick = 0;
    std::mutex mutex;
    // Set on the loop's thread; a report that finds it set is dropped.
    bool ended = false;  // guarded by mutex
  };

  std::shared_ptr<State> state_;
  std::string name_;
  SteadyClock::time_point deadline_;
  const WebNameLookup& lookUp_;
};

void ServerLookup::State::End(ServerAddresses result) {
  {
    std::lock_guard lock(mutex);
    if (ended) return;
    ended = true;
  }
  if (deadlineTimer != 0) loop.Cancel(deadlineTimer);
  if (tick != 0) loop.Cancel(tick);
  found = std::move(result);
  std::exchange(waiting, {}).resume();
}

void ServerLookup::State::ArmTick(const std::shared_ptr<State>& self) {
  if (!giveUp) return;
  tick = loop.After(kMailWatchPeriod, [self] {
    self->tick = 0;
    if (AskGiveUp(self->giveUp)) {
      self->End({{}, MailOutcome::GivenUp});
      return;
    }
    self->ArmTick(self);
  });
}

bool ServerLookup::await_suspend(std::coroutine_handle<> waiting) {
  const std::shared_ptr<State> state = state_;
  state->waiting = waiting;
  try {
    state->deadlineTimer = state->loop.AtDeadline(deadline_, [state] {
      state->deadlineTimer = 0;
      state->End({{}, state->loop.WaitsEnded() ? MailOutcome::GivenUp : MailOutcome::NameNotFound});
    });
    state->ArmTick(state);
    lookUp_(name_, deadline_, [state](WebNameLookupResult result) {
      std::lock_guard lock(state->mutex);
      if (state->ended) return;
      // The loop lives while the wait has not ended (the mail has not), and
      // the wait cannot end while this holds the lock.
      try {
        state->loop.Post([state, result = std::move(result)]() mutable {
          if (result.stopped)
            state->End({{}, MailOutcome::GivenUp});
          else
            state->End({std::move(result.addresses), MailOutcome::NameNotFound});
        });
      } catch (...) {
        // No memory to hand the report on: the mail ends at its deadline.
      }
    });
  } catch (...) {
    // The lookup could not start: no connection can be made.
    {
      std::lock_guard lock(state->mutex);
      state->ended = true;
    }
    if (state->deadlineTimer != 0) state->loop.Cancel(state->deadlineTimer);
    if (state->tick != 0) state->loop.Cancel(state->tick);
    state->waiting = {};
    state->found = {{}, MailOutcome::NotSent};
    return false;
  }
  return true;
}

// Step 4, the handle: libcurl connects (to `resolved`'s addresses when
// there are any), reads the greeting, says EHLO, asks for STARTTLS and logs
// in, within `connectLeft`, and keeps the connection for the mail
// (CURLOPT_CONNECT_ONLY): its own SMTP would wait for the reply to the
// message's end, and to QUIT, blocking the loop's thread.
void SetUpMailHandle(CURL* curl, const CheckedMail& mail, const MailRequest& request, curl_slist* resolved,
                     std::chrono::milliseconds connectLeft, std::chrono::milliseconds timeLeft) {
  curl_easy_setopt(curl, CURLOPT_URL, mail.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "smtp");
  // An empty proxy disables the proxies of the environment: mail goes direct.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectLeft.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeLeft.count()));
  curl_easy_setopt(curl, CURLOPT_SERVER_RESPONSE_TIMEOUT, static_cast<long>(kMailResponseTimeOut.count()));
  // STARTTLS when offered, as servers do among themselves: encryption
  // against eavesdropping without a certificate check; without the offer
  // the mail goes as before.
  curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  // A mail that ends during libcurl's own lookup leaves its thread behind
  // rather than wait for it on the loop.
  curl_easy_setopt(curl, CURLOPT_QUICK_EXIT, 1L);
  if (request.useAuthentication) {
    curl_easy_setopt(curl, CURLOPT_USERNAME, request.userName.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, request.password.c_str());
    curl_easy_setopt(curl, CURLOPT_LOGIN_OPTIONS, "AUTH=LOGIN");
  }
  if (resolved != nullptr) {
    curl_easy_setopt(curl, CURLOPT_RESOLVE, resolved);
    curl_easy_setopt(curl, CURLOPT_RESOLVER_START_FUNCTION, &RefuseCurlLookup);
  }
}

// Step 5, the conversation with the server, on the loop's thread (made, used
// and destroyed there). libcurl, on a multi handle of this mail alone,
// connects and logs in (Connect); the mail then speaks the envelope and the
// message itself over libcurl's connection (Deliver). Every wait is a watch
// or a plain timer of the loop: the loop's EndWaits does not end it,
// `giveUp` does.
//
// A multi handle per mail: its sockets and timers are this mail's alone,
// and no other transfer's start can prune the connection Deliver uses
// (libcurl checks its cache's idle connections when it makes a new one, and
// takes one with unread bytes for dead). It costs a waiting mail some 30 KB
// (libcurl's table of sockets), less than the thread a mail held before.
class MailConversation {
 public:
  MailConversation(EventLoop& loop, std::function<bool()> giveUp) : loop_(loop), giveUp_(std::move(giveUp)) {}
  ~MailConversation();
  MailConversation(const MailConversation&) = delete;
  MailConversation& operator=(const MailConversation&) = delete;

  // Makes the handles; false when libcurl cannot. The caller then sets the
  // transfer up on Easy().
  bool Open();
  CURL* Easy() const { return easy_.get(); }

  // libcurl's part: true once the server has greeted and the login (if
  // any) is done; false when it failed or the mail was given up (Ended).
  Task<bool> Connect();
  // The mail's part, after Connect: MAIL, RCPT for each of `mail.to`, DATA
  // and `data` (MailData), all by `deadline`, each reply within
  // kMailResponseTimeOut; then QUIT. The replies libcurl's own SMTP takes
  // for a yes: 2xx to MAIL and RCPT, 354 to DATA, 250 to the message.
  Task<MailOutcome> Deliver(const CheckedMail& mail, const std::string& data, SteadyClock::time_point deadline);
  // How a conversation that could not go on ended.
  MailOutcome Ended() const { return gaveUp_ ? MailOutcome::GivenUp : MailOutcome::NotSent; }

 private:
  struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
  };

  // Suspends the conversation until a callback wakes it (Wake).
  struct Woken {
    MailConversation& self;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiting) noexcept { self.waiting_ = waiting; }
    void await_resume() const noexcept {}
  };
  // Awaits `events` on the connection until `deadline` or the mail is given
  // up: true when the connection is ready.
  struct ConnectionReady {
    MailConversation& self;
    std::uint32_t events;
    SteadyClock::time_point deadline;
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> waiting) { return self.WaitForConnection(events, deadline, waiting); }
    bool await_resume() { return self.EndConnectionWait(); }
  };

  static int OnCurlSocket(CURL* easy, curl_socket_t socket, int what, void* self, void* socketData);
  static int OnCurlTimer(CURLM* multi, long ms, void* self);
  bool WatchCurlSocket(curl_socket_t socket, int what) noexcept;
  void SetCurlTimer(long ms) noexcept;
  // Hands libcurl what happened on its sockets and its timer.
  void DriveCurl();
  void Act(curl_socket_t socket, int events);
  std::optional<CURLcode> FinishedTransfer();
  // libcurl's part is over: the conversation watches the connection itself.
  void StopWatchingCurl();

  void ArmTick();
  // Resumes the conversation where it waits: the last thing a callback
  // does, as the mail may end in it.
  void Wake();
  bool WaitForConnection(std::uint32_t events, SteadyClock::time_point deadline, std::coroutine_handle<> waiting);
  bool EndConnectionWait();

  // `line` and CR LF, then the server's reply: its code, 0 for none.
  Task<int> Command(std::string line, SteadyClock::time_point deadline);
  // True when every byte of `bytes` went out by `deadline`.
  Task<bool> Send(const std::string& bytes, SteadyClock::time_point deadline);
  // The code of the server's next reply, 0 when none came by `deadline`,
  // the connection broke, or the reply was no SMTP reply.
  Task<int> ReadReply(SteadyClock::time_point deadline);
  std::optional<int> TakeReply();
  // Ends a refused mail: a server that answered (`code` not 0) is told
  // QUIT, as libcurl's own SMTP does.
  Task<MailOutcome> Refused(int code);
  Task<void> SayGoodbye();
  // When the reply to a command just sent is due at the latest.
  static SteadyClock::time_point ReplyDeadline(SteadyClock::time_point deadline);

  EventLoop& loop_;
  std::function<bool()> giveUp_;
  std::unique_ptr<CURLM, MultiDeleter> multi_;
  CurlHandle easy_;
  bool added_ = false;
  std::coroutine_handle<> waiting_;
  bool gaveUp_ = false;
  // The loop could not take a watch or timer of libcurl's, or libcurl failed.
  bool failed_ = false;
  EventLoop::TimerId tick_ = 0;

  // libcurl's part: its sockets as the loop watches them, the events that
  // came for them and its timer.
  bool curlDone_ = false;
  std::set<curl_socket_t> curlSockets_;
  std::map<curl_socket_t, std::uint32_t> pendingSockets_;
  EventLoop::TimerId curlTimer_ = 0;
  bool curlTimerDue_ = false;

  // The mail's part: the connection, the wait for it, and what was read
  // but not yet taken as a reply.
  curl_socket_t connection_ = CURL_SOCKET_BAD;
  bool connectionWatched_ = false;
  bool connectionReady_ = false;
  EventLoop::TimerId waitEnds_ = 0;
  std::string received_;
  std::vector<char> buffer_;
};

MailConversation::~MailConversation() {
  // libcurl's calls from here on change no watch: every one ends here.
  curlDone_ = true;
  if (tick_ != 0) loop_.Cancel(tick_);
  if (curlTimer_ != 0) loop_.Cancel(curlTimer_);
  if (waitEnds_ != 0) loop_.Cancel(waitEnds_);
  if (connectionWatched_) loop_.Unwatch(connection_);
  for (const curl_socket_t socket : curlSockets_) loop_.Unwatch(socket);
  // Removing the handle never waits: with CURLOPT_CONNECT_ONLY libcurl says
  // nothing more to the server when it closes the connection, and with
  // CURLOPT_QUICK_EXIT it leaves its own lookup's thread behind.
  if (added_) curl_multi_remove_handle(multi_.get(), easy_.get());
  easy_.reset();
  multi_.reset();
}

bool MailConversation::Open() {
  easy_ = MakeCurlHandle();
  if (!easy_) return false;
  multi_.reset(curl_multi_init());
  if (!multi_) return false;
  curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETFUNCTION, &MailConversation::OnCurlSocket);
  curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_.get(), CURLMOPT_TIMERFUNCTION, &MailConversation::OnCurlTimer);
  curl_multi_setopt(multi_.get(), CURLMOPT_TIMERDATA, this);
  return true;
}

int MailConversation::OnCurlSocket(CURL*, curl_socket_t socket, int what, void* self, void*) {
  return static_cast<MailConversation*>(self)->WatchCurlSocket(socket, what) ? 0 : -1;
}

int MailConversation::OnCurlTimer(CURLM*, long ms, void* self) {
  static_cast<MailConversation*>(self)->SetCurlTimer(ms);
  return 0;
}

bool MailConversation::WatchCurlSocket(curl_socket_t socket, int what) noexcept {
  if (curlDone_) return true;
  try {
    if (what == CURL_POLL_REMOVE) {
      // Before libcurl closes it: a stale watch would meet the number's
      // next owner.
      if (curlSockets_.erase(socket) != 0) loop_.Unwatch(socket);
      pendingSockets_.erase(socket);
      return true;
    }
    std::uint32_t events = 0;
    if ((what & CURL_POLL_IN) != 0) events |= EPOLLIN;
    if ((what & CURL_POLL_OUT) != 0) events |= EPOLLOUT;
    if (curlSockets_.contains(socket)) {
      loop_.Modify(socket, events);
      return true;
    }
    loop_.Watch(socket, events, [this, socket](std::uint32_t ready) {
      try {
        pendingSockets_[socket] |= ready;
      } catch (...) {
        failed_ = true;  // no memory to note it: the transfer cannot go on
      }
      Wake();
    });
    curlSockets_.insert(socket);
    return true;
  } catch (...) {
    // The loop cannot watch the socket (epoll's limit, no memory): libcurl
    // ends the transfer.
    failed_ = true;
    return false;
  }
}

void MailConversation::SetCurlTimer(long ms) noexcept {
  if (curlTimer_ != 0) {
    loop_.Cancel(curlTimer_);
    curlTimer_ = 0;
  }
  if (ms < 0 || curlDone_) return;
  try {
    // libcurl must not be called from inside its own callback: a timer of
    // 0 runs at the loop's next turn.
    curlTimer_ = loop_.After(std::chrono::milliseconds(ms), [this] {
      curlTimer_ = 0;
      curlTimerDue_ = true;
      Wake();
    });
  } catch (...) {
    failed_ = true;  // no memory for the timer: the transfer cannot go on
  }
}

void MailConversation::Act(curl_socket_t socket, int events) {
  int running = 0;
  if (curl_multi_socket_action(multi_.get(), socket, events, &running) != CURLM_OK) failed_ = true;
}

void MailConversation::DriveCurl() {
  while (!pendingSockets_.empty() && !failed_) {
    const auto [socket, ready] = *pendingSockets_.begin();
    pendingSockets_.erase(pendingSockets_.begin());
    int events = 0;
    if ((ready & EPOLLIN) != 0) events |= CURL_CSELECT_IN;
    if ((ready & EPOLLOUT) != 0) events |= CURL_CSELECT_OUT;
    if ((ready & (EPOLLERR | EPOLLHUP)) != 0) events |= CURL_CSELECT_ERR;
    Act(socket, events);
  }
  if (std::exchange(curlTimerDue_, false) && !failed_) Act(CURL_SOCKET_TIMEOUT, 0);
}

std::optional<CURLcode> MailConversation::FinishedTransfer() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_.get(), &left))
    if (message->msg == CURLMSG_DONE) return message->data.result;
  return std::nullopt;
}

void MailConversation::StopWatchingCurl() {
  curlDone_ = true;
  if (curlTimer_ != 0) loop_.Cancel(curlTimer_);
  curlTimer_ = 0;
  for (const curl_socket_t socket : curlSockets_) loop_.Unwatch(socket);
  curlSockets_.clear();
  pendingSockets_.clear();
}

void MailConversation::ArmTick() {
  if (!giveUp_ || gaveUp_) return;
  tick_ = loop_.After(kMailWatchPeriod, [this] {
    tick_ = 0;
    if (AskGiveUp(giveUp_)) {
      gaveUp_ = true;
      Wake();
      return;
    }
    ArmTick();
  });
}

void MailConversation::Wake() {
  if (const std::coroutine_handle<> waiting = std::exchange(waiting_, {})) waiting.resume();
}

Task<bool> MailConversation::Connect() {
  ArmTick();
  if (curl_multi_add_handle(multi_.get(), easy_.get()) != CURLM_OK) co_return false;
  added_ = true;
  for (;;) {
    DriveCurl();
    if (gaveUp_ || failed_) co_return false;
    const std::optional<CURLcode> result = FinishedTransfer();
    if (result) {
      StopWatchingCurl();
      co_return *result == CURLE_OK;
    }
    co_await Woken{*this};
  }
}

bool MailConversation::WaitForConnection(std::uint32_t events, SteadyClock::time_point deadline,
                                         std::coroutine_handle<> waiting) {
  connectionReady_ = false;
  const auto left = deadline - SteadyClock::now();
  if (gaveUp_ || left <= SteadyClock::duration::zero()) return false;
  try {
    loop_.Watch(connection_, events, [this](std::uint32_t) {
      connectionReady_ = true;
      Wake();
    });
    connectionWatched_ = true;
    waitEnds_ = loop_.After(left, [this] {
      waitEnds_ = 0;
      Wake();
    });
  } catch (...) {
    // The loop cannot watch the connection (epoll's limit, no memory): the
    // mail cannot go on.
    return false;
  }
  waiting_ = waiting;
  return true;
}

bool MailConversation::EndConnectionWait() {
  if (connectionWatched_) loop_.Unwatch(connection_);
  connectionWatched_ = false;
  if (waitEnds_ != 0) loop_.Cancel(waitEnds_);
  waitEnds_ = 0;
  return connectionReady_ && !gaveUp_;
}

SteadyClock::time_point MailConversation::ReplyDeadline(SteadyClock::time_point deadline) {
  return std::min(deadline, SteadyClock::now() + kMailResponseTimeOut);
}

Task<bool> MailConversation::Send(const std::string& bytes, SteadyClock::time_point deadline) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t written = 0;
    const CURLcode result = curl_easy_send(easy_.get(), bytes.data() + at, bytes.size() - at, &written);
    if (result != CURLE_OK && result != CURLE_AGAIN) co_return false;
    at += written;
    if (result == CURLE_AGAIN || written == 0) {
      const bool ready = co_await ConnectionReady{*this, EPOLLOUT, deadline};
      if (!ready) co_return false;
    }
  }
  co_return true;
}

std::optional<int> MailConversation::TakeReply() {
  std::size_t at = 0;
  for (;;) {
    const auto lineEnd = received_.find('\n', at);
    if (lineEnd == std::string::npos) return std::nullopt;
    std::string_view line(received_.data() + at, lineEnd - at);
    at = lineEnd + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const bool coded = line.size() >= 3 && line[0] >= '1' && line[0] <= '5' &&
                       std::isdigit(static_cast<unsigned char>(line[1])) != 0 &&
                       std::isdigit(static_cast<unsigned char>(line[2])) != 0;
    if (!coded) {
      received_.erase(0, at);
      return 0;
    }
    // "250-..." lines go on; the last line has a blank or nothing after its code.
    if (line.size() > 3 && line[3] == '-') continue;
    const int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    received_.erase(0, at);
    return code;
  }
}

Task<int> MailConversation::ReadReply(SteadyClock::time_point deadline) {
  for (;;) {
    const std::optional<int> code = TakeReply();
    if (code) co_return *code;
    if (received_.size() > kMostReplyBytes) co_return 0;
    // Made when first needed: a mail that waits for its greeting holds none.
    if (buffer_.empty()) buffer_.resize(kReadChunk);
    std::size_t got = 0;
    const CURLcode result = curl_easy_recv(easy_.get(), buffer_.data(), buffer_.size(), &got);
    if (result == CURLE_OK && got == 0) co_return 0;  // the server closed the connection
    if (result == CURLE_OK) {
      received_.append(buffer_.data(), got);
      continue;
    }
    if (result != CURLE_AGAIN) co_return 0;
    const bool ready = co_await ConnectionReady{*this, EPOLLIN, deadline};
    if (!ready) co_return 0;
  }
}

Task<int> MailConversation::Command(std::string line, SteadyClock::time_point deadline) {
  line += "\r\n";
  const bool sent = co_await Send(line, deadline);
  if (!sent) co_return 0;
  const int code = co_await ReadReply(ReplyDeadline(deadline));
  co_return code;
}

Task<void> MailConversation::SayGoodbye() {
  const auto until = SteadyClock::now() + kMailGoodbyeWait;
  const bool sent = co_await Send("QUIT\r\n", until);
  if (sent) {
    // Whatever the server answers, if it answers in time.
    [[maybe_unused]] const int code = co_await ReadReply(until);
  }
}

Task<MailOutcome> MailConversation::Refused(int code) {
  const MailOutcome outcome = Ended();
  if (code != 0) co_await SayGoodbye();
  co_return outcome;
}

Task<MailOutcome> MailConversation::Deliver(const CheckedMail& mail, const std::string& data,
                                            SteadyClock::time_point deadline) {
  if (curl_easy_getinfo(easy_.get(), CURLINFO_ACTIVESOCKET, &connection_) != CURLE_OK ||
      connection_ == CURL_SOCKET_BAD)
    co_return MailOutcome::NotSent;
  int code = co_await Command("MAIL FROM:<" + EnvelopeAddress(mail.from) + ">", deadline);
  for (std::size_t i = 0; code / 100 == 2 && i < mail.to.size(); ++i)
    code = co_await Command("RCPT TO:<" + EnvelopeAddress(mail.to[i]) + ">", deadline);
  if (code / 100 != 2) {
    const MailOutcome outcome = co_await Refused(code);
    co_return outcome;
  }
  code = co_await Command("DATA", deadline);
  if (code != 354) {
    const MailOutcome outcome = co_await Refused(code);
    co_return outcome;
  }
  const bool sent = co_await Send(data, deadline);
  if (!sent) co_return Ended();
  code = co_await ReadReply(ReplyDeadline(deadline));
  if (code != 250) {
    const MailOutcome outcome = co_await Refused(code);
    co_return outcome;
  }
  co_await SayGoodbye();
  co_return MailOutcome::Sent;
}

// SendMailOnLoop on a loop of the mail's own, for a caller that waits.
MailOutcome SendMailAndWait(MailRequest request, const MailWatch& watch) {
  struct Box {
    std::mutex mutex;
    std::condition_variable ended;
    std::optional<MailOutcome> outcome;  // guarded by mutex
  };
  const auto box = std::make_shared<Box>();
  const auto report = [box](MailOutcome outcome) {
    std::lock_guard lock(box->mutex);
    box->outcome = outcome;
    box->ended.notify_all();
  };
  EventLoop loop;
  StartTaskOn<MailOutcome>(loop, SendMailOnLoop(loop, std::move(request), watch), report,
                           [report](std::exception_ptr) { report(MailOutcome::NotSent); });
  std::unique_lock lock(box->mutex);
  box->ended.wait(lock, [&] { return box->outcome.has_value(); });
  return *box->outcome;
}

}  // namespace

Task<MailOutcome> SendMailOnLoop(EventLoop& loop, MailRequest request, MailWatch watch) {
  try {
    const auto began = SteadyClock::now();
    const std::optional<CheckedMail> mail = CheckMailRequest(request);
    if (!mail) co_return MailOutcome::NotSent;
    const std::string data = MailData(*mail, request);
    co_await OnLoopThread(loop);

    // The server's addresses, found by the caller's lookup; libcurl reads
    // them while the handle lives, so they go before the conversation.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> resolved(nullptr, &curl_slist_free_all);
    const std::optional<std::string> name = watch.lookUp ? NameToLookUp(mail->url) : std::nullopt;
    if (name) {
      ServerAddresses server = co_await ServerLookup(loop, *name, began + kMailConnectTimeOut, watch);
      if (server.addresses.empty()) co_return server.outcome;
      resolved.reset(curl_slist_append(nullptr, CurlResolveEntry(*name, mail->port, server.addresses).c_str()));
      if (!resolved) co_return MailOutcome::NotSent;
    }
    // The time-outs count from the mail's start, as libcurl's would with
    // its own lookup.
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - began);
    if (took >= kMailConnectTimeOut) co_return name ? MailOutcome::NameNotFound : MailOutcome::NotSent;

    MailConversation conversation(loop, watch.giveUp);
    if (!conversation.Open()) co_return MailOutcome::NotSent;
    SetUpMailHandle(conversation.Easy(), *mail, request, resolved.get(), kMailConnectTimeOut - took,
                    kMailTimeOut - took);
    const bool connected = co_await conversation.Connect();
    if (!connected) co_return conversation.Ended();
    const MailOutcome outcome = co_await conversation.Deliver(*mail, data, began + kMailTimeOut);
    co_return outcome;
  } catch (...) {
    // Every failure, memory included, is the mail not sent.
    co_return MailOutcome::NotSent;
  }
}

bool SendMail(const std::string& host, const std::string& port, const std::string& userName,
              const std::string& password, const std::string& senderAddress, const std::string& recipients,
              const std::string& senderName, const std::string& recipientName, const std::string& subject,
              const std::vector<std::string>& body, bool html, bool useAuthentication, bool highPriority) {
  return SendMail(host, port, userName, password, senderAddress, recipients, senderName, recipientName, subject,
                  body, html, useAuthentication, highPriority, nullptr);
}

bool SendMail(const std::string& host, const std::string& port, const std::string& userName,
              const std::string& password, const std::string& senderAddress, const std::string& recipients,
              const std::string& senderName, const std::string& recipientName, const std::string& subject,
              const std::vector<std::string>& body, bool html, bool useAuthentication, bool highPriority,
              const std::function<bool()>& giveUp) {
  try {
    MailWatch watch;
    watch.giveUp = giveUp;
    return SendWatchedMail(host, port, userName, password, senderAddress, recipients, senderName, recipientName,
                           subject, body, html, useAuthentication, highPriority, watch) == MailOutcome::Sent;
  } catch (...) {
    // No memory for the watch: the mail is not sent.
    return false;
  }
}

MailOutcome SendWatchedMail(const std::string& host, const std::string& port, const std::string& userName,
                            const std::string& password, const std::string& senderAddress,
                            const std::string& recipients, const std::string& senderName,
                            const std::string& recipientName, const std::string& subject,
                            const std::vector<std::string>& body, bool html, bool useAuthentication,
                            bool highPriority, const MailWatch& watch) {
  try {
    return SendMailAndWait(MailRequest{host, port, userName, password, senderAddress, recipients, senderName,
                                       recipientName, subject, body, html, useAuthentication, highPriority},
                           watch);
  } catch (...) {
    // No loop or memory for the mail: it is not sent.
    return MailOutcome::NotSent;
  }
}

}  // namespace korvane
