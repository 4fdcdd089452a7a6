#pragma once
// The GSM modem component: sets up the serial port, initialises the modem
// with AT commands, submits one message in PDU mode and reports progress
// through log and outcome callbacks. All its work runs on the owner's thread;
// the serial port's reader thread only queues what the modem sends, and the
// reply wait takes it from there.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvane/delivery/sms_pdu.h"
#include "korvane/platform/serial_port.h"

namespace korvane {

enum TLogType : std::uint8_t { ltError, ltAT, ltState, ltWarn };

// Operate states of the component.
inline constexpr std::uint8_t kStateReady = 0;
inline constexpr std::uint8_t kStateSmsSend = 1;
inline constexpr std::uint8_t kStateInit = 4;
inline constexpr std::uint8_t kStateDisable = 5;

// One message to send.
class TSmsSend {
 public:
  // Keeps the first 160 characters.
  void SetSmsMsg(std::string_view text);
  const std::string& SmsMsg() const { return smsMsg_; }

  std::string PhoneDestn;
  TPhoneNumType PhoneNumType = ntInternational;
  std::string SmsC;

 private:
  std::string smsMsg_;
};

// Gathers the characters received since the last packet and hands them over
// as one packet as soon as the end test says they form a complete one.
class TComDataPacket {
 public:
  // Length of the complete packet at the start of the text, or 0.
  using EndTest = std::function<std::int32_t(const std::string&)>;
  using PacketHandler = std::function<void(const std::string&)>;

  void SetMaxBufferSize(std::int32_t size) { maxBufferSize_ = size; }
  void SetEndTest(EndTest test) { endTest_ = std::move(test); }
  void SetOnPacket(PacketHandler handler) { onPacket_ = std::move(handler); }

  // One arrival of received characters. A buffer that grows past the limit
  // without a complete packet keeps only its last MaxBufferSize characters
  // (8192 when the limit is not positive).
  void HandleData(std::string_view data);
  void Clear() { buffer_.clear(); }
  std::size_t BufferSize() const { return buffer_.size(); }

 private:
  std::int32_t maxBufferSize_ = 8192;
  EndTest endTest_;
  PacketHandler onPacket_;
  std::string buffer_;
};

class TPellSms {
 public:
  using TCustLogEvent = std::function<void(TLogType kind, const std::string& text)>;
  using TCustOnConnEvent = std::function<void()>;
  using TCustOnOperateStateChange = std::function<void(std::uint8_t previousState)>;
  using TCustOnSendSmsSuccess = std::function<void(TSmsSend& sms)>;
  using TCustOnSendSmsFail = std::function<void(TSmsSend& sms)>;

  static constexpr std::chrono::milliseconds kDefaultReplyStep{1000};
  static constexpr std::chrono::milliseconds kDefaultReplyTimeout{17000};

  TPellSms();
  virtual ~TPellSms();
  TPellSms(const TPellSms&) = delete;
  TPellSms& operator=(const TPellSms&) = delete;

  // Properties.
  std::string Port = "COM1";
  std::int32_t MaxBufferSize = 8192;
  bool EnableLog = true;
  std::string IniFile = "PellModelsSR.ini";
  TCustLogEvent OnLog;
  TCustOnConnEvent OnConnect;
  TCustOnOperateStateChange OnOperateStateChange;
  TCustOnSendSmsSuccess OnSendSmsSuccess;
  TCustOnSendSmsFail OnSendSmsFail;

  SerialPort& CommPort() { return commPort_; }
  TComDataPacket& CommDataPacket() { return commDataPacket_; }
  TSmsSend& SmsSend() { return smsSend_; }
  // Extra initialisation commands, stored upper-cased.
  void SetInit(const std::vector<std::string>& lines);
  const std::vector<std::string>& Init() const { return init_; }

  // The reply wait: steps of `step`, failing once the steps together exceed
  // `timeout` (by default 18 steps of one second).
  void SetReplyTiming(std::chrono::milliseconds step, std::chrono::milliseconds timeout);

  // Run-time state.
  bool Connected() const { return connected_; }
  std::uint8_t OperateState() const { return operateState_; }
  std::uint8_t PreviousState() const { return previousState_; }
  bool Success() const { return success_; }
  const std::string& LastError() const { return lastError_; }

  // Sets up the port and initialises the modem; Connected() tells the result.
  void Connect();
  // Sends SmsSend(); OnSendSmsSuccess or OnSendSmsFail is raised before it
  // returns.
  void SendSms();
  void Disconnect();

 protected:
  virtual void DoLog(TLogType kind, const std::string& text);
  virtual void DoConnect();
  virtual void DoOperateStateChange(std::uint8_t previousState);
  virtual void DoSendSmsSuccess();
  virtual void DoSendSmsFail();

 private:
  void SetOperateState(std::uint8_t state);
  void SendCommand(const std::string& command);
  void SendRaw(const std::string& text);
  void Transmit(const std::string& bytes, const std::string& logText);
  void WaitReply();
  void HandlePacket(const std::string& packet);
  void MakeErrorText(const std::string& reply);

  SerialPort commPort_;
  TComDataPacket commDataPacket_;
  TSmsSend smsSend_;
  std::vector<std::string> init_;
  std::string modelName_;
  std::vector<std::string> modelCommands_;

  bool connected_ = false;
  std::uint8_t operateState_ = kStateDisable;
  std::uint8_t previousState_ = kStateDisable;
  bool success_ = false;
  bool done_ = true;
  std::string lastError_;
  std::chrono::milliseconds replyStep_ = kDefaultReplyStep;
  std::chrono::milliseconds replyTimeout_ = kDefaultReplyTimeout;
};

}  // namespace korvane
