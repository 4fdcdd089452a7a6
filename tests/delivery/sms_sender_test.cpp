/*
 * Runs the SMS sender (TfrmMain) in-process against the simulated modem's terminal, with a manual
 * clock fixed at 18:53:31 so that every log line ends in the same time. Each test writes a request
 * into SMS/Out and calls Run with the request's bare name. It then checks the exit code, where the
 * request ended up (deleted after a send, moved to OutError, renamed with .failed, or left
 * untouched), the lines of sms.log and the bytes the modem received. The last test covers the text
 * helpers for numbers, serial ports, log text and request names.
 */
#include "korvane/delivery/sms_sender.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "korvane/common/paths.h"
#include "korvane/delivery/sms_pdu.h"
#include "korvane/delivery/simulated_modem.h"
#include "manual_clock.h"
#include "test_support.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using sim::ModemReaction;
namespace fs = std::filesystem;

// A fixed request name; the gateway tests show that a dot-led form of it ending in ".tmp" is
// ignored while it is being written.
const std::string kName = "18_53_3140517.sms";
// The PDU for "hello" to 0123456789, the same as in the PDU tests.
const std::string kPdu = "0011000A8110325476980000AA05E8329BFD06";

std::string Request(const std::string& number, const std::string& text) {
  // Uses CR LF line ends, like the requests the gateway tests write.
  return "[SMS]\r\nRecipientNumber=" + number + "\r\nMessageText=" + text + "\r\n";
}

class SmsSender : public ::testing::Test {
 protected:
  void SetUp() override {
    // The modem must be running before SetPort, since the port written is its terminal's path.
    ASSERT_TRUE(modem.Start()) << modem.Error();
    inst.SetValue(kTextoraKey, "AppPath", inst.AppPath());
    fs::create_directories(outDir);
    SetPort(modem.SlavePath());
  }
  void SetPort(const std::string& port) {
    test::WriteFileBytes(inst.File("SMS/SMS.ini"), "[SMS]\r\nPort=" + port + "\r\nBaudRate=9600\r\n");
  }
  void AddRequest(const std::string& bytes, const std::string& name = kName) {
    test::WriteFileBytes(outDir + name, bytes);
  }
  // Answers come at once; a silent modem fails after a tenth of a second.
  int RunSender(const std::vector<std::string>& args = {kName}) {
    // A new sender for each call, so one test can run several requests without state carried over
    // from an earlier run.
    TfrmMain sender;
    sender.PellSms().SetReplyTiming(20ms, 100ms);
    return sender.Run(args);
  }
  // The lines of sms.log without their time, which must be the clock's.
  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    const std::string bytes = test::ReadFileBytes(logFile);
    std::size_t start = 0;
    while (start < bytes.size()) {
      const auto end = bytes.find("\r\n", start);
      // With no CR LF left, npos makes substr take the rest, so a last line without an ending is
      // still checked.
      std::string line = bytes.substr(start, end - start);
      const std::string suffix = " at 18:53:31";
      EXPECT_TRUE(line.size() >= suffix.size() && line.ends_with(suffix)) << line;
      // std::min keeps a line shorter than the suffix from underflowing the length; the
      // expectation above already flags such a line.
      lines.push_back(line.substr(0, line.size() - std::min(line.size(), suffix.size())));
      if (end == std::string::npos) break;
      // Skips the two bytes of CR LF; a file that ends in CR LF leaves start at the end and adds
      // no empty line.
      start = end + 2;
    }
    return lines;
  }
  bool Logged(const std::string& text) const {
    for (const auto& line : LogLines())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> Pdus() const {
    std::vector<std::string> pdus;
    for (const auto& c : modem.Commands())
      if (!c.empty() && c.back() == '\x1A') pdus.push_back(c.substr(0, c.size() - 1));
    return pdus;
  }

  test::ManualClock clock{test::ManualClock::LocalTime(2026, 12, 13, 18, 53, 31)};
  ScopedClock clockScope{clock};
  test::Installation inst;
  const std::string outDir = inst.File("SMS/Out/");
  const std::string errorDir = inst.File("SMS/OutError/");
  const std::string logFile = inst.File("SMS/sms.log");
  sim::SimulatedModem modem;
};

TEST_F(SmsSender, SendsTheRequestDeletesItAndLogsEveryStep) {
  AddRequest(Request("0123456789", "hello"));
  EXPECT_EQ(RunSender(), 0);
  EXPECT_FALSE(test::FileExists(outDir + kName));
  EXPECT_FALSE(test::FileExists(errorDir + kName));
  // Two "AT" probes come before the model line, and each command sent is logged with "> " in
  // front.
  EXPECT_EQ(LogLines(), (std::vector<std::string>{"Init", "> AT", "> AT", "No modem model specified.", "Ready",
                                                  "OnConnect event triggered", "SMSSend", "> AT+CMGF=0",
                                                  "> AT+CMGS=18", "> " + kPdu + "<1A>", "Ready",
                                                  "SendSMSSuccess event triggered", "Disable"}));
  // Commands end in CR, but the PDU ends only in Ctrl-Z.
  EXPECT_EQ(modem.Received(), "AT\rAT\rAT+CMGF=0\rAT+CMGS=18\r" + kPdu + "\x1A");
}

TEST_F(SmsSender, LogIsAppendedToWhatItHeld) {
  test::WriteFileBytes(logFile, "older line\r\n");
  AddRequest(Request("0123456789", "hello"));
  EXPECT_EQ(RunSender(), 0);
  const std::string bytes = test::ReadFileBytes(logFile);
  // rfind from position 0 tests for a prefix: the old line stays first, and the new run starts
  // right after it.
  EXPECT_EQ(bytes.rfind("older line\r\nInit at 18:53:31\r\n", 0), 0u);
}

TEST_F(SmsSender, SilentModemMovesTheRequestToOutErrorReplacingAnOlderOne) {
  // "AT*" matches every command, so the modem never answers.
  modem.On("AT*", ModemReaction::Silent());
  fs::create_directories(errorDir);
  test::WriteFileBytes(errorDir + kName, "older failure");
  const std::string request = Request("0123456789", "hello");
  AddRequest(request);
  // Each of the two probes times out and is logged, and the run ends with exit code 1.
  EXPECT_EQ(RunSender(), 1);
  EXPECT_FALSE(test::FileExists(outDir + kName));
  // The moved request replaces the older failure of the same name, byte for byte.
  EXPECT_EQ(test::ReadFileBytes(errorDir + kName), request);
  EXPECT_EQ(LogLines(), (std::vector<std::string>{"Init", "> AT", "Time out. No reply from GSM modem.", "> AT",
                                                  "Time out. No reply from GSM modem.", "No modem model specified.",
                                                  "Disable", "Initialization failure."}));
}

TEST_F(SmsSender, RefusedSubmissionSendsOneMoreAtAndMovesTheRequest) {
  // Only the submit command is refused; the commands before it still get their normal replies.
  modem.On("AT+CMGS=*", ModemReaction::Error());
  AddRequest(Request("0123456789", "hello"));
  EXPECT_EQ(RunSender(), 1);
  EXPECT_TRUE(test::FileExists(errorDir + kName));
  EXPECT_FALSE(test::FileExists(outDir + kName));
  // The fallback "AT" follows an Esc that takes the modem out of its text prompt.
  EXPECT_EQ(modem.Received(), "AT\rAT\rAT+CMGF=0\rAT+CMGS=18\r\x1b" "AT\r");
  const auto lines = LogLines();
  const std::vector<std::string> tail = {"> AT+CMGS=18", "ERROR", "> AT", "Ready", "SendSMSFail event triggered",
                                         "Disable"};
  ASSERT_GE(lines.size(), tail.size());
  EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<std::ptrdiff_t>(tail.size()), lines.end()), tail);
}

TEST_F(SmsSender, WithoutArgumentNothingIsTouched) {
  AddRequest(Request("0123456789", "hello"));
  // Without a name, the sender exits with 1 before it opens the log, the OutError folder or the
  // port.
  EXPECT_EQ(RunSender({}), 1);
  EXPECT_TRUE(test::FileExists(outDir + kName));
  EXPECT_FALSE(test::FileExists(logFile));
  EXPECT_FALSE(test::FileExists(errorDir));
  EXPECT_EQ(modem.Received(), "");
}

TEST_F(SmsSender, NamesOutsideTheRequestFolderAreRefused) {
  test::WriteFileBytes(inst.File("SMS/x.sms"), Request("0123456789", "hello"));
  test::WriteFileBytes(inst.File("x.sms"), Request("0123456789", "hello"));
  // Parent steps, subfolders, either kind of slash, "." and the empty name are each refused and
  // logged with the name as given. The two files outside Out must survive.
  for (const std::string name : {"../x.sms", "../../x.sms", "sub/x.sms", "..\\x.sms", "..", ".", ""}) {
    EXPECT_EQ(RunSender({name}), 1) << name;
    EXPECT_TRUE(Logged("Request name refused: " + name)) << name;
  }
  EXPECT_TRUE(test::FileExists(inst.File("SMS/x.sms")));
  EXPECT_TRUE(test::FileExists(inst.File("x.sms")));
  EXPECT_FALSE(test::FileExists(errorDir));
  EXPECT_EQ(modem.Received(), "");
}

TEST_F(SmsSender, DotsInsideARequestNameAreNoPath) {
  AddRequest(Request("0123456789", "hello"), "10..x.sms");
  // Matches IsPlainRequestName: ".." inside a longer name is allowed.
  EXPECT_EQ(RunSender({"10..x.sms"}), 0);
  EXPECT_FALSE(test::FileExists(outDir + "10..x.sms"));
  EXPECT_FALSE(Logged("refused"));
  EXPECT_EQ(Pdus(), std::vector<std::string>{kPdu});
}

TEST_F(SmsSender, UnreadableRequestGoesToOutErrorWithoutTheModem) {
  // Permission bits of 0 do not stop root, so the read failure cannot be produced then.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  AddRequest(Request("0123456789", "hello"));
  ASSERT_EQ(::chmod((outDir + kName).c_str(), 0), 0);
  EXPECT_EQ(RunSender(), 1);
  // The request is moved even though it could not be read, and the modem is never touched.
  EXPECT_TRUE(Logged("Request cannot be read: " + outDir + kName));
  EXPECT_TRUE(test::FileExists(errorDir + kName));
  EXPECT_EQ(modem.Received(), "");
}

TEST_F(SmsSender, MissingRequestSendsNothing) {
  EXPECT_EQ(RunSender({"gone.sms"}), 1);
  // A missing request has nothing to move, so only the log records it.
  EXPECT_TRUE(Logged("Request not found: "));
  EXPECT_EQ(modem.Received(), "");
}

TEST_F(SmsSender, WithoutGatewayFolderNothingIsTouched) {
  // Without AppPath the sender has no SMS folder, so it writes no log and leaves the request where
  // it was.
  inst.Registry().DeleteValue(RegRoot::LocalMachine, kTextoraKey, "AppPath");
  AddRequest(Request("0123456789", "hello"));
  EXPECT_EQ(RunSender(), 1);
  EXPECT_TRUE(test::FileExists(outDir + kName));
  EXPECT_FALSE(test::FileExists(logFile));
}

TEST_F(SmsSender, RequestThatCannotReachOutErrorLeavesTheQueueUnderAnotherName) {
  modem.On("AT*", ModemReaction::Silent());
  // A file in the folder's place makes the move fail. The request is then renamed within Out with
  // ".failed", a name the gateway tests show is not offered again.
  test::WriteFileBytes(inst.File("SMS/OutError"), "a file where the folder belongs");
  const std::string request = Request("0123456789", "hello");
  AddRequest(request);
  EXPECT_EQ(RunSender(), 1);
  EXPECT_FALSE(test::FileExists(outDir + kName));
  EXPECT_EQ(test::ReadFileBytes(outDir + kName + ".failed"), request);
  EXPECT_TRUE(Logged("kept as " + kName + ".failed"));
}

TEST_F(SmsSender, PortThatCannotBeOpenedMovesTheRequest) {
  // Held by another program.
  const int held = ::open(modem.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // Takes an exclusive, nonblocking flock on an open of the same terminal; the sender must treat
  // the held port as not accessible.
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  AddRequest(Request("0123456789", "hello"));
  EXPECT_EQ(RunSender(), 1);
  EXPECT_TRUE(Logged(modem.SlavePath() + " port not accessible!"));
  EXPECT_TRUE(Logged("Initialization failure."));
  EXPECT_TRUE(test::FileExists(errorDir + kName));
  ::close(held);

  // Not there at all.
  SetPort(inst.File("no-such-tty"));
  AddRequest(Request("0123456789", "hello"), "second.sms");
  EXPECT_EQ(RunSender({"second.sms"}), 1);
  EXPECT_TRUE(Logged(inst.File("no-such-tty") + " port not accessible!"));
  EXPECT_TRUE(test::FileExists(errorDir + "second.sms"));
}

TEST_F(SmsSender, BadRequestsEndSentOrInOutError) {
  // 14 bytes including NULs, so the length is given explicitly.
  const std::string binary("\x00\x01\xff[SMS\x1a\r\n\x00=\x80", 14);
  const std::string text400 = [] {
    std::string t;
    while (t.size() < 400) t += "€ä{}_@$ ";
    return t;
  }();
  const std::string requests[] = {
      "",
      binary,
      "[SMS]\r\nRecipientNumber=0123\r\nMessageTe",
      "[SMS]\r\nRecipientNumber=0123\r\nMessageText=" + std::string(1 << 20, 'x') + "\r\n",
      Request("+49 171 abc", "hi"),
      Request("0123", text400),
  };
  int n = 0;
  // The requests are empty, binary, cut off inside a key, 1 MiB of text, a number with blanks and
  // letters, and a long text with escapes; whatever the outcome, none may stay in Out.
  for (const auto& request : requests) {
    const std::string name = "bad" + std::to_string(n++) + ".sms";
    AddRequest(request, name);
    const int exitCode = RunSender({name});
    EXPECT_FALSE(test::FileExists(outDir + name)) << name;
    // A nonzero exit must leave the request in OutError, and a zero exit must leave it nowhere.
    EXPECT_EQ(test::FileExists(errorDir + name), exitCode != 0) << name;
  }
  // The leading plus became 00; blanks and letters reach the PDU unchanged.
  const auto pdus = Pdus();
  EXPECT_NE(std::find(pdus.begin(), pdus.end(), BuildSubmitPdu("", "0049 171 abc", "hi", ntUnknown)), pdus.end());
}

TEST(SmsSenderText, NumbersPortsAndLogText) {
  EXPECT_EQ(NormalizePhoneNumber("+491711234"), "00491711234");
  // Only the first plus becomes 00, wherever it stands; a later one stays.
  EXPECT_EQ(NormalizePhoneNumber("0171+2+3"), "0171002+3");
  EXPECT_EQ(NormalizePhoneNumber(""), "");

  // COMn maps to /dev/ttyS with n minus one, in either case; COM0 has no such device and is
  // treated as a plain name.
  EXPECT_EQ(SerialDeviceName("COM1"), "/dev/ttyS0");
  EXPECT_EQ(SerialDeviceName("com12"), "/dev/ttyS11");
  EXPECT_EQ(SerialDeviceName("COM0"), "/dev/COM0");
  // A bare name gets /dev/ in front; a full path and the empty string pass unchanged.
  EXPECT_EQ(SerialDeviceName("ttyUSB0"), "/dev/ttyUSB0");
  EXPECT_EQ(SerialDeviceName("/dev/pts/7"), "/dev/pts/7");
  EXPECT_EQ(SerialDeviceName(""), "");

  // CR and LF at either end are dropped. Inside the text, they and other control or invalid bytes
  // are shown as <XX> hex, while valid UTF-8 stays as it is.
  EXPECT_EQ(PrintableLogText("\r\n+CMS ERROR: 500\r\n"), "+CMS ERROR: 500");
  EXPECT_EQ(PrintableLogText("AT\r\r\nOK"), "AT<0D><0D><0A>OK");
  EXPECT_EQ(PrintableLogText(std::string("a\x00\x1a\xff", 4)), "a<00><1A><FF>");
  EXPECT_EQ(PrintableLogText("Grüße"), "Grüße");

  // Dots are allowed anywhere except as the whole name "." or ".."; a slash or backslash anywhere,
  // or an empty name, is refused.
  for (const char* name : {"18_53_3140517.sms", "x..sms", "10..x.sms", "...", "..x"})
    EXPECT_TRUE(IsPlainRequestName(name)) << name;
  for (const char* name : {"", ".", "..", "a/b", "a\\b", "../x.sms"}) EXPECT_FALSE(IsPlainRequestName(name)) << name;
}

}  // namespace
}  // namespace korvane
