#include "korvane/delivery/gsm_modem.h"

#include <algorithm>
#include <limits>

#include "korvane/platform/codepage.h"

namespace korvane {

namespace {

// Replies are waited for on a real device: the machine's steady clock, never
// CurrentClock() (an injected test clock must never make a wait end early or hang).
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxMessageChars = 160;
constexpr std::int32_t kDefaultMaxBufferSize = 8192;
constexpr char kCtrlZ = 26;
constexpr char kEsc = 27;
// The longest destination a network takes.
constexpr std::size_t kMaxDestinationDigits = 20;

// Digits of a number as the PDU counts them: a leading "+" is none.
std::size_t DestinationDigits(std::string_view number) {
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  return number.size();
}

// A control character in a number would end the PDU early or start a
// command of its own at the modem.
bool HasControlCharacter(std::string_view text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return true;
  }
  return false;
}

}  // namespace

// ---- TSmsSend ----

void TSmsSend::SetSmsMsg(std::string_view text) {
  std::size_t chars = 0;
  std::size_t end = 0;
  for (; end < text.size(); ++end) {
    const bool startsChar = (static_cast<unsigned char>(text[end]) & 0xC0) != 0x80;
    if (startsChar && ++chars > kMaxMessageChars) break;
  }
  smsMsg_.assign(text.substr(0, end));
}

// ---- TComDataPacket ----

void TComDataPacket::HandleData(std::string_view data) {
  buffer_.append(data);
  const std::int32_t length = endTest_ ? endTest_(buffer_) : 0;
  if (length > 0) {
    const auto n = std::min(buffer_.size(), static_cast<std::size_t>(length));
    const std::string packet = buffer_.substr(0, n);
    buffer_.erase(0, n);
    if (onPacket_) onPacket_(packet);
    return;
  }
  const auto limit = static_cast<std::size_t>(maxBufferSize_ > 0 ? maxBufferSize_ : kDefaultMaxBufferSize);
  if (buffer_.size() > limit) buffer_.erase(0, buffer_.size() - limit);
}

// ---- TPellSms ----

TPellSms::TPellSms() = default;

TPellSms::~TPellSms() {
  Disconnect();
  commPort_.Close();
}

void TPellSms::SetInit(const std::vector<std::string>& lines) {
  init_.clear();
  for (const auto& line : lines) init_.push_back(AnsiUpperCase(line));
}

void TPellSms::SetReplyTiming(std::chrono::milliseconds step, std::chrono::milliseconds timeout) {
  replyStep_ = step.count() > 0 ? step : std::chrono::milliseconds(1);
  replyTimeout_ = timeout.count() > 0 ? timeout : std::chrono::milliseconds(0);
}

void TPellSms::DoLog(TLogType kind, const std::string& text) {
  if (EnableLog && OnLog) OnLog(kind, text);
}

void TPellSms::DoConnect() {
  if (OnConnect) OnConnect();
}

void TPellSms::DoOperateStateChange(std::uint8_t previousState) {
  if (OnOperateStateChange) OnOperateStateChange(previousState);
}

void TPellSms::DoSendSmsSuccess() {
  if (OnSendSmsSuccess) OnSendSmsSuccess(smsSend_);
}

void TPellSms::DoSendSmsFail() {
  if (OnSendSmsFail) OnSendSmsFail(smsSend_);
}

void TPellSms::SetOperateState(std::uint8_t state) {
  previousState_ = operateState_;
  operateState_ = state;
  DoOperateStateChange(previousState_);
  DoLog(ltState, OperateStateName(state));
}

void TPellSms::SendCommand(const std::string& command) { Transmit(command + "\r", command); }

void TPellSms::SendRaw(const std::string& text) { Transmit(text, text); }

void TPellSms::Transmit(const std::string& bytes, const std::string& logText) {
  done_ = false;
  lastError_.clear();
  const bool written = commPort_.Write(bytes, replyTimeout_);
  DoLog(ltAT, "> " + logText);
  if (!written) {
    success_ = false;
    done_ = true;
    lastError_ = Port + " port write failure!";
    DoLog(ltError, lastError_);
    return;
  }
  WaitReply();
}

void TPellSms::WaitReply() {
  // The wait goes in steps; it fails once the steps together exceed the
  // time-out. A reply is taken as soon as it is complete, also in the last
  // step.
  std::chrono::milliseconds elapsed{0};
  for (;;) {
    if (done_) return;
    const auto stepEnd = Clock::now() + replyStep_;
    while (!done_) {
      std::string data;
      const auto r = commPort_.Receive(data, stepEnd);
      if (r == SerialPort::ReceiveResult::Data) {
        commDataPacket_.HandleData(data);
        if (Clock::now() >= stepEnd) break;
        continue;
      }
      if (r == SerialPort::ReceiveResult::Closed) {
        success_ = false;
        done_ = true;
        lastError_ = Port + " port lost!";
        DoLog(ltError, lastError_);
        return;
      }
      break;
    }
    elapsed += replyStep_;
    if (done_) return;
    if (elapsed > replyTimeout_) {
      success_ = false;
      done_ = true;
      lastError_ = "Time out. No reply from GSM modem.";
      DoLog(ltError, lastError_);
      return;
    }
  }
}

void TPellSms::HandlePacket(const std::string& packet) {
  switch (ClassifyReply(0, packet)) {
    case kReplyPrompt:
    case kReplyOk:
      success_ = true;
      lastError_.clear();
      done_ = true;
      break;
    case kReplyError:
      MakeErrorText(packet);
      success_ = false;
      done_ = true;
      break;
    default:
      break;
  }
}

void TPellSms::MakeErrorText(const std::string& reply) {
  if (reply.find("+CMS") != std::string::npos) {
    // The code follows the reply's first colon; without a number (or with
    // one too large) the code is -1, an unknown code.
    std::int64_t code = -1;
    auto pos = reply.find(':');
    if (pos != std::string::npos) {
      ++pos;
      while (pos < reply.size() && reply[pos] == ' ') ++pos;
      if (pos < reply.size() && reply[pos] >= '0' && reply[pos] <= '9') {
        code = 0;
        while (pos < reply.size() && reply[pos] >= '0' && reply[pos] <= '9') {
          code = code * 10 + (reply[pos] - '0');
          if (code > std::numeric_limits<std::int32_t>::max()) {
            code = -1;
            break;
          }
          ++pos;
        }
      }
    }
    std::string text;
    CmsErrorText("CMS", static_cast<std::int32_t>(code), text);
    lastError_ = "<+CMS ERROR: " + std::to_string(code) + "> " + text;
  } else {
    lastError_ = "Issued command unrecognized.";
  }
  DoLog(ltError, reply);
}

void TPellSms::Connect() {
  commPort_.Close();
  commPort_.SetPortName(Port);
  // The line settings are fixed here, whatever the port held.
  SerialSettings settings;
  settings.baudRate = 19200;
  settings.dataBits = 8;
  settings.parity = SerialParity::None;
  settings.stopBits = 1;
  settings.hardwareFlowControl = false;
  commPort_.SetSettings(settings);
  commDataPacket_.SetMaxBufferSize(MaxBufferSize);
  commDataPacket_.SetEndTest([](const std::string& text) { return ClassifyReply(1, text); });
  commDataPacket_.SetOnPacket([this](const std::string& packet) { HandlePacket(packet); });

  if (operateState_ != kStateDisable && operateState_ != kStateReady) return;

  SetOperateState(kStateInit);
  commPort_.Open();  // a failure shows as a port that is not open
  bool ok = false;
  if (!commPort_.IsOpen()) {
    DoLog(ltError, Port + " port not accessible!");
  } else {
    commPort_.ClearBuffers();
    commDataPacket_.Clear();
    SendCommand("AT");
    SendCommand("AT");
    modelCommands_.clear();
    if (modelName_.empty()) DoLog(ltWarn, "No modem model specified.");
    if (success_) {
      for (const auto& line : init_) {
        SendCommand(line);
        if (!success_) break;
      }
    }
    ok = success_;
  }

  if (ok) {
    connected_ = true;
    SetOperateState(kStateReady);
    DoConnect();
  } else {
    connected_ = false;
    SetOperateState(kStateDisable);
    DoLog(ltError, "Initialization failure.");
  }
}

void TPellSms::SendSms() {
  if (operateState_ != kStateReady) {
    lastError_ = "GSM modem busy.";
    DoLog(ltWarn, "Send command ignored. GSM modem busy.");
    DoSendSmsFail();
    return;
  }
  if (HasControlCharacter(smsSend_.PhoneDestn) || HasControlCharacter(smsSend_.SmsC)) {
    lastError_ = "Invalid phone number.";
    DoLog(ltError, lastError_);
    DoSendSmsFail();
    return;
  }
  if (DestinationDigits(smsSend_.PhoneDestn) > kMaxDestinationDigits) {
    // The address length of the PDU is one octet of semi-octets, and a
    // network takes no more than 20 digits: a longer number would make a
    // PDU that the modem takes apart differently.
    lastError_ = "Phone number too long (more than 20 digits).";
    DoLog(ltError, lastError_);
    DoSendSmsFail();
    return;
  }
  const std::string pdu = BuildSubmitPdu(smsSend_.SmsC, smsSend_.PhoneDestn, smsSend_.SmsMsg(), smsSend_.PhoneNumType);

  SetOperateState(kStateSmsSend);
  SendCommand("AT+CMGF=0");  // PDU mode; the outcome is not looked at
  SendCommand("AT+CMGS=" + std::to_string(TpduOctetCount(pdu)));
  bool sent = false;
  if (success_) {
    SendRaw(pdu + kCtrlZ);
    sent = success_;
  } else {
    // A prompt that came after the time-out leaves the modem waiting for
    // PDU text: Esc makes it leave the prompt, so the "AT" is read as a
    // command and later connects find the modem answering.
    Transmit(std::string(1, kEsc) + "AT\r", "AT");
  }
  SetOperateState(kStateReady);
  if (sent)
    DoSendSmsSuccess();
  else
    DoSendSmsFail();
}

void TPellSms::Disconnect() {
  if (!connected_) return;
  connected_ = false;
  SetOperateState(kStateDisable);
  commPort_.Close();
}

}  // namespace korvane
