// The alerter: comma text, the SMS cut, the decision, the texts of a notice
// byte for byte, and the sending to every recipient.

#include "korvane/engine/alerter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "alert_fixture.h"
#include "korvane/common/cipher.h"
#include "korvane/engine/alert_notifier.h"
#include "korvane/engine/engine_stop.h"
#include "korvane/platform/event_log.h"
#include "korvane/platform/registry.h"

namespace korvane::test {
namespace {

using Lines = std::vector<std::string>;

// Each case pins one rule of how SplitCommaText breaks a recipient list into items. Commas and
// unquoted blanks separate items, and double quotes group text. Inside quotes, a doubled quote
// stands for one quote character. The reason is streamed into the failure message, so a failing
// row names its own rule.
TEST(SplitCommaText, FollowsTheStringListRule) {
  // Traced by the cases: "a,,b" gives three items with an empty middle one, because each comma
  // closes an item even when nothing stood before it. A trailing comma likewise adds one empty
  // item, while blanks and control characters before an item are skipped.
  struct Case { const char* text; Lines items; const char* why; } cases[] = {
      {"a@x, b@y", {"a@x", "b@y"}, "comma and blank separate"},
      {"\"x,y\"", {"x,y"}, "a quoted item keeps its comma"},
      {"a,,b", {"a", "", "b"}, "two commas give an empty item"},
      {"a,", {"a", ""}, "a comma at the end gives an empty item"},
      {"pc1 (desk)", {"pc1", "(desk)"}, "a blank cuts an unquoted item"},
      {"\"say \"\"hi\"\"\",b", {"say \"hi\"", "b"}, "a doubled quote stands for one"},
      {" \t\r\n a", {"a"}, "blanks and control characters before an item are skipped"},
      {"a\tb", {"a", "b"}, "a control character ends an unquoted item"},
      {"", {}, "nothing"},
      {"\"open", {"open"}, "an unclosed quote runs to the end"},
      {"Jürgen,Æ", {"Jürgen", "Æ"}, "UTF-8 letters are no blanks"},
  };
  // Comparing whole vectors also checks the item count, so an extra or missing empty item fails as
  // surely as wrong text.
  for (const Case& c : cases) EXPECT_EQ(SplitCommaText(c.text), c.items) << c.why;
}

// CutSmsText limits the text to 160 characters, not 160 bytes. Each "ä" takes two bytes in UTF-8,
// so a byte-based cut would split characters or keep only half as many.
TEST(CutSmsText, CountsCharactersNotBytes) {
  // Builds n two-byte characters, so 160 of them are 320 bytes yet still fit the limit.
  auto umlauts = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "ä";
    return s;
  };
  // Texts of 159 and 160 characters pass unchanged; the limit is inclusive.
  EXPECT_EQ(CutSmsText(umlauts(159)), umlauts(159));
  EXPECT_EQ(CutSmsText(umlauts(160)), umlauts(160));
  // With 161 characters, only the last one is dropped.
  EXPECT_EQ(CutSmsText(umlauts(161)), umlauts(160));
  // Mixed widths: one ASCII character plus 159 umlauts makes 160 characters (319 bytes), and the
  // rest is cut.
  EXPECT_EQ(CutSmsText("x" + umlauts(200)), "x" + umlauts(159));
  // Plain ASCII: 200 one-byte characters are cut to 160.
  EXPECT_EQ(CutSmsText(std::string(200, 'a')), std::string(160, 'a'));
}

// Adds helpers that drive a TAlerter end to end or ready one for the sending step alone.
class AlerterTest : public AlertFixture {
 protected:
  // Builds a service failure notice for section 0 and sends it.
  void SendServiceFailure(const std::vector<std::string>& results = {}) {
    auto monitor = Monitor("SERVICE", {{"DisplayName", "Demo Service"}, {"Computername", "srv1"}});
    monitor->FailureCount = 1;
    // The alerter sends through the fixture's recording channels, so each send can be inspected
    // afterwards.
    TAlerter alerter(*channels_);
    // Index and ClassName must be set before LoadRecipients, since recipients are read from the
    // section of that index.
    alerter.Index = 0;
    alerter.ClassName = "TServiceMon";
    alerter.LoadRecipients();
    // Texts are built before Send, which sends the MailLines, NetText and SmsText already built.
    // The -1 and the empty file name are what the other tests pass for monitors without a sub-test
    // kind.
    alerter.BuildFailureTexts(*monitor, -1, "", results);
    alerter.Send(*monitor);
  }
  // Readies `alerter` for section 0 under `stop`: the mails to `mails`, a
  // network message to "pc1" and an SMS to "+49170111", each with a text.
  static void ForStop(TAlerter& alerter, EngineStop& stop, Lines mails) {
    // Sets the fields directly, skipping LoadRecipients and text building, so only
    // SendToRecipients is exercised.
    alerter.Index = 0;
    // The alerter holds a pointer to the stop, so a stop begun at any moment during sending is
    // visible to it.
    alerter.Stop = &stop;
    alerter.EMailRecipients = std::move(mails);
    alerter.NetSendRecipients = {"pc1"};
    alerter.SMSRecipients = {"+49170111"};
    alerter.MailLines = {"x"};
    alerter.NetText = "x";
    alerter.SmsText = "x";
  }
  // Addresses come in the order the recording channels received the mails, which the tests compare
  // as sequences.
  Lines MailRecipients() const {
    Lines out;
    for (const AlertMail& m : channels_->Mails()) out.push_back(m.recipientAddress);
    return out;
  }
};

// Rules pinned by the rows: mode 0 (or a missing mode) always notifies, and mode 1 only on the
// first failure. Mode 2 notifies on the first failure and then on each multiple of the check
// count. With a count of 3, failures 1, 3 and 6 notify while 2 and 4 do not. Any other mode never
// notifies.
TEST_F(AlerterTest, ShouldNotifyReadsTheAlertModeLive) {
  // One alerter throughout: every row rewrites the file, so a cached value
  // would show.
  auto monitor = Monitor("SERVICE");
  // A single alerter is used throughout, so a value read once and cached would give wrong answers
  // in later rows.
  TAlerter alerter(*channels_);
  alerter.Index = 0;
  alerter.ClassName = "TServiceMon";
  struct Row { const char* mode; const char* checks; int failures; bool notify; const char* why; } rows[] = {
      {"0", nullptr, 5, true, "always"},
      {nullptr, nullptr, 7, true, "a missing mode is 0"},
      {"1", nullptr, 1, true, "once: the first failure"},
      {"1", nullptr, 2, false, "once: not the second"},
      {"2", "3", 1, true, "every 3: the first failure of the outage"},
      {"2", "3", 2, false, "every 3: not the second"},
      {"2", "3", 3, true, "every 3: the third"},
      {"2", "3", 4, false, "every 3: not the fourth"},
      {"2", "3", 6, true, "every 3: the sixth"},
      {"2", "0", 2, true, "a number of checks below 1 counts as 1"},
      {"2", nullptr, 5, true, "a missing number of checks counts as 1"},
      {"3", nullptr, 1, false, "unknown mode"},
      {"-1", nullptr, 1, false, "unknown mode"},
  };
  // A null mode or null check count leaves that key out of the section, so the default reading of
  // a missing key is tested.
  for (const Row& r : rows) {
    std::string section = "[0]\r\nMonitoryType=SERVICE\r\n";
    if (r.mode) section += std::string("AlertType=") + r.mode + "\r\n";
    if (r.checks) section += std::string("AlertOfflineChecks=") + r.checks + "\r\n";
    // WriteMonitors replaces the whole file each row, so no key survives from an earlier row.
    WriteMonitors(section);
    monitor->FailureCount = r.failures;
    monitor->PassCount = 1;  // the pass count plays no part
    EXPECT_EQ(alerter.ShouldNotify(*monitor), r.notify) << r.why;
  }
  // An event-log monitor counts no failures: its passes give the rhythm.
  alerter.ClassName = "TEventLogMon";
  struct EventRow { const char* checks; int passes; bool notify; } eventRows[] = {
      {"3", 1, true}, {"3", 2, false}, {"3", 3, true}, {"3", 4, false}, {"3", 6, true}, {"0", 5, true},
  };
  for (const EventRow& r : eventRows) {
    WriteMonitors(std::string("[0]\r\nMonitoryType=EVENTLOG\r\nAlertType=2\r\nAlertOfflineChecks=") + r.checks +
                  "\r\n");
    // FailureCount is zeroed so that only the pass count can decide.
    monitor->FailureCount = 0;
    monitor->PassCount = r.passes;
    EXPECT_EQ(alerter.ShouldNotify(*monitor), r.notify) << "event log, pass " << r.passes << ", every " << r.checks;
  }

  // AlertType=0 would notify for a service, but these class names, including the empty one, never
  // notify whatever the mode.
  WriteMonitors("[0]\r\nMonitoryType=PRINTER\r\nAlertType=0\r\n");
  monitor->FailureCount = 1;
  for (const char* never : {"TPrinterMon", "TzunoMailLoopMon", ""}) {
    alerter.ClassName = never;
    EXPECT_FALSE(alerter.ShouldNotify(*monitor)) << never;
  }
}

// Result lines of the actions taken appear in the mail under their own header, after the monitor's
// line and before the closing lines. Without results, the header and its lines disappear.
TEST_F(AlerterTest, ServiceFailureTextsWithAndWithoutActions) {
  // The Language value selects English words for the date; a missing value gives German, as the
  // next test shows.
  install_.SetValue("Language", "english");
  auto monitor = Monitor("SERVICE", {{"DisplayName", "Demo Service"}, {"Computername", "srv1"}});
  TAlerter alerter(*channels_);
  const Lines results{"[363]: \"Demo Service\" [366] srv1 ([364])", "[370]: \"/bin/fix\" ([365])"};
  alerter.BuildFailureTexts(*monitor, -1, "", results);
  // The fixture's clock stands still, so the head line can be matched exactly.
  const std::string head = "[194]srv1[226] Monday, January 5, 2026 at 12:00:00";
  EXPECT_EQ(alerter.MailLines, (Lines{head, "", "Details:", "[201]\"Demo Service\"[209].", "", "", "[75]:", results[0],
                                      results[1], "", "", "[196].", "[197]"}));
  // The network text separates lines with "\n\r" (line feed, then carriage return), and the test
  // pins that order byte for byte.
  EXPECT_EQ(alerter.NetText, "[194]srv1[195]\n\r\n\r[201]Demo Service[209]\n\r");
  EXPECT_EQ(alerter.SmsText, "[41] Demo Service (srv1)[209]");

  // The same alerter is reused: BuildFailureTexts replaces the earlier MailLines instead of
  // appending, otherwise the action lines would remain.
  alerter.BuildFailureTexts(*monitor, -1, "", {});
  EXPECT_EQ(alerter.MailLines,
            (Lines{head, "", "Details:", "[201]\"Demo Service\"[209].", "", "", "[196].", "[197]"}));
}

TEST_F(AlerterTest, MissingLanguageGivesGermanDateWords) {
  auto monitor = Monitor("SERVICE", {{"DisplayName", "D"}, {"Computername", "srv1"}});
  TAlerter alerter(*channels_);
  alerter.BuildFailureTexts(*monitor, -1, "", {});
  // No Language key was set, so the month and weekday words and the word before the time are
  // German.
  EXPECT_EQ(alerter.MailLines.at(0), "[194]srv1[226] Montag, Januar 5, 2026 um 12:00:00");
}

// Back-to-normal texts differ by kind. The SQL notice has no computer line and no time line, while
// the service notice starts with both.
TEST_F(AlerterTest, BackToNormalTexts) {
  install_.SetValue("Language", "english");
  TAlerter alerter(*channels_);
  auto sql = Monitor("SQL", {{"UserDSN", "Sales"}});
  alerter.BuildBackOkTexts(*sql);
  // The mail for SQL opens with an empty line because it has no head lines.
  EXPECT_EQ(alerter.MailLines, (Lines{"", "Details:", "[260] \"Sales\" [539].", "", "", "[196].", "[197]"}));
  EXPECT_EQ(alerter.NetText, "\n\r[260] \"Sales\" [539].\n\r");
  EXPECT_EQ(alerter.SmsText, "[260] \"Sales\" [539].");

  auto service = Monitor("SERVICE", {{"DisplayName", "Demo Service"}, {"Computername", "srv1"}});
  alerter.BuildBackOkTexts(*service);
  EXPECT_EQ(alerter.MailLines,
            (Lines{"Computer: srv1", "[538]:  Monday, January 5, 2026 at 12:00:00", "", "Details:",
                   "[201]\"Demo Service\" [539].", "", "", "[196].", "[197]"}));
  EXPECT_EQ(alerter.NetText, "Computer: srv1\n\r\n\r[201]\"Demo Service\" [539].\n\r");
  // The service SMS drops the final period that the mail and network lines keep.
  EXPECT_EQ(alerter.SmsText, "[201]\"Demo Service\" [539]");

  auto isdn = Monitor("ISDN");
  alerter.BuildBackOkTexts(*isdn);
  // An ISDN monitor with no fields still yields a non-empty SMS.
  EXPECT_EQ(alerter.SmsText, "[550] [539]") << "no empty SMS";
}

// A monitor of `typeWord` with its string, number and flag fields set.
std::unique_ptr<TMonitoring> MonitorWith(std::string_view typeWord,
                                         std::vector<std::pair<std::string, std::string>> fields) {
  // Each key is tried as a string field, then as an integer field, then as a flag. An unknown key
  // records a non-fatal failure, so a misspelt key in a case is reported instead of silently
  // leaving the default.
  auto monitor = CreateMonitor(typeWord);
  for (auto& [key, value] : fields) {
    if (std::string* s = monitor->StringField(key))
      *s = value;
    else if (std::int32_t* i = monitor->IntegerField(key))
      *i = std::stoi(value);
    else if (bool* b = monitor->BoolField(key))
      *b = value == "1";
    else
      ADD_FAILURE() << typeWord << " has no field " << key;
  }
  return monitor;
}

// Each monitor kind and sub-test kind is paired with its expected mail body line, network body and
// SMS. The surrounding frame is shared and built in the loop below.
TEST_F(AlerterTest, FailureTextsOfEveryKindAndSubTest) {
  install_.SetValue("Language", "english");
  // Cases without their own host expect the local computer's name in the head line. A drive with
  // its own Computername still shows the local name here, unlike in the back-to-normal texts.
  const std::string local = LocalComputerName();
  using Fields = std::vector<std::pair<std::string, std::string>>;
  // Shared fields: the file and directory cases take the values their sub-test reads from these
  // lists.
  const Fields file{{"Filename", "/var/log/app.log"}, {"ExtSize", "10"}, {"UnderneathSize", "1"},
                    {"AlertString", "panic"}};
  const Fields dir{{"Directory", "/srv/in"}, {"SizeOver", "5"},       {"ExtendUnit", "MB"},
                   {"SizeUnder", "1"},       {"UnderneathUnit", "KB"}, {"FileAgeValue", "30"},
                   {"CheckFileAgeInMinutes", "1"}, {"FileCount", "9"}, {"CheckString", "ERR"}};
  // Holds the expected head computer and the three expected body texts for one case.
  struct Case {
    const char* why;
    const char* type;
    Fields fields;
    int kind;
    std::string fileName;
    std::string computer;
    std::string mail, net, sms;
  } cases[] = {
      {"odbc", "SQL", {{"UserDSN", "Sales"}}, -1, "", local,
       "[260] \"Sales\"[231].", "[260] Sales[231]\n\r", "[260] Sales[231]"},
      {"process, fewer than", "PROCESS", {{"Filename", "/usr/bin/app"}, {"Instances", "2"}, {"LessThan", "1"}}, -1, "",
       local, "[381] \"/usr/bin/app\" (" + local + ")[523] [521] 2 [524].",
       "[381] \"/usr/bin/app\" (" + local + ")[523] [521] 2 [524].", "[180]: /usr/bin/app (" + local + ")"},
      {"process on its host, more than", "PROCESS", {{"Filename", "app"}, {"Instances", "3"}, {"Host", "h2"}}, -1, "",
       "h2", "[381] \"app\" (h2)[523] [520] 3 [524].", "[381] \"app\" (h2)[523] [520] 3 [524].",
       "[180]: app (h2)"},
      {"drive", "DRIVE", {{"Drive", "/data"}, {"FreeSpace", "100"}, {"SizeValue", "MB"}, {"Computername", "d1"}}, -1,
       "", local, "[281] /data [282] 100 MB.", "[281] /data [282] 100 MB\n\r", "[44] /data [283]"},
      {"web site", "WEBSITE", {{"URL", "http://x/"}}, -1, "", local,
       "[394] http://x/[231].", "[394] http://x/[231]\n\r", "[394] http://x/[231]"},
      {"host, ping", "HOST", {{"Host", "h"}, {"Port", "80"}, {"HostType", "Ping"}}, -1, "", local,
       "[203]h [220]", "[203]h [220]\n\r", "[203]h[231]"},
      {"host, DNS", "HOST", {{"Host", "h"}, {"Port", "53"}, {"HostType", "DNS"}, {"DNSHost", "www.x"}}, -1, "",
       local, "[397] \"www.x\" [398] h [399].", "[203]h[219]53 [220]\n\r", "[203]h[219][231]"},
      {"host, dns in lower case is no DNS notice", "HOST",
       {{"Host", "h"}, {"Port", "53"}, {"HostType", "dns"}, {"DNSHost", "www.x"}}, -1, "", local,
       "[203]h[219]53 [220]", "[203]h[219]53 [220]\n\r", "[203]h[219][231]"},
      {"host, other", "HOST", {{"Host", "h"}, {"Port", "25"}, {"HostType", "SMTP"}}, -1, "", local,
       "[203]h[219]25 [220]", "[203]h[219]25 [220]\n\r", "[203]h[219][231]"},
      {"script", "SCRIPT", {{"ScriptFile", "/opt/s/check.vbs"}}, -1, "", local,
       "[435] /opt/s/check.vbs [436].", "[435] /opt/s/check.vbs [436].\n\r", "[435] check.vbs [436]."},
      {"file, size changed", "FILE", file, kFileSizeChanged, "", local,
       "[198]/var/log/app.log [387].", "[198]/var/log/app.log [387]\n\r", "[198] app.log [387]"},
      {"file, larger", "FILE", file, kFileLarger, "", local,
       "[207]/var/log/app.log [390] 10.", "[207]/var/log/app.log [390] 10\n\r", "[207] app.log [390] 10"},
      {"file, smaller", "FILE", file, kFileSmaller, "", local,
       "[207]/var/log/app.log [389] 1.", "[207]/var/log/app.log [389] 1\n\r", "[207] app.log [389] 1"},
      {"file, contains", "FILE", file, kFileContainsText, "", local, "[198]/var/log/app.log [388] \"panic\".",
       "[198]/var/log/app.log [388] \"panic\"\n\r", "[198] app.log [388] \"panic\""},
      {"file, exists", "FILE", file, kFileExists, "", local,
       "[198]/var/log/app.log [402].", "[198]/var/log/app.log [402]", "[42] app.log [402]"},
      {"file, missing", "FILE", file, kFileMissing, "", local,
       "[198]/var/log/app.log [403].", "[198]/var/log/app.log [403]", "[42] app.log [403]"},
      {"directory, changed", "DIRECTORY", dir, kDirectoryChanged, "", local,
       "[225]\"/srv/in\" [200]", "[225]\"/srv/in\" [200]\n\r", "\"/srv/in\" [200]"},
      {"directory, exists", "DIRECTORY", dir, kDirectoryExists, "", local,
       "[225]\"/srv/in\" [402]", "[225]\"/srv/in\" [402]\n\r", "\"/srv/in\" [402]"},
      {"directory, size over", "DIRECTORY", dir, kDirectorySizeOver, "", local,
       "[225]\"/srv/in\"[465]5 MB", "[225]\"/srv/in\"[465]5 MB\n\r", "\"/srv/in\"[465]5 MB"},
      {"directory, size under", "DIRECTORY", dir, kDirectorySizeUnder, "", local,
       "[225]\"/srv/in\"[464]1 KB", "[225]\"/srv/in\"[464]1 KB\n\r", "\"/srv/in\"[464]1 KB"},
      {"directory, a file holds the text", "DIRECTORY", dir, kDirectoryContainsText, "a.txt", local,
       "[198]\"/srv/in/a.txt\" [388] \"ERR\"", "[198]\"/srv/in/a.txt\" [388] \"ERR\"\n\r",
       "[198]\"a.txt\" [388] \"ERR\""},
      {"directory with its separator, a file holds the text", "DIRECTORY",
       {{"Directory", "/srv/in/"}, {"CheckString", "ERR"}}, kDirectoryContainsText, "a.txt", local,
       "[198]\"/srv/in/a.txt\" [388] \"ERR\"", "[198]\"/srv/in/a.txt\" [388] \"ERR\"\n\r",
       "[198]\"a.txt\" [388] \"ERR\""},
      {"directory, file age in minutes", "DIRECTORY", dir, kDirectoryFileAge, "", local,
       "[225]\"/srv/in\" [488] 30 [148]", "[225]\"/srv/in\" [488] 30 [148]\n\r", "\"/srv/in\" [488] 30 [148]"},
      {"directory, file age in hours", "DIRECTORY", {{"Directory", "/srv/in"}, {"FileAgeValue", "2"}},
       kDirectoryFileAge, "", local, "[225]\"/srv/in\" [488] 2 [149]", "[225]\"/srv/in\" [488] 2 [149]\n\r",
       "\"/srv/in\" [488] 2 [149]"},
      {"directory, file count", "DIRECTORY", dir, kDirectoryFileCount, "", local,
       "[225]\"/srv/in\" [530] 9 [131]", "[225]\"/srv/in\" [530] 9 [131]\n\r",
       "[225]\"/srv/in\" [530] 9 [131]"},
      {"isdn", "ISDN", {}, -1, "", local, "[549]", "[549]\n\r", "[549]"},
  };
  // The date text starts with a blank, since it is appended directly after the id that follows the
  // computer name.
  const std::string date = " Monday, January 5, 2026 at 12:00:00";
  for (const Case& c : cases) {
    // A fresh monitor and alerter per case keeps one case's texts from leaking into the next.
    auto monitor = MonitorWith(c.type, c.fields);
    TAlerter alerter(*channels_);
    alerter.BuildFailureTexts(*monitor, c.kind, c.fileName, {});
    // The mail frame is: head line, empty line, "Details:", the body line, two empty lines, then
    // two closing lines.
    EXPECT_EQ(alerter.MailLines, (Lines{"[194]" + c.computer + "[226]" + date, "", "Details:", c.mail, "", "",
                                        "[196].", "[197]"}))
        << c.why;
    // The network head uses a different id after the computer name than the mail head, then an
    // empty line, then the body.
    EXPECT_EQ(alerter.NetText, "[194]" + c.computer + "[195]\n\r\n\r" + c.net) << c.why;
    EXPECT_EQ(alerter.SmsText, c.sms) << c.why;
  }
}

// Head lines vary by kind: process and drive add a "Computer:" line before the time stamp, most
// other kinds show only the stamp, and ISDN shows neither.
TEST_F(AlerterTest, BackToNormalTextsOfEveryKind) {
  install_.SetValue("Language", "english");
  const std::string local = LocalComputerName();
  // The stamp has two blanks after its colon, one from the label and one leading the date text.
  const std::string stamp = "[538]:  Monday, January 5, 2026 at 12:00:00";
  struct Case {
    const char* type;
    std::vector<std::pair<std::string, std::string>> fields;
    Lines head;
    std::string mail, net, sms;
  } cases[] = {
      {"PROCESS", {{"Filename", "app"}, {"Host", "h2"}}, {"Computer: h2", stamp},
       "[381] \"app\" [539].", "[381] \"app\" [539].", "[381] \"app\" [539]."},
      {"DRIVE", {{"Drive", "/data"}}, {"Computer: " + local, stamp},
       "[44] \"/data\" [539].", "[44] \"/data\" [539].", "[44] \"/data\" [539]"},
      {"DRIVE", {{"Drive", "/data"}, {"Computername", "d1"}}, {"Computer: d1", stamp},
       "[44] \"/data\" [539].", "[44] \"/data\" [539].", "[44] \"/data\" [539]"},
      {"WEBSITE", {{"URL", "http://x/"}}, {stamp},
       "[394] http://x/ [539].", "[394] http://x/ [539].", "[394] http://x/ [539]."},
      {"HOST", {{"Host", "h"}, {"Port", "80"}}, {stamp},
       "[203]h[219]80 [539].", "[203]h[219]80 [539].", "Host h[219]80 [539]"},
      {"SCRIPT", {{"ScriptFile", "/opt/s/check.vbs"}}, {stamp},
       "[435] \"/opt/s/check.vbs\" [539].", "[435] \"/opt/s/check.vbs\" [539].",
       "[435] \"/opt/s/check.vbs\" [539]."},
      {"DIRECTORY", {{"Directory", "/srv/in"}}, {stamp},
       "[225]\"/srv/in\" [539].", "[225]\"/srv/in\" [539].", "[225]\"/srv/in\" [539]."},
      {"FILE", {{"Filename", "/var/log/app.log"}}, {stamp},
       "[198]/var/log/app.log [539].", "[198]\"/var/log/app.log\" [539].", "[198]\"/var/log/app.log\" [539]"},
      {"ISDN", {}, {}, "[550] [539].", "[550] [539].", "[550] [539]"},
  };
  // Each case builds its monitor from the field list and compares all three texts.
  for (const Case& c : cases) {
    auto monitor = MonitorWith(c.type, c.fields);
    TAlerter alerter(*channels_);
    alerter.BuildBackOkTexts(*monitor);
    Lines mail = c.head;
    // The fixed tail is appended after the kind's own head lines, so an empty head (ISDN) makes
    // the mail start with its empty line.
    mail.insert(mail.end(), {"", "Details:", c.mail, "", "", "[196].", "[197]"});
    EXPECT_EQ(alerter.MailLines, mail) << c.type;
    // Back-to-normal network text is the body framed by "\n\r" on both sides, with no head.
    EXPECT_EQ(alerter.NetText, "\n\r" + c.net + "\n\r") << c.type;
    EXPECT_EQ(alerter.SmsText, c.sms) << c.type;
  }
}

// Runs without setting Language; only body lines and SMS are checked, and these hold no date
// words.
TEST_F(AlerterTest, FileAndDirectorySubTestTexts) {
  TAlerter alerter(*channels_);
  auto file = Monitor("FILE", {{"Filename", "/var/log/app.log"}, {"AlertString", "panic"}});
  alerter.BuildFailureTexts(*file, kFileContainsText, "", {});
  // Index 3 is the body line, after the head line, the empty line and "Details:".
  EXPECT_EQ(alerter.MailLines.at(3), "[198]/var/log/app.log [388] \"panic\".");
  EXPECT_EQ(alerter.SmsText, "[198] app.log [388] \"panic\"");

  auto dir = Monitor("DIRECTORY", {{"Directory", "/srv/in"}, {"CheckString", "ERR"}});
  // The directory and the file name are joined with one separator; the SMS shows only the quoted
  // file name.
  alerter.BuildFailureTexts(*dir, kDirectoryContainsText, "a.txt", {});
  EXPECT_EQ(alerter.MailLines.at(3), "[198]\"/srv/in/a.txt\" [388] \"ERR\"");
  // Only the end is compared, because the network head contains the computer name.
  EXPECT_TRUE(alerter.NetText.ends_with("[198]\"/srv/in/a.txt\" [388] \"ERR\"\n\r"));
  EXPECT_EQ(alerter.SmsText, "[198]\"a.txt\" [388] \"ERR\"");
}

// The event-log mail lists the entry's fields on labelled lines. The network and SMS texts are
// only checked for being present and holding the source.
TEST_F(AlerterTest, EventLogMailLayoutAndShortTextsForTheOtherChannels) {
  install_.SetValue("Language", "english");
  auto monitor = Monitor("EVENTLOG");
  TAlerter alerter(*channels_);
  // Entry fields in order: source, user (empty here), time, id 7, category word, type 1,
  // description.
  EventLogEntry entry{"Disk", "", clock_.Now(), 7, "None", 1, "bad block"};
  alerter.BuildEventLogFailureTexts(*monitor, entry);
  const std::string c = LocalComputerName();
  EXPECT_EQ(alerter.MailLines,
            (Lines{"[194]" + c + "[226] Monday, January 5, 2026 at 12:00:00", "", "Details:",
                   "The following EventLog entry was added:", "", "Source name:Disk", "Username: N/A",
                   "Date/Time: 05.01.2026 12:00:00", "7", "", "Category: None", "Type: Error", "",
                   "Description:bad block", "", "", "[196].", "[197]"}));
  EXPECT_FALSE(alerter.NetText.empty());
  EXPECT_NE(alerter.SmsText.find("Disk"), std::string::npos);
  EXPECT_EQ(EventTypeWord(5), "Audit failure");
  // A type number without a word yields an empty string instead of failing.
  EXPECT_EQ(EventTypeWord(6), "");
}

// Sending skips empty items, which SplitCommaText keeps: "a,,b" mails two recipients, not three. A
// quoted item with a comma stays one recipient.
TEST_F(AlerterTest, OneMailPerNonEmptyRecipient) {
  struct Case { const char* list; Lines mails; } cases[] = {
      {"a@x, b@y", {"a@x", "b@y"}},
      {"\"x,y\",c@z", {"x,y", "c@z"}},
      {"a,,b", {"a", "b"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    // Fresh channels per case keep earlier mails from being counted again, since
    // SendServiceFailure sends through whatever channels_ holds.
    channels_ = std::make_shared<RecordingAlertChannels>();
    WriteMonitors(std::string("[0]\r\nMonitoryType=SERVICE\r\nEMailRecipients=") + c.list + "\r\n");
    SendServiceFailure();
    EXPECT_EQ(MailRecipients(), c.mails) << c.list;
  }
}

TEST_F(AlerterTest, MailCarriesTheSmtpSettingsAndNeverLogsThePassword) {
  // The SMTP password is stored in encrypted form via EncryptText. The mail below must carry the
  // decrypted text, while the log must never show it.
  WriteFileBytes(install_.File("Korvane.ini"),
                 "[General]\r\nUseLog=1\r\nLogFileSize=1000\r\n[SMTP]\r\nHost=mail.local\r\nPort=2525\r\nPassword=" +
                     EncryptText("s3cret") + "\r\nUseAuthentication=1\r\nSubject=Alarm\r\n");
  WriteMonitors("[0]\r\nMonitoryType=SERVICE\r\nEMailRecipients=bad@x,good@y\r\nNetSendRecipients=pc1\r\n");
  // The first recipient's mail fails, testing that one failure does not stop the next recipient or
  // the other channels.
  channels_->FailFor("bad@x");
  SendServiceFailure({"line one"});
  // ASSERT rather than EXPECT, so reading the second mail below cannot run past the end.
  ASSERT_EQ(MailRecipients(), (Lines{"bad@x", "good@y"})) << "one failure costs nobody else";
  const AlertMail mail = channels_->Mails()[1];
  EXPECT_EQ(mail.host, "mail.local");
  EXPECT_EQ(mail.port, "2525");
  EXPECT_EQ(mail.password, "s3cret");
  EXPECT_TRUE(mail.useAuthentication);
  EXPECT_EQ(mail.subject, "Alarm");
  // The action result passed in must appear among the body lines.
  EXPECT_NE(std::find(mail.bodyLines.begin(), mail.bodyLines.end(), "line one"), mail.bodyLines.end());
  ASSERT_EQ(channels_->Messages().size(), 1u);
  EXPECT_EQ(channels_->Messages()[0].destination, "pc1");
  // The failure line names the monitor index, the recipient and the host that did not answer.
  EXPECT_NE(LogText().find("E-mail alert of monitor 0 to bad@x not sent: no answer from mail.local"),
            std::string::npos)
      << LogText();
  EXPECT_EQ(LogText().find("s3cret"), std::string::npos);
}

// The SMS gateway service is scripted as stopped, so the send must start it. The blank item
// between the commas is skipped, leaving two requests.
TEST_F(AlerterTest, EverySmsRecipientGetsARequestWithTheSameText) {
  services_->Script("svcSMS", {ServiceStatus{kServiceStopped, 0, 0}});
  WriteMonitors("[0]\r\nMonitoryType=SERVICE\r\nSMSRecipients=+49170111, ,+49170222\r\n");
  SendServiceFailure();
  // Request files are read back, and their order on disk is not relied on: the numbers are sorted
  // before comparing.
  const Lines files = SmsRequests();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(SmsRequestText(files[0]), "[41] Demo Service (srv1)[209]");
  // Both requests carry the same text, built once for the notice.
  EXPECT_EQ(SmsRequestText(files[1]), SmsRequestText(files[0]));
  Lines numbers{SmsRequestNumber(files[0]), SmsRequestNumber(files[1])};
  std::sort(numbers.begin(), numbers.end());
  EXPECT_EQ(numbers, (Lines{"+49170111", "+49170222"}));
  const Lines calls = services_->Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "start svcSMS"), calls.end()) << "the gateway is started";
}

// AppPath points below a plain file, so creating the request folder fails for every number.
TEST_F(AlerterTest, AnUnwritableRequestFailsAlone) {
  // The gateway's folder lies below a plain file: no request can be written.
  install_.SetValue(kTextoraKey, "AppPath", install_.File("Korvane.ini/"));
  WriteMonitors("[0]\r\nMonitoryType=SERVICE\r\nSMSRecipients=111,222\r\nNetSendRecipients=pc1\r\n");
  // A write failure must be logged, not thrown, and must not stop the network message.
  EXPECT_NO_THROW(SendServiceFailure());
  EXPECT_EQ(channels_->Messages().size(), 1u);
  // Each recipient's failure gets its own log line, so both numbers are checked.
  EXPECT_NE(LogText().find("SMS request of monitor 0 for 111 not written"), std::string::npos) << LogText();
  EXPECT_NE(LogText().find("SMS request of monitor 0 for 222 not written"), std::string::npos) << LogText();
}

// A recipient containing CR or LF is refused before any channel sees it, while the other
// recipients still go out.
TEST_F(AlerterTest, ARecipientWithALineBreakIsRefused) {
  TAlerter alerter(*channels_);
  alerter.Index = 0;
  alerter.EMailRecipients = {"a\r\nBcc: x@y", "ok@z"};
  alerter.SMSRecipients = {"1\n[SMS]"};
  alerter.MailLines = {"x"};
  alerter.SmsText = "x";
  // Calls SendToRecipients directly with texts set by hand, so no section file is needed.
  alerter.SendToRecipients();
  EXPECT_EQ(MailRecipients(), Lines{"ok@z"});
  // The SMS number with a line feed leaves no request file at all.
  EXPECT_TRUE(SmsRequests().empty());
  EXPECT_NE(LogText().find("E-mail alert of monitor 0 not sent: the recipient holds a control character"),
            std::string::npos)
      << LogText();
}

// An alert during the engine's stop sends what is quick: the network
// message and the SMS request (without starting the gateway); the e-mail,
// which may wait minutes for its server, gets a log line instead.
TEST_F(AlerterTest, DuringTheStopOnlyTheQuickChannelsGoOut) {
  // The gateway is scripted as stopped, yet no start call may be made during a stop.
  services_->Script("svcSMS", {ServiceStatus{kServiceStopped, 0, 0}});
  EngineStop stop;
  // The stop begins before sending, so the mail is refused up front instead of being attempted.
  stop.Begin();
  TAlerter alerter(*channels_);
  ForStop(alerter, stop, {"ops@x"});
  alerter.SendToRecipients();
  EXPECT_TRUE(channels_->Mails().empty());
  EXPECT_NE(LogText().find("E-mail alert of monitor 0 to ops@x not sent: the engine is stopping"), std::string::npos)
      << LogText();
  EXPECT_EQ(channels_->Messages().size(), 1u);
  EXPECT_EQ(SmsRequests().size(), 1u);
  // An empty call list shows the request was only written and the service was never started.
  EXPECT_TRUE(services_->Calls().empty()) << "the gateway reads the request when it next runs";
}

// Channels whose mail server never answers: the stop begins while the mail
// waits, which asks its giveUp as the real mail does until it gives up.
class MailThatWaits final : public AlertChannels {
 public:
  // The requests callback counts SMS request files, letting SendMail notice a request written
  // while it is still waiting.
  MailThatWaits(AlertChannels& others, EngineStop& stop, std::function<std::size_t()> requests)
      : others_(others), stop_(stop), requests_(std::move(requests)) {}
  ChannelResult SendMail(const AlertMail& mail) override {
    // Beginning the stop from inside SendMail makes the stop meet a mail that is already under
    // way.
    stop_.Begin();
    // The 60-second deadline bounds the wait, so the test ends even if giveUp never turns true.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      // giveUp is checked for emptiness first, since calling an empty std::function throws.
      if (mail.giveUp && mail.giveUp()) {
        givenUp = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // A request seen during the wait proves the quick channels went out while the mail was still
      // pending.
      if (requests_() > 0 && !quickWhileWaiting) quickWhileWaiting = true;
    }
    // A failed result makes the alerter log the mail as not sent.
    return {false, "no answer"};
  }
  ChannelResult SendNetMessage(const std::string& destination, const std::string& text) override {
    // Network messages and sounds go to the recording channels, where the test counts them.
    return others_.SendNetMessage(destination, text);
  }
  ChannelResult PlaySoundFile(const std::string& fileName) override { return others_.PlaySoundFile(fileName); }

  // Read by the test after SendToRecipients returns; both are set only inside SendMail.
  bool givenUp = false;
  bool quickWhileWaiting = false;

 private:
  AlertChannels& others_;
  EngineStop& stop_;
  std::function<std::size_t()> requests_;
};

// A stop that meets a mail under way sends the network message and writes
// the SMS request while the mail still waits, then gives the mail up with
// its line; the second mail is never begun.
TEST_F(AlerterTest, AStopThatMeetsAMailSendsTheQuickChannelsAtOnce) {
  // No gateway script is set here; the log line below shows the gateway is not started during the
  // stop.
  EngineStop stop;
  // The lambda captures this, so it reads the fixture's request folder each time it is called.
  MailThatWaits channels(*channels_, stop, [this] { return SmsRequests().size(); });
  TAlerter alerter(channels);
  ForStop(alerter, stop, {"first@x", "second@x"});
  alerter.SendToRecipients();

  // The first mail returned through giveUp, not through the deadline.
  EXPECT_TRUE(channels.givenUp);
  EXPECT_TRUE(channels.quickWhileWaiting) << "the SMS request waited for the mail";
  // Exactly one network message and one request: the quick channels are sent once, not again after
  // the mail gives up.
  EXPECT_EQ(channels_->Messages().size(), 1u) << "once";
  EXPECT_EQ(SmsRequests().size(), 1u) << "once";
  const std::string log = LogText();
  // The first recipient's line adds a "given up" note, while the second mail is logged without
  // being started.
  EXPECT_NE(log.find("E-mail alert of monitor 0 to first@x not sent: the engine is stopping (given up"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("E-mail alert of monitor 0 to second@x not sent: the engine is stopping"), std::string::npos)
      << log;
  EXPECT_NE(log.find("SMS gateway not started for the alert of monitor 0"), std::string::npos) << log;
}

// AlertRecipients names address-book entries. A Person entry gives a mail address and a phone
// number, a Host entry gives a network destination, and an unknown name only gets a log line.
TEST_F(AlerterTest, EventLogRecipientsComeFromTheAddressBook) {
  std::filesystem::create_directories(install_.File("Addressbook"));
  WriteFileBytes(install_.File("Addressbook/AddressBook.dat"),
                 "[0]\r\nType=Person\r\nName=Anna\r\nEMail=anna@x\r\nPhone=+49170333\r\n"
                 "[1]\r\nType=Host\r\nName=Desk\r\nHost=desk1\r\n");
  // The unknown third name must not stop the two known ones.
  WriteMonitors("[0]\r\nMonitoryType=EVENTLOG\r\nAlertRecipients=Anna,Desk,Nobody\r\n");
  auto monitor = Monitor("EVENTLOG");
  monitor->FailureCount = 1;
  // AlertNotifier is given the shared recording channels and empty options.
  AlertNotifier notifier(channels_, {});
  // Notice fields in order: index, class name, monitor, kind -1, empty file name.
  Notice notice{0, "TEventLogMon", monitor.get(), -1, ""};
  notifier.SendFailureAlert(notice, {});
  // The Host entry adds no mail; only the Person entry's address is mailed.
  EXPECT_EQ(MailRecipients(), Lines{"anna@x"});
  ASSERT_EQ(channels_->Messages().size(), 1u);
  EXPECT_EQ(channels_->Messages()[0].destination, "desk1");
  ASSERT_EQ(SmsRequests().size(), 1u);
  EXPECT_EQ(SmsRequestNumber(SmsRequests()[0]), "+49170333");
  EXPECT_NE(LogText().find("Alert recipient \"Nobody\" of monitor 0 is not in the address book"), std::string::npos)
      << LogText();
}

// An EventRecord attached to the notice supplies the entry shown in the mail and in the SMS.
TEST_F(AlerterTest, EventLogNoticeCarriesTheEntryOfTheCheck) {
  install_.SetValue("Language", "english");
  WriteMonitors("[0]\r\nMonitoryType=EVENTLOG\r\nEMailRecipients=ops@x\r\nSMSRecipients=+49170555\r\n");
  auto monitor = Monitor("EVENTLOG");
  EventRecord record;
  record.log = "System";
  record.type = EventRecordType::Warning;
  record.source = "kernel";
  // 4000000000 exceeds the signed 32-bit maximum of 2147483647. Seeing it printed unchanged shows
  // it is not shown as a negative number.
  record.eventId = 4000000000u;
  record.category = 3;
  record.user = "root";
  record.message = "disk sda nearly full";
  // Seconds since the epoch of the fixture's clock, shown in the mail as day.month.year and time.
  record.timeWritten =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  Notice notice{0, "TEventLogMon", monitor.get(), -1, "", &record};
  AlertNotifier(channels_, {}).SendFailureAlert(notice, {});
  ASSERT_EQ(channels_->Mails().size(), 1u) << LogText();
  const Lines body = channels_->Mails()[0].bodyLines;
  // 18 lines: head, empty line, "Details:", an intro line, an empty line, the nine entry lines, an
  // empty line, another, then two closing lines.
  ASSERT_EQ(body.size(), 18u);
  EXPECT_EQ(Lines(body.begin() + 5, body.begin() + 14),
            (Lines{"Source name:kernel", "Username: root", "Date/Time: 05.01.2026 12:00:00", "4000000000", "",
                   "Category: 3", "Type: Warning", "", "Description:disk sda nearly full"}));
  ASSERT_EQ(SmsRequests().size(), 1u);
  const std::string sms = SmsRequestText(SmsRequests()[0]);
  EXPECT_NE(sms.find("kernel"), std::string::npos) << sms;
  EXPECT_NE(sms.find("disk sda nearly full"), std::string::npos) << sms;

  // Every entry type has its word.
  const std::pair<EventRecordType, const char*> types[] = {
      {EventRecordType::Success, "Type: Success"},          {EventRecordType::Error, "Type: Error"},
      {EventRecordType::Information, "Type: Information"},  {EventRecordType::AuditSuccess, "Type: Audit success"},
      {EventRecordType::AuditFailure, "Type: Audit failure"}};
  // Fresh channels per type, so Mails()[0] is always this round's mail.
  for (const auto& [type, word] : types) {
    channels_ = std::make_shared<RecordingAlertChannels>();
    record.type = type;
    // The user is cleared each round, and "N/A" must replace an empty user whatever the type.
    record.user.clear();
    AlertNotifier(channels_, {}).SendFailureAlert(notice, {});
    ASSERT_EQ(channels_->Mails().size(), 1u);
    // Index 11 is the type line (5 + 6) and index 6 the user line.
    EXPECT_EQ(channels_->Mails()[0].bodyLines.at(11), word);
    EXPECT_EQ(channels_->Mails()[0].bodyLines.at(6), "Username: N/A");
  }
}

// AlertType=3 is no known mode, so the failure notice is suppressed, yet back-to-normal is sent
// regardless of the mode.
TEST_F(AlerterTest, BackToNormalGoesOutWhateverTheAlertMode) {
  WriteMonitors("[0]\r\nMonitoryType=SERVICE\r\nAlertType=3\r\nEMailRecipients=a@x\r\n");
  auto monitor = Monitor("SERVICE", {{"DisplayName", "Demo Service"}});
  AlertNotifier notifier(channels_, {});
  Notice notice{0, "TServiceMon", monitor.get(), -1, ""};
  notifier.SendFailureAlert(notice, {});
  // Nothing was sent for the failure, so the single mail found afterwards must come from
  // SendBackOkAlert.
  EXPECT_TRUE(channels_->Mails().empty());
  notifier.SendBackOkAlert(notice);
  EXPECT_EQ(MailRecipients(), Lines{"a@x"});
}

}  // namespace
}  // namespace korvane::test
