/*
 * Tests the readers of action strings, which are a kind prefix such as "SERVICE:" with a main
 * value, followed by fields that each begin with kActionFieldMark. Build assembles such strings,
 * and CheckReaders runs a table of Expect entries over three forms of one string. Each reader must
 * therefore agree on UTF-8 text, on Windows-1252 bytes and on a trip through the cipher. Other
 * tests cover kind detection, URL methods and values, captions from a loaded catalogue, readers
 * that throw ActionStringError, and every prefix cut of full strings. The fixture's Installation
 * supplies the pass phrase that EncryptText and DecryptText use.
 */
#include "korvane/common/action_string.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "korvane/common/cipher.h"
#include "korvane/common/texts.h"
#include "korvane/platform/codepage.h"
#include "test_support.h"

namespace korvane {
namespace {

// Joins a prefix with its main value and fields, as the action editors do.
std::string Build(const std::string& head, const std::vector<std::string>& fields) {
  // Each field gets a mark in front of it and none after it, so Build("REBOOT:", {"Type:3"}) gives
  // "REBOOT:", the mark, then "Type:3". Strings that need a closing mark append M themselves.
  std::string s = head;
  for (const auto& f : fields) s += std::string(kActionFieldMark) + f;
  return s;
}

// The mark as a std::string so it can be joined with +; the URL strings use it to end the last
// value field.
const std::string M(kActionFieldMark);

// One reader and the value it must give, as text.
struct Expect {
  const char* reader;
  // Readers that return int or bool are wrapped in a lambda through Str, so every expectation
  // compares text.
  std::function<std::string(std::string_view)> read;
  std::string value;
};

std::string Str(int v) { return std::to_string(v); }
// Gives "true" or "false", which is why the Process table expects those words rather than 1 and 0.
std::string Str(bool v) { return v ? "true" : "false"; }

// Checks every reader on the string as UTF-8 text, as the raw Windows-1252
// bytes of a file, and after a trip through the stored-value cipher.
void CheckReaders(const std::string& action, int kind, const std::vector<Expect>& expects) {
  // Must not be empty: the third form is DecryptText of this value, and it must bring back the
  // whole action for that form to test anything.
  const std::string stored = EncryptText(action);
  ASSERT_FALSE(stored.empty());
  // The plain UTF-8 text, the same text converted to Windows-1252 bytes, and the result of
  // decrypting the enciphered value.
  const std::string forms[] = {action, Utf8ToAnsi(action), DecryptText(stored)};
  for (const auto& form : forms) {
    // The kind must not change with the form; the action is printed on failure so the failing
    // string can be seen.
    EXPECT_EQ(GetActionKind(form), kind) << action;
    for (const auto& e : expects) EXPECT_EQ(e.read(form), e.value) << e.reader << " of " << action;
  }
}

class ActionStrings : public ::testing::Test {
 protected:
  test::Installation inst;  // default pass phrase
};

TEST_F(ActionStrings, Service) {
  // The name holds ": ", so the name reader ends the name at the next mark, not at a colon; the
  // password holds both a colon and a non-ASCII letter.
  const std::string action = Build("SERVICE:Print Spooler: main", {"Computer:", "Username:CORP\\admin",
                                                                  "Password:s3cr:t ä", "Ctrl:2"});
  CheckReaders(action, kActionService,
               {{"name", GetServiceActionName, "Print Spooler: main"},
                {"computer", GetServiceActionComputer, ""},
                {"user", GetServiceActionUser, "CORP\\admin"},
                {"password", GetServiceActionPassword, "s3cr:t ä"},
                {"control", [](auto s) { return Str(GetServiceActionControl(s)); }, "2"}});
  // Only this string has a non-empty Computer field, so the table above alone would not show that
  // the field's text is returned.
  EXPECT_EQ(GetServiceActionComputer(Build("SERVICE:x", {"Computer:srv9", "Username:", "Password:", "Ctrl:1"})),
            "srv9");
}

// Letters of the code page's upper half directly before a field mark: in the
// raw Windows-1252 form each of them and the mark are two bytes that must
// not be taken for one UTF-8 character.
TEST_F(ActionStrings, LettersBeforeTheMark) {
  CheckReaders(Build("SERVICE:Fuß", {"Computer:SRVÄ", "Username:JÜRGEN", "Password:weiß", "Ctrl:0"}), kActionService,
               {{"name", GetServiceActionName, "Fuß"},
                {"computer", GetServiceActionComputer, "SRVÄ"},
                {"user", GetServiceActionUser, "JÜRGEN"},
                {"password", GetServiceActionPassword, "weiß"},
                {"control", [](auto s) { return Str(GetServiceActionControl(s)); }, "0"}});
  // The Password field holds EncryptText("ä") and the reader returns "ä", so
  // GetEventLogActionPassword deciphers its field, unlike the service password, which is read as
  // written.
  CheckReaders(Build("EVENTLOG:Speicher groß", {"Log:1", "Type:2", "ID:5", "Category:0", "Host:PCÖ", "Username:Ö",
                                                "Password:" + EncryptText("ä")}),
               kActionEventLog,
               {{"message", GetEventLogActionMessage, "Speicher groß"},
                {"log", [](auto s) { return Str(GetEventLogActionLog(s)); }, "1"},
                {"type", [](auto s) { return Str(GetEventLogActionType(s)); }, "2"},
                {"id", GetEventLogActionId, "5"},
                {"host", GetEventLogActionHost, "PCÖ"},
                {"user", GetEventLogActionUser, "Ö"},
                {"password", GetEventLogActionPassword, "ä"}});
}

TEST_F(ActionStrings, Process) {
  // The parameters keep their quotes and inner blank; Running:1 reads as true and WaitFor:0 as
  // false.
  const std::string action =
      Build("PROCESS:C:\\Tools\\run.exe", {"Running:1", "Parameters:-a \"two words\"", "WaitFor:0"});
  CheckReaders(action, kActionProcess,
               {{"file", GetProcessActionFile, "C:\\Tools\\run.exe"},
                {"running", [](auto s) { return Str(GetProcessActionCheckRunning(s)); }, "true"},
                {"parameters", GetProcessActionParameters, "-a \"two words\""},
                {"wait", [](auto s) { return Str(GetProcessActionWaitFor(s)); }, "false"}});
  // The opposite flags and an empty Parameters field, which reads as "".
  const std::string other = Build("PROCESS:/usr/bin/true", {"Running:0", "Parameters:", "WaitFor:1"});
  EXPECT_FALSE(GetProcessActionCheckRunning(other));
  EXPECT_TRUE(GetProcessActionWaitFor(other));
  EXPECT_EQ(GetProcessActionParameters(other), "");
}

TEST_F(ActionStrings, ScriptAndAudio) {
  // Script and audio actions have no fields: GetActionArgument returns everything after the
  // prefix, blanks included.
  CheckReaders("SCRIPT:/opt/checks/restart db.js", kActionScript,
               {{"argument", GetActionArgument, "/opt/checks/restart db.js"}});
  CheckReaders("AUDIO:C:\\Sounds\\alarm.wav", kActionAudio, {{"argument", GetActionArgument, "C:\\Sounds\\alarm.wav"}});
}

TEST_F(ActionStrings, Url) {
  // The trailing M closes the last value field; "HEAD" maps to 3.
  const std::string action = Build("URL:http://host/cgi?x=1", {"Agent:Mozilla/4.0 (compatible; MSIE 6.0; Korvane)",
                                                              "Method:HEAD", "Value1:a=1", "Value2:msg=two words"}) +
                             M;
  CheckReaders(action, kActionUrl,
               {{"url", GetUrlActionUrl, "http://host/cgi?x=1"},
                {"agent", GetUrlActionAgent, "Mozilla/4.0 (compatible; MSIE 6.0; Korvane)"},
                {"method", [](auto s) { return Str(GetUrlActionMethod(s)); }, "3"}});
  // Split only at the field marks: the blank stays inside, no empty item.
  EXPECT_EQ(GetUrlActionValues(action), (std::vector<std::string>{"a=1", "msg=two words"}));

  // No value fields and no closing mark: the values list is empty and "POST" maps to 1.
  const std::string bare = Build("URL:http://h/", {"Agent:A", "Method:POST"});
  EXPECT_EQ(GetUrlActionAgent(bare), "A");
  EXPECT_EQ(GetUrlActionMethod(bare), 1);
  EXPECT_TRUE(GetUrlActionValues(bare).empty());
}

TEST_F(ActionStrings, UrlMethodsAndValues) {
  const struct {
    const char* method;
    int expected;
  } methods[] = {{"POST", 1}, {"GET", 2}, {"HEAD", 3}, {"get", -1}, {"", -1}, {"PUT", -1}};
  for (const auto& m : methods)
    EXPECT_EQ(GetUrlActionMethod(Build("URL:u", {"Agent:a", std::string("Method:") + m.method})), m.expected)
        << m.method;
  // A string without a Method field also gives -1 rather than throwing.
  EXPECT_EQ(GetUrlActionMethod("URL:u"), -1);

  // Values as written after an edit of an older file: an empty value field is
  // dropped, quotes and a last ";" are handled, and text before the first
  // value is never taken as a value.
  EXPECT_EQ(GetUrlActionValues(Build("URL:u", {"Agent:a", "Method:GET", "Value1:a=1", "Value2:", "Value3:\"q\"=x;"})),
            (std::vector<std::string>{"a=1", "\"q\"=x"}));
  // "value1" inside the URL itself is not a value field, because it is not preceded by a mark.
  EXPECT_TRUE(GetUrlActionValues(Build("URL:http://h/value1", {"Agent:a", "Method:GET"})).empty());
  // The field name "VALUE1" in upper case is still read, so value field names are matched without
  // regard to case, unlike the method word.
  EXPECT_EQ(GetUrlActionValues(Build("URL:u", {"Agent:a", "Method:GET", "VALUE1:k=v"}) + M),
            (std::vector<std::string>{"k=v"}));
}

TEST_F(ActionStrings, ValueNameAndData) {
  const struct {
    const char* pair;
    const char* name;
    const char* data;
  } cases[] = {{"a=1", "a", "1"}, {"a=b=c", "a", "b=c"}, {"abc", "", "abc"}, {"=x", "", "x"}, {"k=", "k", ""}};
  for (const auto& c : cases) {
    EXPECT_EQ(GetValueName(c.pair), c.name) << c.pair;
    EXPECT_EQ(GetValueData(c.pair), c.data) << c.pair;
  }
}

TEST_F(ActionStrings, Reboot) {
  // An empty target after "REBOOT:" reads as ""; the type field gives 3.
  const std::string action = Build("REBOOT:", {"Type:3"});
  CheckReaders(action, kActionReboot,
               {{"target", GetActionTarget, ""}, {"type", [](auto s) { return Str(GetRebootType(s)); }, "3"}});
  EXPECT_EQ(GetActionTarget(Build("REBOOT:srv1", {"Type:1"})), "srv1");
}

TEST_F(ActionStrings, TerminateProcess) {
  // The last field ends with a character that the password reader treats as the mark, so the
  // password reads as "p".
  const std::string action = Build("TERMINATEPROC:notepad.exe", {"Host:srv1", "Username:dom\\u", "Password:p¤"});
  // A password holding the mark shifts nothing before it and is cut there.
  CheckReaders(action, kActionTerminateProcess,
               {{"process", GetTerminateActionProcess, "notepad.exe"},
                {"host", GetTerminateActionHost, "srv1"},
                {"user", GetTerminateActionUser, "dom\\u"},
                {"password", GetTerminateActionPassword, "p"}});
}

TEST_F(ActionStrings, EventLog) {
  // The message holds ": " and non-ASCII letters and is read whole up to the first mark;
  // EncryptText("") gives an empty Password field, which reads as "".
  const std::string action = Build("EVENTLOG:Störung: Dienst ä", {"Log:2", "Type:1", "ID:17", "Category:0", "Host:",
                                                                  "Username:", "Password:" + EncryptText("")});
  CheckReaders(action, kActionEventLog,
               {{"message", GetEventLogActionMessage, "Störung: Dienst ä"},
                {"log", [](auto s) { return Str(GetEventLogActionLog(s)); }, "2"},
                {"type", [](auto s) { return Str(GetEventLogActionType(s)); }, "1"},
                {"id", GetEventLogActionId, "17"},
                {"category", GetEventLogActionCategory, "0"},
                {"host", GetEventLogActionHost, ""},
                {"user", GetEventLogActionUser, ""},
                {"password", GetEventLogActionPassword, ""}});

  const std::string full = Build("EVENTLOG:m", {"Log:0", "Type:4", "ID:0", "Category:0", "Host:pc7",
                                                "Username:ops", "Password:" + EncryptText("pä ss")});
  EXPECT_EQ(GetEventLogActionType(full), 4);
  EXPECT_EQ(GetEventLogActionHost(full), "pc7");
  EXPECT_EQ(GetEventLogActionUser(full), "ops");
  EXPECT_EQ(GetEventLogActionPassword(full), "pä ss");
  // A Password field that is not hexadecimal deciphers to "", matching DecryptText's result for
  // non-hexadecimal input.
  EXPECT_EQ(GetEventLogActionPassword(Build("EVENTLOG:m", {"Log:0", "Type:4", "ID:0", "Category:0", "Host:",
                                                           "Username:", "Password:not hex"})),
            "");
}

TEST_F(ActionStrings, KindTest) {
  const struct {
    const char* action;
    int kind;
  } cases[] = {{"service:x", kActionService}, {"SERVICE", kActionService},  {"Process:x", kActionProcess},
               {"script:", kActionScript},    {"url:u", kActionUrl},         {"AUDIO:a", kActionAudio},
               {"reboot:", kActionReboot},    {"TerminateProc:p", kActionTerminateProcess},
               {"EVENTLOG:m", kActionEventLog}, {"SERVICES:x", kActionUnknown}, {"", kActionUnknown},
               {"MAIL:x", kActionUnknown},    {":SERVICE", kActionUnknown}};
  for (const auto& c : cases) EXPECT_EQ(GetActionKind(c.action), c.kind) << c.action;
}

TEST_F(ActionStrings, Captions) {
  // A small catalogue in which, for example, 515 is "restart" and 318 is "SERVICE", so the
  // captions below can be predicted exactly.
  test::WriteFileBytes(inst.File("texts.txt"),
                       "140=start\n141=stop\n515=restart\n313=REBOOT\n314=AUDIO\n315=URL\n316=SCRIPT\n317=PROCESS\n"
                       "318=SERVICE\n383=KILL\n494=EVENT\n");
  ASSERT_TRUE(LoadLanguageLibrary(inst.File("texts.txt")));
  const struct {
    std::string action;
    const char* caption;
  } cases[] = {
      {Build("SERVICE:Spooler", {"Computer:", "Username:", "Password:", "Ctrl:2"}), "SERVICE: Spooler (restart)"},
      {Build("service:Spooler", {"Computer:", "Username:", "Password:", "Ctrl:1"}), "SERVICE: Spooler (start)"},
      {Build("SERVICE:Spooler", {"Computer:", "Username:", "Password:", "Ctrl:0"}), "SERVICE: Spooler (stop)"},
      {Build("SERVICE:Spooler", {"Computer:", "Username:", "Password:", "Ctrl:7"}), "SERVICE: Spooler ()"},
      {"SERVICE:Spooler", "SERVICE:  ()"},
      {"SERVICE", ""},
      {"BOGUS:x", ""},
      {Build("PROCESS:C:\\Tools\\run.exe", {"Running:0", "Parameters:", "WaitFor:0"}), "PROCESS: run.exe"},
      {Build("PROCESS:/usr/local/bin/run.sh", {"Running:0", "Parameters:", "WaitFor:0"}), "PROCESS: run.sh"},
      {"SCRIPT:C:\\x\\check.vbs", "SCRIPT: check.vbs"},
      {"AUDIO:/snd/alarm.wav", "AUDIO: alarm.wav"},
      {Build("URL:http://h/p", {"Agent:a", "Method:GET"}), "URL: http://h/p"},
      {Build("REBOOT:srv", {"Type:3"}), "REBOOT"},
      {Build("TERMINATEPROC:vi", {"Host:", "Username:", "Password:"}), "KILL: vi"},
      {Build("EVENTLOG:Disk: full", {"Log:0"}), "EVENT: Disk: full"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetActionCaption(c.action), c.caption) << c.action;
  // Unloads the catalogue so that later tests do not see this one's texts.
  UnloadLanguageLibrary();
}

TEST_F(ActionStrings, ReadersThatRaise) {
  // Each numeric or flag reader here throws when its digit is missing, when the string is empty,
  // or when no mark precedes the field.
  const std::vector<std::pair<const char*, std::function<void()>>> raising = {
      {"reboot type without digit", [] { GetRebootType(Build("REBOOT:", {"Type:"})); }},
      {"reboot type of empty", [] { GetRebootType(""); }},
      {"service control without digit", [] { GetServiceActionControl("SERVICE:x"); }},
      {"running of a short string", [] { GetProcessActionCheckRunning(Build("PROCESS:a", {"Running"})); }},
      {"running without marks", [] { GetProcessActionCheckRunning("PROCESS:a"); }},
      {"wait for of empty", [] { GetProcessActionWaitFor(""); }},
  };
  for (const auto& [name, call] : raising) EXPECT_THROW(call(), ActionStringError) << name;

  // Readers that give 0 or "" for a truncated string.
  EXPECT_EQ(GetEventLogActionLog("EVENTLOG:m"), 0);
  EXPECT_EQ(GetEventLogActionType(Build("EVENTLOG:m", {"Log:1"})), 0);
  // A non-numeric Log value gives 0, whereas a reboot type without a digit throws.
  EXPECT_EQ(GetEventLogActionLog(Build("EVENTLOG:m", {"Log:x"})), 0);
  EXPECT_EQ(GetEventLogActionPassword("EVENTLOG:m"), "");
  EXPECT_EQ(GetServiceActionUser(Build("SERVICE:x", {"Computer:c"})), "");
  // Without a mark to end it, a service name reads as "".
  EXPECT_EQ(GetServiceActionName("SERVICE:no mark"), "");
  EXPECT_EQ(GetActionArgument("SCRIPT"), "");
}

// Every truncation of every kind's string, cut at every byte (so also inside
// a UTF-8 character), gives a result or an ActionStringError: no crash, no
// read outside the text.
TEST_F(ActionStrings, TruncatedStringsAreSafe) {
  // One string per kind with every field filled; the event log message ends in a two-byte UTF-8
  // letter, so some cuts fall inside that character.
  const std::string strings[] = {
      Build("SERVICE:s", {"Computer:c", "Username:u", "Password:p", "Ctrl:1"}),
      Build("PROCESS:p", {"Running:1", "Parameters:x", "WaitFor:1"}),
      Build("URL:u", {"Agent:a", "Method:GET", "Value1:a=b"}) + M,
      Build("REBOOT:", {"Type:1"}),
      Build("TERMINATEPROC:p", {"Host:h", "Username:u", "Password:p"}),
      Build("EVENTLOG:mä", {"Log:2", "Type:1", "ID:1", "Category:0", "Host:h", "Username:u",
                            "Password:" + EncryptText("x")}),
  };
  // Every reader in the header, including GetActionKind and GetActionCaption, is run on each cut.
  const std::vector<std::function<void(std::string_view)>> readers = {
      [](auto s) { GetActionKind(s); }, [](auto s) { GetActionCaption(s); }, [](auto s) { GetActionTarget(s); },
      [](auto s) { GetActionArgument(s); }, [](auto s) { GetRebootType(s); },
      [](auto s) { GetProcessActionFile(s); }, [](auto s) { GetProcessActionCheckRunning(s); },
      [](auto s) { GetProcessActionParameters(s); }, [](auto s) { GetProcessActionWaitFor(s); },
      [](auto s) { GetServiceActionName(s); }, [](auto s) { GetServiceActionComputer(s); },
      [](auto s) { GetServiceActionUser(s); }, [](auto s) { GetServiceActionPassword(s); },
      [](auto s) { GetServiceActionControl(s); }, [](auto s) { GetTerminateActionProcess(s); },
      [](auto s) { GetTerminateActionHost(s); }, [](auto s) { GetTerminateActionUser(s); },
      [](auto s) { GetTerminateActionPassword(s); }, [](auto s) { GetEventLogActionMessage(s); },
      [](auto s) { GetEventLogActionLog(s); }, [](auto s) { GetEventLogActionType(s); },
      [](auto s) { GetEventLogActionId(s); }, [](auto s) { GetEventLogActionCategory(s); },
      [](auto s) { GetEventLogActionHost(s); }, [](auto s) { GetEventLogActionUser(s); },
      [](auto s) { GetEventLogActionPassword(s); }, [](auto s) { GetUrlActionUrl(s); },
      [](auto s) { GetUrlActionAgent(s); }, [](auto s) { GetUrlActionMethod(s); },
      [](auto s) { GetUrlActionValues(s); },
  };
  for (const auto& full : strings) {
    // n runs up to full.size() inclusive, so both the empty string and the uncut string are read.
    for (std::size_t n = 0; n <= full.size(); ++n) {
      const std::string cut = full.substr(0, n);
      for (const auto& read : readers) {
        // Only ActionStringError is caught: any other exception escapes and fails the test, and a
        // crash ends the run.
        try {
          read(cut);
        } catch (const ActionStringError&) {
        }
      }
    }
  }
}

}  // namespace
}  // namespace korvane
