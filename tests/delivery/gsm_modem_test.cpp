/*
 * Tests the GSM modem component TPellSms against a simulated modem whose slave path serves as the
 * serial port. The fixture records every event the component raises (log lines with their kind,
 * connects, previous states, send results), so tests compare the log texts and the exact bytes the
 * modem received. A connect sends AT twice, then any init lines, and ends in the Ready state; a
 * send writes AT+CMGF=0, AT+CMGS with the length, then the PDU closed by Ctrl-Z. The remaining
 * tests cover error replies, time-outs, a lost port, flooding or garbage replies, and refused
 * numbers or messages.
 */
#include "korvane/delivery/gsm_modem.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "korvane/delivery/simulated_modem.h"
#include "test_support.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using sim::ModemReaction;

// The PDU expected for the fixture's number, number type and text "hello"; the 18 in AT+CMGS=18 is
// its 19 octets (38 hex digits) less the leading one.
const std::string kPdu = "0011000A8110325476980000AA05E8329BFD06";
// A successful connect logs the Init state, two ATs, a warning that no model is set, and then
// Ready.
const std::string kConnectLog[] = {"Init", "> AT", "> AT", "No modem model specified.", "Ready"};

class GsmModem : public ::testing::Test {
 protected:
  // Starts the simulated modem and points Port at its slave path before any event handler is
  // attached.
  void SetUp() override {
    ASSERT_TRUE(modem.Start()) << modem.Error();
    sms.Port = modem.SlavePath();
    // Answers come at once; the time-out only matters when none comes.
    sms.SetReplyTiming(50ms, 5000ms);
    sms.OnLog = [this](TLogType kind, const std::string& text) { log.emplace_back(kind, text); };
    sms.OnConnect = [this] { ++connects; };
    // The handler receives the state being left, so a connect records Disable and then Init.
    sms.OnOperateStateChange = [this](std::uint8_t previous) { previousStates.push_back(previous); };
    sms.OnSendSmsSuccess = [this](TSmsSend&) { ++sent; };
    sms.OnSendSmsFail = [this](TSmsSend&) { ++failed; };
    // Every send uses this number and text unless a test changes them.
    sms.SmsSend().PhoneDestn = "0123456789";
    sms.SmsSend().PhoneNumType = ntUnknown;
    sms.SmsSend().SetSmsMsg("hello");
  }

  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const auto& entry : log) texts.push_back(entry.second);
    return texts;
  }
  std::vector<std::string> TextsFrom(std::size_t first) const {
    const auto all = Texts();
    // Clamps first to the log's size, so a short log yields an empty list rather than an iterator
    // past the end.
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(first, all.size())), all.end()};
  }
  bool Logged(const std::string& text) const {
    for (const auto& entry : log)
      if (entry.second == text) return true;
    return false;
  }
  // Clears the log after connecting so the test sees only what the send produces; an ASSERT
  // failure here ends only this helper, not the calling test.
  void ConnectOk() {
    sms.Connect();
    ASSERT_TRUE(sms.Connected()) << ::testing::PrintToString(Texts());
    log.clear();
  }

  // Declared before the component, whose destructor still raises events.
  std::vector<std::pair<TLogType, std::string>> log;
  std::vector<std::uint8_t> previousStates;
  int connects = 0;
  int sent = 0;
  int failed = 0;
  // Declared before sms, so the component is destroyed while the modem still exists.
  sim::SimulatedModem modem;
  TPellSms sms;
};

// Echo on or off; replies whole or in pieces of two bytes.
class GsmModemDialogue : public GsmModem, public ::testing::WithParamInterface<std::tuple<bool, bool>> {};

TEST_P(GsmModemDialogue, SuccessfulSend) {
  const auto [echo, split] = GetParam();
  modem.SetEcho(echo);
  // Replies arrive in two-byte pieces 1 ms apart, so the component has to join partial replies.
  if (split) modem.SetSplit(2, 1ms);

  sms.Connect();
  EXPECT_TRUE(sms.Connected());
  EXPECT_EQ(connects, 1);
  EXPECT_EQ(Texts(), std::vector<std::string>(std::begin(kConnectLog), std::end(kConnectLog)));
  EXPECT_EQ(log[0].first, ltState);
  EXPECT_EQ(log[1].first, ltAT);
  EXPECT_EQ(log[3].first, ltWarn);
  EXPECT_EQ(previousStates, (std::vector<std::uint8_t>{kStateDisable, kStateInit}));

  sms.SendSms();
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(failed, 0);
  // TextsFrom(5) skips the five connect entries of kConnectLog.
  EXPECT_EQ(TextsFrom(5), (std::vector<std::string>{"SMSSend", "> AT+CMGF=0", "> AT+CMGS=18", "> " + kPdu + "\x1a", "Ready"}));
  // Neither echo nor split changes the bytes the modem receives.
  EXPECT_EQ(modem.Received(), "AT\rAT\rAT+CMGF=0\rAT+CMGS=18\r" + kPdu + "\x1a");
  EXPECT_EQ(sms.OperateState(), kStateReady);

  log.clear();
  sms.Disconnect();
  EXPECT_FALSE(sms.Connected());
  EXPECT_EQ(Texts(), std::vector<std::string>{"Disable"});
  EXPECT_FALSE(sms.CommPort().IsOpen());
}

INSTANTIATE_TEST_SUITE_P(EchoAndSplit, GsmModemDialogue,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()));

TEST_F(GsmModem, ErrorReplyToTheSubmitCommandSendsOneMoreAt) {
  // After a +CMS ERROR or a plain ERROR to the submit command, the component writes Esc in place
  // of the PDU and then one more AT.
  for (const auto& reaction : {ModemReaction::CmsError(38), ModemReaction::Error()}) {
    modem.ResetRules();
    modem.On("AT+CMGS=*", reaction);
    ConnectOk();
    // Counts the bytes of the connect so that only the send's bytes are compared.
    const std::size_t before = modem.Received().size();
    sent = failed = 0;
    sms.SendSms();
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(sent, 0);
    // The literal is split after "\x1b" because a following 'A' would otherwise be read as a
    // further hex digit.
    EXPECT_EQ(modem.Received().substr(before), "AT+CMGF=0\rAT+CMGS=18\r\x1b" "AT\r") << "no PDU, Esc and one extra AT";
    EXPECT_TRUE(Logged(reaction.reply)) << "the raw reply is logged";
    EXPECT_EQ(Texts().back(), "Ready");
    EXPECT_EQ(sms.OperateState(), kStateReady);
  }
}

TEST_F(GsmModem, ErrorReplyToThePduGivesTheErrorText) {
  // Known codes get their text, an unknown code gives "Unknown", extra spaces are tolerated, a
  // non-numeric or overflowing code becomes -1, and CME errors or plain ERROR give a fixed text.
  const std::pair<ModemReaction, std::string> cases[] = {
      {ModemReaction::CmsError(38), "<+CMS ERROR: 38> Service specific error (GSM 04.11 Annex E-2 values)."},
      {ModemReaction::CmsError(500), "<+CMS ERROR: 500> Unknown."},
      {ModemReaction::Bytes("\r\n+CMS ERROR:  304\r\n"), "<+CMS ERROR: 304> Invalid PDU mode parameter."},
      {ModemReaction::Bytes("\r\n+CMS ERROR: none\r\n"), "<+CMS ERROR: -1> Unknown."},
      {ModemReaction::Bytes("\r\n+CMS ERROR: 99999999999\r\n"), "<+CMS ERROR: -1> Unknown."},
      {ModemReaction::Bytes("\r\n+CME ERROR: 10\r\n"), "Issued command unrecognized."},
      {ModemReaction::Error(), "Issued command unrecognized."},
  };
  ConnectOk();
  for (const auto& [reaction, text] : cases) {
    modem.OnPdu(reaction);
    failed = 0;
    sms.SendSms();
    EXPECT_EQ(failed, 1) << text;
    EXPECT_EQ(sms.LastError(), text);
    // Unlike a failed submit command, an error after the PDU is followed by neither Esc nor AT.
    EXPECT_EQ(modem.Commands().back(), kPdu + "\x1a") << "no extra AT after the PDU";
  }
}

TEST_F(GsmModem, OutcomeOfPduModeIsNotLookedAt) {
  // An ERROR to the PDU-mode command is ignored, and the send still succeeds.
  modem.On("AT+CMGF=0", ModemReaction::Error());
  ConnectOk();
  sms.SendSms();
  EXPECT_EQ(sent, 1);
}

TEST_F(GsmModem, SilentModemTimesOut) {
  modem.On("*", ModemReaction::Silent());
  sms.SetReplyTiming(10ms, 30ms);
  sms.Connect();
  EXPECT_FALSE(sms.Connected());
  EXPECT_EQ(connects, 0);
  EXPECT_EQ(sms.OperateState(), kStateDisable);
  // Each AT times out on its own, the missing-model warning still comes, and the connect ends
  // Disabled with no OnConnect.
  EXPECT_EQ(Texts(), (std::vector<std::string>{"Init", "> AT", "Time out. No reply from GSM modem.", "> AT",
                                               "Time out. No reply from GSM modem.", "No modem model specified.",
                                               "Disable", "Initialization failure."}));
  EXPECT_EQ(log[2].first, ltError);
  // Waits for six bytes ("AT\rAT\r"), since no reply shows when the modem has read the second AT.
  modem.WaitForReceived(6, 5s);  // no reply tells when the modem has read the last one
  EXPECT_EQ(modem.Received(), "AT\rAT\r");
}

TEST_F(GsmModem, ReplyInTheLastStepCounts) {
  // One step of 3 s: a reply 30 ms into it arrives in the last step (the wait
  // ends as soon as the reply is whole, so the long step costs nothing).
  sms.SetReplyTiming(3000ms, 0ms);
  // The OK comes 30 ms after the AT.
  modem.On("AT", ModemReaction::Ok().After(30ms));
  sms.Connect();
  EXPECT_TRUE(sms.Connected()) << ::testing::PrintToString(Texts());
}

TEST_F(GsmModem, PortThatDoesNotExist) {
  test::TempDir dir;
  // A name inside a new empty temporary folder, so the port does not exist.
  sms.Port = dir.File("ttyNone");
  sms.Connect();
  EXPECT_FALSE(sms.Connected());
  EXPECT_EQ(Texts(), (std::vector<std::string>{"Init", sms.Port + " port not accessible!", "Disable",
                                               "Initialization failure."}));
  // A send after a failed connect fails as well.
  sms.SendSms();
  EXPECT_EQ(failed, 1);
}

TEST_F(GsmModem, SendWhileNotReadyWritesNothing) {
  sms.SendSms();  // never connected
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(sms.LastError(), "GSM modem busy.");
  EXPECT_EQ(Texts(), std::vector<std::string>{"Send command ignored. GSM modem busy."});
  EXPECT_EQ(log[0].first, ltWarn);

  // A failed connect leaves the port open and the component disabled.
  modem.On("*", ModemReaction::Silent());
  sms.SetReplyTiming(10ms, 20ms);
  sms.Connect();
  // Only the component's state, not a closed port, makes the next send refuse.
  ASSERT_TRUE(sms.CommPort().IsOpen());
  sms.SendSms();
  EXPECT_EQ(failed, 2);
  // The next connect's bytes follow the first connect's directly: the
  // refused send wrote nothing in between.
  modem.ResetRules();
  sms.SetReplyTiming(50ms, 5000ms);
  sms.Connect();
  EXPECT_TRUE(sms.Connected());
  // Two ATs from the failed connect and two from the new one, with nothing in between.
  EXPECT_EQ(modem.Received(), "AT\rAT\rAT\rAT\r");
}

TEST_F(GsmModem, InitLinesStopAtTheFirstFailure) {
  // Init lines are kept upper-cased and sent after the two ATs; the ERROR on AT+CPIN? stops the
  // connect before AT+NEVER.
  sms.SetInit({"ate0", "at+cpin?", "at+never"});
  EXPECT_EQ(sms.Init(), (std::vector<std::string>{"ATE0", "AT+CPIN?", "AT+NEVER"}));
  modem.On("AT+CPIN?", ModemReaction::Error());
  sms.Connect();
  EXPECT_FALSE(sms.Connected());
  EXPECT_EQ(modem.Received(), "AT\rAT\rATE0\rAT+CPIN?\r");
  EXPECT_EQ(Texts().back(), "Initialization failure.");
  sms.SetInit({});
  EXPECT_TRUE(sms.Init().empty());
}

TEST_F(GsmModem, DisconnectWhenNotConnectedDoesNothing) {
  sms.Disconnect();
  // Disconnect without a connect raises no event and leaves the state Disabled.
  EXPECT_TRUE(log.empty());
  EXPECT_TRUE(previousStates.empty());
  EXPECT_EQ(sms.OperateState(), kStateDisable);
}

TEST_F(GsmModem, MessageKeepsItsFirst160Characters) {
  TSmsSend message;
  message.SetSmsMsg(std::string(200, 'a'));
  EXPECT_EQ(message.SmsMsg(), std::string(160, 'a'));
  std::string umlauts;
  for (int i = 0; i < 200; ++i) umlauts += "\xC3\xA4";
  message.SetSmsMsg(umlauts);
  // The limit counts characters, not bytes: 160 two-byte umlauts make 320 bytes.
  EXPECT_EQ(message.SmsMsg(), umlauts.substr(0, 320));
}

// ---- Bad input from the modem and from the request ----

TEST_F(GsmModem, GarbageFromTheModemFailsWithATimeOut) {
  const char garbage[] = "\0\xff\x1b\x1a garbage\r\x80";
  // sizeof garbage - 1 drops the terminator but keeps the leading NUL, which a C-string would cut
  // off.
  modem.On("AT", ModemReaction::Bytes(std::string(garbage, sizeof garbage - 1)));
  sms.SetReplyTiming(10ms, 30ms);
  sms.Connect();
  EXPECT_FALSE(sms.Connected());
  EXPECT_TRUE(Logged("Time out. No reply from GSM modem."));
}

TEST_F(GsmModem, EndlessDataKeepsTheBufferBounded) {
  sms.MaxBufferSize = 64;
  ConnectOk();
  modem.On("*", ModemReaction::Silent());
  // Every command stays unanswered except AT+CMGF=0, which gets data without end.
  modem.On("AT+CMGF=0", ModemReaction::Flood());
  sms.SetReplyTiming(20ms, 100ms);
  sms.SendSms();
  EXPECT_EQ(failed, 1);
  EXPECT_TRUE(Logged("Time out. No reply from GSM modem."));
  // The receive buffer stays within MaxBufferSize despite the flood.
  EXPECT_LE(sms.CommDataPacket().BufferSize(), 64u);
}

TEST_F(GsmModem, PortVanishingMidSendFailsAtOnce) {
  ConnectOk();
  // The modem hangs up on the submit command.
  modem.On("AT+CMGS=*", ModemReaction::HangUp());
  // A wait far longer than the test may take: only the lost port ends it.
  sms.SetReplyTiming(1000ms, 600000ms);
  sms.SendSms();
  EXPECT_EQ(failed, 1);
  EXPECT_TRUE(Logged(sms.Port + " port lost!")) << ::testing::PrintToString(Texts());
  // The extra AT after the failed submit cannot be written to the lost port.
  EXPECT_TRUE(Logged(sms.Port + " port write failure!")) << "the extra AT cannot be written";
  // Even after losing the port, the component returns to Ready.
  EXPECT_EQ(sms.OperateState(), kStateReady);
}

TEST_F(GsmModem, ControlCharactersInTheNumberAreRefused) {
  ConnectOk();
  const std::size_t before = modem.Received().size();
  // A Ctrl-Z followed by an AT command inside the number; the literal is split so that 'A' is not
  // read as part of the hex escape.
  sms.SmsSend().PhoneDestn = "0123\x1a" "AT+CMGD=1\r";
  sms.SendSms();
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(sms.LastError(), "Invalid phone number.");
  sms.SmsSend().PhoneDestn = "0123456789";
  sms.SendSms();
  EXPECT_EQ(sent, 1);
  // The refused send wrote nothing, so only the valid send's bytes follow.
  EXPECT_EQ(modem.Received().substr(before), "AT+CMGF=0\rAT+CMGS=18\r" + kPdu + "\x1a");
}

TEST_F(GsmModem, LatePromptDoesNotWedgeTheModem) {
  ConnectOk();
  // The prompt comes only after the component has given up waiting for it.
  modem.On("AT+CMGS=*", ModemReaction::Prompt().After(300ms));
  sms.SetReplyTiming(10ms, 50ms);
  const std::size_t before = modem.Received().size();
  sms.SendSms();
  EXPECT_EQ(failed, 1);
  // 25 bytes are AT+CMGF=0\r (10), AT+CMGS=18\r (11), Esc (1) and AT\r (3).
  ASSERT_TRUE(modem.WaitForReceived(before + 25, 5s));
  EXPECT_EQ(modem.Received().substr(before, 25), "AT+CMGF=0\rAT+CMGS=18\r\x1b" "AT\r")
      << "Esc takes the modem out of its prompt before the extra AT";

  // The modem answers commands again: a new connect and a send succeed.
  modem.ResetRules();
  sms.SetReplyTiming(50ms, 5000ms);
  sms.Disconnect();
  sms.Connect();
  ASSERT_TRUE(sms.Connected()) << ::testing::PrintToString(Texts());
  sms.SendSms();
  EXPECT_EQ(sent, 1) << ::testing::PrintToString(Texts());
}

TEST_F(GsmModem, DestinationOfMoreThanTwentyDigitsIsRefused) {
  ConnectOk();
  const std::size_t before = modem.Received().size();
  // 21 digits after the "+".
  sms.SmsSend().PhoneDestn = "+123456789012345678901";
  sms.SendSms();
  EXPECT_EQ(failed, 1);
  EXPECT_TRUE(Logged("Phone number too long (more than 20 digits).")) << ::testing::PrintToString(Texts());
  EXPECT_EQ(modem.Received().size(), before) << "nothing is sent";
  EXPECT_EQ(sms.OperateState(), kStateReady);
  // Twenty digits are still a number (a leading "+" is no digit).
  sms.SmsSend().PhoneDestn = "+12345678901234567890";
  sms.SendSms();
  EXPECT_EQ(sent, 1);
}

}  // namespace
}  // namespace korvane
