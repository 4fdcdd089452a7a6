#include "korvane/common/mail.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "korvane/platform/event_loop.h"
#include "korvane/platform/loop_task.h"
#include "servers/smtp_server.h"
#include "test_support.h"

namespace korvane {
namespace {

using test::SmtpMessage;
using test::SmtpScript;
using test::SmtpServer;

std::string PortOf(const test::LocalServer& server) { return std::to_string(server.Port()); }

// The value of header `name` in `data` (first occurrence), unfolded.
std::optional<std::string> HeaderOf(const std::string& data, const std::string& name) {
  const auto headersEnd = data.find("\r\n\r\n");
  const std::string headers = data.substr(0, headersEnd);
  std::size_t at = 0;
  while (at < headers.size()) {
    auto end = headers.find("\r\n", at);
    if (end == std::string::npos) end = headers.size();
    std::string line = headers.substr(at, end - at);
    at = end + 2;
    if (line.starts_with(name + ": ")) {
      std::string value = line.substr(name.size() + 2);
      while (at < headers.size() && headers[at] == ' ') {
        end = headers.find("\r\n", at);
        if (end == std::string::npos) end = headers.size();
        value += headers.substr(at, end - at);
        at = end + 2;
      }
      return value;
    }
  }
  return std::nullopt;
}

int CountHeaderLines(const std::string& data, const std::string& name) {
  const std::string headers = "\r\n" + data.substr(0, data.find("\r\n\r\n"));
  int count = 0;
  for (auto at = headers.find("\r\n" + name + ":"); at != std::string::npos;
       at = headers.find("\r\n" + name + ":", at + 1))
    ++count;
  return count;
}

// The text of RFC 2047 encoded words ("=?UTF-8?B?...?=" separated by folds).
std::string DecodeWords(const std::string& value) {
  std::string out;
  for (auto at = value.find("=?UTF-8?B?"); at != std::string::npos; at = value.find("=?UTF-8?B?", at + 1)) {
    const auto end = value.find("?=", at + 10);
    out += test::Base64Decode(value.substr(at + 10, end - at - 10));
  }
  return out;
}

struct MailArgs {
  std::string host = "127.0.0.1";
  std::string port;
  std::string user = "monitor";
  std::string password = "s3cret";
  std::string from = "korvane@example.test";
  std::string recipients = "ops@example.test";
  std::string subject = "Alert";
  std::vector<std::string> body{"Line one", "Line two"};
  bool html = false;
  bool auth = false;
  bool high = false;

  bool Send(const std::function<bool()>& giveUp = nullptr) const {
    return SendMail(host, port, user, password, from, recipients, "Sender Name", "Recipient Name", subject, body,
                    html, auth, high, giveUp);
  }
  MailOutcome SendWatched(const MailWatch& watch) const {
    return SendWatchedMail(host, port, user, password, from, recipients, "Sender Name", "Recipient Name", subject,
                           body, html, auth, high, watch);
  }
  MailRequest Request() const {
    return MailRequest{host, port, user, password, from, recipients, "Sender Name", "Recipient Name", subject,
                       body, html, auth, high};
  }
};

// A mail started with SendMailOnLoop from the test's thread; the test waits
// for its outcome. The loop must outlive it.
class MailOnLoop {
 public:
  MailOnLoop(EventLoop& loop, const MailArgs& args, MailWatch watch = {}) : box_(std::make_shared<Box>()) {
    StartTask<MailOutcome>(SendMailOnLoop(loop, args.Request(), std::move(watch)),
                           [box = box_, &loop](MailOutcome outcome) {
                             std::lock_guard lock(box->mutex);
                             box->outcome = outcome;
                             box->endedOnLoopThread = loop.InLoopThread();
                             box->ended.notify_all();
                           });
  }

  // The outcome, once the mail has ended within `limit`; empty before.
  std::optional<MailOutcome> WaitFor(std::chrono::milliseconds limit) {
    std::unique_lock lock(box_->mutex);
    box_->ended.wait_for(lock, limit, [&] { return box_->outcome.has_value(); });
    return box_->outcome;
  }
  bool EndedOnLoopThread() const {
    std::lock_guard lock(box_->mutex);
    return box_->endedOnLoopThread;
  }

 private:
  struct Box {
    std::mutex mutex;
    std::condition_variable ended;
    std::optional<MailOutcome> outcome;
    bool endedOnLoopThread = false;
  };
  std::shared_ptr<Box> box_;
};

// A giveUp for the mails of a test: says what the test set, and notes how
// often it was asked and whether ever off the loop's thread.
struct GiveUpSwitch {
  std::atomic<bool> on{false};
  std::atomic<int> asked{0};
  std::atomic<bool> askedOffLoop{false};

  std::function<bool()> For(EventLoop& loop) {
    return [this, &loop] {
      ++asked;
      if (!loop.InLoopThread()) askedOffLoop = true;
      return on.load();
    };
  }
};

// The lookup of the server's name as the engine's loop makes it: records
// what it was asked and reports `answer` at once, on the caller's thread;
// without one it keeps the report for the test to make late.
struct LookupDouble {
  std::optional<WebNameLookupResult> answer;
  std::vector<std::string> names;
  std::chrono::steady_clock::time_point deadline{};
  std::function<void(WebNameLookupResult)> kept;

  WebNameLookup Function() {
    return [this](const std::string& name, std::chrono::steady_clock::time_point by,
                  std::function<void(WebNameLookupResult)> found) {
      names.push_back(name);
      deadline = by;
      if (answer)
        found(*answer);
      else
        kept = std::move(found);
    };
  }
};

TEST(SplitRecipients, FindsTheBareAddresses) {
  struct Case {
    std::string text;
    std::vector<std::string> expected;
    const char* why;
  };
  const Case cases[] = {
      {"a@x.test", {"a@x.test"}, "one address"},
      {"a@x.test,b@y.test", {"a@x.test", "b@y.test"}, "comma separates"},
      {" a@x.test , ,b@y.test,", {"a@x.test", "b@y.test"}, "blanks and empty items dropped"},
      {"\"Doe, John\" <john@x.test>, ann@y.test", {"john@x.test", "ann@y.test"}, "comma inside quotes"},
      {"<ops@x.test>,<b@y.test>", {"ops@x.test", "b@y.test"}, "bare angle brackets"},
      {"Ops <odd,name@x.test>", {}, "a comma inside angle brackets does not split; no address holds one"},
      {"Ops <ops@x.test>", {"ops@x.test"}, "display name"},
      {"", {}, "nothing"},
      {" , ,", {}, "only empty items"},
      {"\"open quote <a@x.test>", {}, "quote left open"},
      {"Name <a@x.test", {}, "bracket left open"},
      {"a b@x.test", {}, "blank inside an address"},
      {"Name <>", {}, "empty address"},
      {"a@x.test\r\nBcc: c@z.test", {}, "line break"},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitRecipients(c.text), c.expected) << c.why;
}

TEST(EncodeHeaderText, LeavesAsciiAndEncodesOtherText) {
  EXPECT_EQ(EncodeHeaderText("Server down"), "Server down");
  const std::string german = "Dienst gestoppt: Prüfung fehlgeschlagen";
  const std::string encoded = EncodeHeaderText(german);
  EXPECT_TRUE(encoded.starts_with("=?UTF-8?B?"));
  EXPECT_EQ(DecodeWords(encoded), german);

  // A long text becomes several words, none longer than 75 characters and
  // each holding whole UTF-8 characters.
  std::string longText;
  for (int i = 0; i < 40; ++i) longText += "Größe ";
  const std::string words = EncodeHeaderText(longText);
  EXPECT_EQ(DecodeWords(words), longText);
  std::size_t start = 0;
  int count = 0;
  for (auto at = words.find("=?UTF-8?B?"); at != std::string::npos; at = words.find("=?UTF-8?B?", at + 1)) {
    const auto end = words.find("?=", at + 10) + 2;
    EXPECT_LE(end - at, 75u);
    const std::string piece = test::Base64Decode(words.substr(at + 10, end - at - 12));
    EXPECT_NE(static_cast<unsigned char>(piece.front()) & 0xC0, 0x80) << "word " << count << " starts mid-character";
    start = end;
    ++count;
  }
  EXPECT_GT(count, 2);
  EXPECT_GT(start, 0u);
}

TEST(SendMail, SendsOneMessageToAllRecipients) {
  SmtpServer server;
  MailArgs args;
  args.port = PortOf(server);
  args.recipients = "ops@example.test, \"Night, Shift\" <night@example.test>";
  args.subject = "Prüfung fehlgeschlagen";
  ASSERT_TRUE(args.Send());

  EXPECT_EQ(server.CountCommands("DATA"), 1);
  EXPECT_EQ(server.CountCommands("RCPT"), 2);
  EXPECT_EQ(server.CountCommands("AUTH"), 0) << "no AUTH unless asked";
  const auto messages = server.Messages();
  ASSERT_EQ(messages.size(), 1u);
  const SmtpMessage& message = messages.front();
  EXPECT_EQ(message.from, "korvane@example.test");
  EXPECT_EQ(message.recipients, (std::vector<std::string>{"ops@example.test", "night@example.test"}));
  EXPECT_EQ(HeaderOf(message.data, "From"), "korvane@example.test") << "the bare address, no sender name";
  EXPECT_EQ(DecodeWords(HeaderOf(message.data, "Subject").value_or("")), "Prüfung fehlgeschlagen");
  EXPECT_EQ(HeaderOf(message.data, "Content-Type"), "text/plain; charset=UTF-8");
  EXPECT_EQ(HeaderOf(message.data, "X-Priority"), "3 (Normal)");
  EXPECT_TRUE(HeaderOf(message.data, "Date").has_value());
  EXPECT_NE(message.data.find("\r\n\r\nLine one\r\nLine two"), std::string::npos);
}

TEST(SendMail, HtmlHighPriorityAndLoginWhenAsked) {
  SmtpScript script;
  script.user = "monitor";
  script.password = "s3cret";
  SmtpServer server(script);
  MailArgs args;
  args.port = PortOf(server);
  args.html = true;
  args.high = true;
  args.auth = true;
  ASSERT_TRUE(args.Send());
  EXPECT_EQ(server.CountCommands("AUTH LOGIN"), 1);
  EXPECT_EQ(server.Logins(), std::vector<std::string>{"monitor:s3cret"});
  const auto data = server.Messages().at(0).data;
  EXPECT_EQ(HeaderOf(data, "Content-Type"), "text/html; charset=UTF-8");
  EXPECT_EQ(HeaderOf(data, "X-Priority"), "1 (Highest)");

  args.password = "wrong";
  EXPECT_FALSE(args.Send()) << "a refused login fails";
  EXPECT_EQ(server.Messages().size(), 1u);
}

TEST(SendMail, WaitsForASlowMultiLineGreeting) {
  SmtpScript script;
  script.greeting = {"220-mail.kit.test ESMTP", "220-no unsolicited mail", "220 "};
  script.greetingDelay = std::chrono::milliseconds(500);
  SmtpServer server(script);
  MailArgs args;
  args.port = PortOf(server);
  EXPECT_TRUE(args.Send());
  EXPECT_EQ(server.Messages().size(), 1u);
}

// A caller that gives up ends a mail its server keeps waiting, at once and
// unsent; one that never does waits for the server as before.
TEST(SendMail, EndsWhenTheCallerGivesUp) {
  SmtpScript script;
  script.greetingDelay = std::chrono::seconds(30);
  SmtpServer slow(script);
  MailArgs args;
  args.port = PortOf(slow);
  const auto began = std::chrono::steady_clock::now();
  int asked = 0;
  EXPECT_FALSE(args.Send([&] { return ++asked == 3; }));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20)) << "it waited for the greeting";
  EXPECT_EQ(asked, 3);
  EXPECT_TRUE(slow.Messages().empty());

  script.greetingDelay = std::chrono::milliseconds(500);
  SmtpServer server(script);
  args.port = PortOf(server);
  asked = 0;
  EXPECT_TRUE(args.Send([&] { return ++asked < 0; }));
  EXPECT_GT(asked, 1) << "asked while the greeting was awaited";
  EXPECT_EQ(server.Messages().size(), 1u);
}

TEST(SendMail, ReadsMultiLineRepliesWhole) {
  SmtpScript script;
  script.replies["MAIL"] = "250-2.1.0 sender ok\r\n250-checked\r\n250 2.1.0 go on";
  script.replies["DATA-END"] = "250-2.0.0 queued\r\n250 2.0.0 as 42";
  SmtpServer server(script);
  MailArgs args;
  args.port = PortOf(server);
  EXPECT_TRUE(args.Send());
  EXPECT_EQ(server.Messages().size(), 1u);

  SmtpScript refusing;
  refusing.replies["RCPT"] = "550-5.1.1 no such user\r\n550 5.1.1 mailbox unavailable";
  SmtpServer refusingServer(refusing);
  args.port = PortOf(refusingServer);
  EXPECT_FALSE(args.Send());
  EXPECT_TRUE(refusingServer.Messages().empty());
}

TEST(SendMail, AsksForStartTlsWhenOfferedAndGoesOnWithoutIt) {
  SmtpScript script;
  script.extensions = {"STARTTLS", "AUTH LOGIN"};
  script.replies["STARTTLS"] = "454 4.7.0 TLS not available due to temporary reason";
  SmtpServer server(script);
  MailArgs args;
  args.port = PortOf(server);
  args.auth = true;
  EXPECT_TRUE(args.Send());
  EXPECT_EQ(server.CountCommands("STARTTLS"), 1);
  EXPECT_EQ(server.Messages().size(), 1u);
}

TEST(SendMail, BodyKeepsItsLinesAndNewlinesInsideThem) {
  SmtpServer server;
  MailArgs args;
  args.port = PortOf(server);
  args.body = {".", "first\n\rsecond", "Größe: 5 GB"};
  ASSERT_TRUE(args.Send());
  const auto data = server.Messages().at(0).data;
  EXPECT_EQ(HeaderOf(data, "Content-Transfer-Encoding"), "quoted-printable");
  EXPECT_NE(data.find("\r\n\r\n.\r\nfirst\r\nsecond\r\nGr=C3=B6=C3=9Fe: 5 GB"), std::string::npos) << data;
}

TEST(SendMail, BadSettingsFailWithoutAConnection) {
  SmtpServer server;
  struct Case {
    void (*change)(MailArgs&);
    const char* why;
  };
  const Case cases[] = {
      {[](MailArgs& a) { a.port = "abc"; }, "port is no number"},
      {[](MailArgs& a) { a.port = ""; }, "empty port"},
      {[](MailArgs& a) { a.port = "70000"; }, "port out of range"},
      {[](MailArgs& a) { a.host = ""; }, "empty host"},
      {[](MailArgs& a) { a.host = "127.0.0.1/x"; }, "host with a path"},
      {[](MailArgs& a) { a.subject = "x\r\nBcc: y@z"; }, "subject with a line break"},
      {[](MailArgs& a) { a.subject = std::string("x\0y", 3); }, "subject with NUL"},
      {[](MailArgs& a) { a.from = "a@x.test\nBcc: y@z"; }, "sender with a line break"},
      {[](MailArgs& a) { a.recipients = "ops@x.test\rRCPT TO:<y@z>"; }, "recipient with CR"},
      {[](MailArgs& a) { a.recipients = " , , "; }, "no recipient"},
      {[](MailArgs& a) { a.recipients = "\"unclosed <a@x.test>"; }, "quote left open"},
      {[](MailArgs& a) {
         a.auth = true;
         a.user = "me\r\nQUIT";
       },
       "login with a line break"},
  };
  for (const auto& c : cases) {
    MailArgs args;
    args.port = PortOf(server);
    c.change(args);
    EXPECT_FALSE(args.Send()) << c.why;
  }
  EXPECT_EQ(server.Connections(), 0);
}

TEST(SendMail, ServerRefusalsFail) {
  struct Case {
    std::string command;
    std::string reply;
  };
  const Case cases[] = {
      {"MAIL", "550 5.7.1 sender rejected"},
      {"RCPT", "550 5.1.1 no such user"},
      {"DATA", "554 5.5.1 no valid recipients"},
      {"DATA-END", "554 5.7.1 message rejected"},
  };
  for (const auto& c : cases) {
    SmtpScript script;
    script.replies[c.command] = c.reply;
    SmtpServer server(script);
    MailArgs args;
    args.port = PortOf(server);
    EXPECT_FALSE(args.Send()) << c.command;
    EXPECT_TRUE(server.Messages().empty());
  }
  SmtpScript busy;
  busy.greeting = {"554 mail.kit.test too busy"};
  SmtpServer server(busy);
  MailArgs args;
  args.port = PortOf(server);
  EXPECT_FALSE(args.Send()) << "refusing greeting";
}

TEST(SendMail, RefusedConnectionFails) {
  std::string port;
  {
    SmtpServer gone;
    port = PortOf(gone);
  }
  MailArgs args;
  args.port = port;
  EXPECT_FALSE(args.Send());
}

TEST(SendMail, IgnoresTheEnvironmentsProxies) {
  SmtpServer server;
  ::setenv("all_proxy", "socks5://127.0.0.1:1", 1);
  ::setenv("ALL_PROXY", "socks5://127.0.0.1:1", 1);
  MailArgs args;
  args.port = PortOf(server);
  const bool sent = args.Send();
  ::unsetenv("all_proxy");
  ::unsetenv("ALL_PROXY");
  EXPECT_TRUE(sent);
  EXPECT_EQ(server.Messages().size(), 1u);
}

TEST(SendMail, FiveHundredRecipientsInOneMessage) {
  SmtpServer server;
  MailArgs args;
  args.port = PortOf(server);
  args.recipients.clear();
  for (int i = 0; i < 500; ++i) args.recipients += "user" + std::to_string(i) + "@example.test,";
  ASSERT_TRUE(args.Send());
  EXPECT_EQ(server.CountCommands("RCPT"), 500);
  EXPECT_EQ(server.CountCommands("DATA"), 1);
  const std::string data = server.Messages().at(0).data;
  EXPECT_EQ(CountHeaderLines(data, "Bcc"), 0);
  const std::string to = HeaderOf(data, "To").value_or("");
  EXPECT_NE(to.find("user0@example.test, user1@example.test,"), std::string::npos);
  EXPECT_NE(to.find("user499@example.test"), std::string::npos);
  for (std::size_t at = 0, end; (end = data.find("\r\n", at)) != std::string::npos; at = end + 2)
    ASSERT_LE(end - at, 998u) << "no line longer than SMTP allows";
}

// A server given by a name goes to the addresses the caller's lookup found:
// ".test" names resolve nowhere else, so the mail shows that libcurl took
// them and looked nothing up itself. The lookup has the connect time-out;
// an address needs none.
TEST(SendWatchedMail, TakesTheServersAddressesFromItsLookup) {
  SmtpServer server;
  MailArgs args;
  args.port = PortOf(server);
  args.host = "Mail.Korvane.test";
  LookupDouble lookup;
  lookup.answer = WebNameLookupResult{{"127.0.0.1"}, false};
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(args.SendWatched({nullptr, lookup.Function()}), MailOutcome::Sent);
  EXPECT_EQ(lookup.names, std::vector<std::string>{"Mail.Korvane.test"});
  EXPECT_GE(lookup.deadline, began + kMailConnectTimeOut);
  EXPECT_LE(lookup.deadline, std::chrono::steady_clock::now() + kMailConnectTimeOut);
  ASSERT_EQ(server.Messages().size(), 1u);

  args.host = "127.0.0.1";
  lookup.names.clear();
  EXPECT_EQ(args.SendWatched({nullptr, lookup.Function()}), MailOutcome::Sent);
  EXPECT_TRUE(lookup.names.empty()) << "an address was looked up";
  EXPECT_EQ(server.Messages().size(), 2u);
}

// A name without an address is no connection and a reason of its own; a
// lookup its owner stopped (the engine's stop) gives the mail up.
TEST(SendWatchedMail, ANameNotFoundOrALookupStoppedSendsNothing) {
  SmtpServer server;
  struct Case {
    WebNameLookupResult answer;
    MailOutcome outcome;
    const char* why;
  };
  const Case cases[] = {
      {{{}, false}, MailOutcome::NameNotFound, "no address"},
      {{{}, true}, MailOutcome::GivenUp, "stopped"},
      {{{"127.0.0.1"}, true}, MailOutcome::GivenUp, "stopped, whatever it had found"},
  };
  for (const Case& c : cases) {
    MailArgs args;
    args.port = PortOf(server);
    args.host = "mail.korvane.test";
    LookupDouble lookup;
    lookup.answer = c.answer;
    EXPECT_EQ(args.SendWatched({[] { return false; }, lookup.Function()}), c.outcome) << c.why;
  }
  EXPECT_EQ(server.Connections(), 0);
}

// A lookup that never reports holds the mail only as long as its caller
// lets it: giveUp is asked meanwhile, and a report that comes after the
// mail was given up is dropped.
TEST(SendWatchedMail, AsksGiveUpWhileTheLookupHangs) {
  SmtpServer server;
  MailArgs args;
  args.port = PortOf(server);
  args.host = "mail.korvane.test";
  LookupDouble lookup;
  int asked = 0;
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(args.SendWatched({[&] { return ++asked == 3; }, lookup.Function()}), MailOutcome::GivenUp);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10)) << "it waited for the lookup";
  EXPECT_EQ(asked, 3);
  ASSERT_TRUE(lookup.kept);
  lookup.kept(WebNameLookupResult{{"127.0.0.1"}, false});
  EXPECT_EQ(server.Connections(), 0);
}

// An international domain goes into the envelope in its ASCII form, as
// libcurl's own SMTP sends it; the local part stays as it is. (libidn2 reads
// the name in the locale's character set, so the test sets a UTF-8 one.)
TEST(SendMail, EnvelopeDomainsGoInTheirAsciiForm) {
  const std::string previous = std::setlocale(LC_CTYPE, nullptr);
  if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) GTEST_SKIP() << "no C.UTF-8 locale";
  struct Restore {
    std::string locale;
    ~Restore() { std::setlocale(LC_CTYPE, locale.c_str()); }
  } restore{previous};
  SmtpServer server;
  MailArgs args;
  args.port = PortOf(server);
  args.from = "wächter@bücher.test";
  args.recipients = "ops@bücher.test, night@example.test";
  ASSERT_TRUE(args.Send());
  const SmtpMessage message = server.Messages().at(0);
  EXPECT_EQ(message.from, "wächter@xn--bcher-kva.test");
  EXPECT_EQ(message.recipients, (std::vector<std::string>{"ops@xn--bcher-kva.test", "night@example.test"}));
}

// The mail waits on the loop, and its task goes on there: the lookup is the
// caller's, the message arrives whole, and the server is told goodbye.
TEST(SendMailOnLoop, SendsAndGoesOnOnTheLoop) {
  SmtpServer server;
  EventLoop loop;
  MailArgs args;
  args.port = PortOf(server);
  args.host = "Mail.Korvane.test";
  LookupDouble lookup;
  lookup.answer = WebNameLookupResult{{"127.0.0.1"}, false};
  MailOnLoop mail(loop, args, {nullptr, lookup.Function()});
  EXPECT_EQ(mail.WaitFor(std::chrono::seconds(10)), MailOutcome::Sent);
  EXPECT_TRUE(mail.EndedOnLoopThread());
  EXPECT_EQ(lookup.names, std::vector<std::string>{"Mail.Korvane.test"});
  ASSERT_EQ(server.Messages().size(), 1u);
  EXPECT_NE(server.Messages()[0].data.find("\r\n\r\nLine one\r\nLine two"), std::string::npos);
  EXPECT_EQ(server.CountCommands("QUIT"), 1);

  SmtpScript refusing;
  refusing.replies["RCPT"] = "550 5.1.1 no such user";
  SmtpServer refusingServer(refusing);
  args.host = "127.0.0.1";
  args.port = PortOf(refusingServer);
  MailOnLoop refused(loop, args);
  EXPECT_EQ(refused.WaitFor(std::chrono::seconds(10)), MailOutcome::NotSent);
  EXPECT_EQ(refusingServer.CountCommands("QUIT"), 1) << "a server that refused is told goodbye";
}

// giveUp is asked on the loop's thread while the mail waits, whether libcurl
// waits for the greeting or the mail for the reply to its message, and ends
// the mail at once.
TEST(SendMailOnLoop, GivesUpMidConversationWhenAsked) {
  struct Case {
    std::chrono::milliseconds greetingDelay;
    std::string delayedReply;
    const char* why;
  };
  const Case cases[] = {
      {std::chrono::hours(1), "", "the greeting never comes"},
      {std::chrono::milliseconds(0), "DATA-END", "the reply to the message never comes"},
  };
  for (const Case& c : cases) {
    SmtpScript script;
    script.greetingDelay = c.greetingDelay;
    if (!c.delayedReply.empty()) script.replyDelays[c.delayedReply] = std::chrono::hours(1);
    SmtpServer server(script);
    GiveUpSwitch giveUp;
    EventLoop loop;
    MailArgs args;
    args.port = PortOf(server);
    MailOnLoop mail(loop, args, {giveUp.For(loop), nullptr});
    EXPECT_EQ(mail.WaitFor(std::chrono::milliseconds(500)), std::nullopt) << c.why;
    EXPECT_GE(giveUp.asked.load(), 2) << c.why << ": asked every 100 ms";
    const auto told = std::chrono::steady_clock::now();
    giveUp.on = true;
    EXPECT_EQ(mail.WaitFor(std::chrono::seconds(10)), MailOutcome::GivenUp) << c.why;
    EXPECT_LT(std::chrono::steady_clock::now() - told, std::chrono::seconds(1)) << c.why;
    EXPECT_FALSE(giveUp.askedOffLoop.load()) << c.why;
    EXPECT_TRUE(server.Messages().empty()) << c.why;
  }
}

// The engine's stop (EndWaits) ends the lookup of the server's name, which
// gives the mail up, and drops the lookup's late report; a conversation
// under way goes on (the engine bounds it through giveUp).
TEST(SendMailOnLoop, EndWaitsEndsTheLookupButNotTheConversation) {
  SmtpScript script;
  script.greetingDelay = std::chrono::milliseconds(400);
  script.replyDelays["DATA-END"] = std::chrono::milliseconds(300);
  SmtpServer server(script);
  MailArgs args;
  args.port = PortOf(server);
  args.host = "mail.korvane.test";
  {
    LookupDouble hanging;
    EventLoop loop;
    MailOnLoop mail(loop, args, {[] { return false; }, hanging.Function()});
    EXPECT_EQ(mail.WaitFor(std::chrono::milliseconds(200)), std::nullopt);
    loop.EndWaits();
    EXPECT_EQ(mail.WaitFor(std::chrono::seconds(2)), MailOutcome::GivenUp);
    ASSERT_TRUE(hanging.kept);
    hanging.kept(WebNameLookupResult{{"127.0.0.1"}, false});
  }
  EXPECT_EQ(server.Connections(), 0);

  LookupDouble lookup;
  lookup.answer = WebNameLookupResult{{"127.0.0.1"}, false};
  EventLoop loop;
  MailOnLoop mail(loop, args, {[] { return false; }, lookup.Function()});
  EXPECT_EQ(mail.WaitFor(std::chrono::milliseconds(200)), std::nullopt);
  loop.EndWaits();
  EXPECT_EQ(mail.WaitFor(std::chrono::seconds(10)), MailOutcome::Sent);
  EXPECT_EQ(server.Messages().size(), 1u);
}

// The point of waiting on the loop: thirty mails to a server that accepts
// and never greets hold no thread, and another server's mail on the same
// loop goes through meanwhile; the thirty end at once when given up.
TEST(SendMailOnLoop, ManyMailsToASilentServerHoldNoThreadAndHoldUpNoOtherMail) {
  constexpr int kSilentMails = 30;
  GiveUpSwitch giveUp;
  std::uint16_t silentPort = 0;
  const int silent = test::ListenLoopback(kSilentMails + 8, silentPort);  // never accepts
  SmtpServer quick;
  EventLoop loop;
  const int threadsBefore = test::ThreadsOfThisProcess();

  MailArgs args;
  args.port = std::to_string(silentPort);
  std::vector<std::unique_ptr<MailOnLoop>> waiting;
  for (int i = 0; i < kSilentMails; ++i)
    waiting.push_back(std::make_unique<MailOnLoop>(loop, args, MailWatch{giveUp.For(loop), nullptr}));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LT(test::ThreadsOfThisProcess(), threadsBefore + 3) << "a thread per waiting mail";

  args.port = PortOf(quick);
  const auto began = std::chrono::steady_clock::now();
  MailOnLoop other(loop, args);
  EXPECT_EQ(other.WaitFor(std::chrono::seconds(10)), MailOutcome::Sent);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
  for (auto& mail : waiting) EXPECT_EQ(mail->WaitFor(std::chrono::milliseconds(0)), std::nullopt);

  giveUp.on = true;
  for (auto& mail : waiting) EXPECT_EQ(mail->WaitFor(std::chrono::seconds(2)), MailOutcome::GivenUp);
  ::close(silent);
}

// libcurl's own SMTP would wait for the reply to the message's end, and for
// the reply to QUIT, blocking the loop's thread; this mail does not: a
// server slow to take the message or to say goodbye holds up no other mail,
// and a goodbye that never comes costs its mail a moment only.
TEST(SendMailOnLoop, AServerSlowToTakeTheMessageHoldsUpNoOtherMail) {
  SmtpScript script;
  script.replyDelays["DATA-END"] = std::chrono::milliseconds(2000);
  script.replyDelays["QUIT"] = std::chrono::hours(1);
  SmtpServer slow(script);
  SmtpServer quick;
  EventLoop loop;
  MailArgs args;
  args.port = PortOf(slow);
  const auto began = std::chrono::steady_clock::now();
  MailOnLoop slowMail(loop, args);
  while (slow.CountCommands("DATA") == 0 && std::chrono::steady_clock::now() - began < std::chrono::seconds(5))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the message itself goes out

  args.port = PortOf(quick);
  const auto quickBegan = std::chrono::steady_clock::now();
  MailOnLoop quickMail(loop, args);
  EXPECT_EQ(quickMail.WaitFor(std::chrono::seconds(10)), MailOutcome::Sent);
  EXPECT_LT(std::chrono::steady_clock::now() - quickBegan, std::chrono::milliseconds(1000));
  EXPECT_EQ(slowMail.WaitFor(std::chrono::milliseconds(0)), std::nullopt);

  EXPECT_EQ(slowMail.WaitFor(std::chrono::seconds(10)), MailOutcome::Sent);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5)) << "it waited for the goodbye";
  EXPECT_EQ(slow.Messages().size(), 1u);
  EXPECT_EQ(slow.CountCommands("QUIT"), 1);
}

}  // namespace
}  // namespace korvane
