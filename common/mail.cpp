#include "korvane/common/mail.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <nettle/base64.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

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

struct UploadState {
  const std::string* data;
  std::size_t position;
};

std::size_t ReadUpload(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* state = static_cast<UploadState*>(user);
  const std::size_t length = std::min(size * count, state->data->size() - state->position);
  std::memcpy(buffer, state->data->data() + state->position, length);
  state->position += length;
  return length;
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

// Ends a transfer whose caller gave up, at its next progress report.
int AbortWhenGivenUp(void* gaveUp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return *static_cast<bool*>(gaveUp) ? 1 : 0;
}

// The transfer on a multi handle of its own, so that `giveUp` is asked
// between short waits while the server keeps the conversation waiting.
MailOutcome PerformUnlessGivenUp(CURL* curl, const std::function<bool()>& giveUp) {
  bool gaveUp = false;
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &AbortWhenGivenUp);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &gaveUp);
  const std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), &curl_multi_cleanup);
  if (!multi || curl_multi_add_handle(multi.get(), curl) != CURLM_OK) return MailOutcome::NotSent;
  struct Detach {
    CURLM* multi;
    CURL* easy;
    ~Detach() { curl_multi_remove_handle(multi, easy); }
  } detach{multi.get(), curl};
  std::chrono::steady_clock::time_point windDownEnd{};
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) return MailOutcome::NotSent;
    if (running == 0) break;
    if (!gaveUp && giveUp()) {
      // The transfer is made to fail before it is removed: one removed while
      // it looks sound would still end its message and wait for the
      // server's answer. A connection cut on our side fails it at once.
      gaveUp = true;
      windDownEnd = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      curl_socket_t socket = CURL_SOCKET_BAD;
      if (curl_easy_getinfo(curl, CURLINFO_ACTIVESOCKET, &socket) == CURLE_OK && socket != CURL_SOCKET_BAD)
        ::shutdown(socket, SHUT_RDWR);
      continue;
    }
    if (gaveUp && std::chrono::steady_clock::now() >= windDownEnd) return MailOutcome::GivenUp;
    if (curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(kMailWatchPeriod.count()), nullptr) != CURLM_OK)
      return MailOutcome::NotSent;
  }
  if (gaveUp) return MailOutcome::GivenUp;
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi.get(), &left))
    if (message->msg == CURLMSG_DONE && message->easy_handle == curl)
      return message->data.result == CURLE_OK ? MailOutcome::Sent : MailOutcome::NotSent;
  return MailOutcome::NotSent;
}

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

// What the lookup of a mail server's name came to.
struct ServerAddresses {
  // Empty: none found, for the reason in `outcome`.
  std::vector<std::string> addresses;
  MailOutcome outcome = MailOutcome::NameNotFound;
};

// Looks `name` up with `watch.lookUp` by `deadline`, asking `watch.giveUp`
// every kMailWatchPeriod meanwhile. The report may come on any thread, also
// after the mail has gone on without it: it lands in a box the lookup
// shares.
ServerAddresses LookUpServer(const std::string& name, std::chrono::steady_clock::time_point deadline,
                             const MailWatch& watch) {
  struct Box {
    std::mutex mutex;
    std::condition_variable reported;
    std::optional<WebNameLookupResult> found;  // guarded by mutex
  };
  const auto box = std::make_shared<Box>();
  watch.lookUp(name, deadline, [box](WebNameLookupResult found) {
    std::lock_guard lock(box->mutex);
    box->found = std::move(found);
    box->reported.notify_all();
  });
  for (;;) {
    {
      std::unique_lock lock(box->mutex);
      if (box->reported.wait_for(lock, kMailWatchPeriod, [&] { return box->found.has_value(); })) {
        if (box->found->stopped) return {{}, MailOutcome::GivenUp};
        return {std::move(box->found->addresses), MailOutcome::NameNotFound};
      }
    }
    if (watch.giveUp && watch.giveUp()) return {{}, MailOutcome::GivenUp};
    if (std::chrono::steady_clock::now() >= deadline) return {{}, MailOutcome::NameNotFound};
  }
}

}  // namespace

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
                            const std::string& recipients, const std::string& /*senderName*/,
                            const std::string& /*recipientName*/, const std::string& subject,
                            const std::vector<std::string>& body, bool html, bool useAuthentication,
                            bool highPriority, const MailWatch& watch) {
  try {
    const auto began = std::chrono::steady_clock::now();
    const auto portNumber = ParsePortText(port);
    const auto urlHost = HostForUrl(host);
    if (!portNumber || !urlHost) return MailOutcome::NotSent;
    // Text that would go into a header or a command line must not be able
    // to end that line and start another.
    if (HoldsLineBreakOrNul(senderAddress) || HoldsLineBreakOrNul(subject) || HoldsLineBreakOrNul(recipients))
      return MailOutcome::NotSent;
    if (useAuthentication && (HoldsLineBreakOrNul(userName) || HoldsLineBreakOrNul(password)))
      return MailOutcome::NotSent;
    const auto from = SplitRecipients(senderAddress);
    const auto to = SplitRecipients(recipients);
    if (from.size() != 1 || to.empty()) return MailOutcome::NotSent;

    MailContent content{from.front(), to, subject, body, html, highPriority};
    const std::string message = BuildMailMessage(content);

    // The server's addresses, found by the caller's lookup; libcurl reads
    // them while the handle lives, so they go after it.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> resolved(nullptr, &curl_slist_free_all);
    const CurlHandle handle = MakeCurlHandle();
    if (!handle) return MailOutcome::NotSent;
    CURL* curl = handle.get();
    curl_slist* rcpt = nullptr;
    for (const auto& address : to) {
      curl_slist* next = curl_slist_append(rcpt, ("<" + address + ">").c_str());
      if (next == nullptr) {
        curl_slist_free_all(rcpt);
        return MailOutcome::NotSent;
      }
      rcpt = next;
    }
    const std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> rcptOwner(rcpt, &curl_slist_free_all);
    UploadState upload{&message, 0};
    const std::string url = "smtp://" + *urlHost + ":" + std::to_string(*portNumber);
    const std::string mailFrom = "<" + from.front() + ">";

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "smtp");
    // An empty proxy disables the proxies of the environment: mail goes direct.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_MAIL_FROM, mailFrom.c_str());
    curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, rcpt);
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, &ReadUpload);
    curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(kMailConnectTimeOut.count()));
    curl_easy_setopt(curl, CURLOPT_SERVER_RESPONSE_TIMEOUT, 60L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(kMailTimeOut.count()));
    // STARTTLS when offered, as servers do among themselves: encryption
    // against eavesdropping without a certificate check; without the offer
    // the mail goes as before.
    curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    if (useAuthentication) {
      curl_easy_setopt(curl, CURLOPT_USERNAME, userName.c_str());
      curl_easy_setopt(curl, CURLOPT_PASSWORD, password.c_str());
      curl_easy_setopt(curl, CURLOPT_LOGIN_OPTIONS, "AUTH=LOGIN");
    }

    if (watch.lookUp) {
      if (const std::optional<std::string> name = NameToLookUp(url)) {
        ServerAddresses server = LookUpServer(*name, began + kMailConnectTimeOut, watch);
        if (server.addresses.empty()) return server.outcome;
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
        if (took >= kMailConnectTimeOut) return MailOutcome::NameNotFound;
        resolved.reset(curl_slist_append(nullptr, CurlResolveEntry(*name, *portNumber, server.addresses).c_str()));
        if (!resolved) return MailOutcome::NotSent;
        curl_easy_setopt(curl, CURLOPT_RESOLVE, resolved.get());
        curl_easy_setopt(curl, CURLOPT_RESOLVER_START_FUNCTION, &RefuseCurlLookup);
        // The time-outs count from the mail's start, as libcurl's would with
        // its own lookup.
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>((kMailConnectTimeOut - took).count()));
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>((kMailTimeOut - took).count()));
      }
    }
    if (watch.giveUp) return PerformUnlessGivenUp(curl, watch.giveUp);
    return curl_easy_perform(curl) == CURLE_OK ? MailOutcome::Sent : MailOutcome::NotSent;
  } catch (...) {
    // Every failure, memory included, is the mail not sent.
    return MailOutcome::NotSent;
  }
}

}  // namespace korvane
