#pragma once
// A simulated GSM modem on a pseudo-terminal, for tests and for trying the
// SMS sender by hand. It opens a pseudo-terminal pair, plays the modem on the
// master side on a thread of its own, and records every byte it receives.
// Programs talk to it through SlavePath() like through a serial port.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace korvane::sim {

// What the modem does when a command (or a PDU) is complete.
struct ModemReaction {
  std::string reply;                   // bytes written back; empty: silence
  std::chrono::milliseconds delay{0};  // pause before the reply
  bool hangUp = false;                 // close the line after the reply
  bool flood = false;                  // after the reply, send garbage without end

  static ModemReaction Bytes(std::string bytes) {
    ModemReaction r;
    r.reply = std::move(bytes);
    return r;
  }
  static ModemReaction Ok() { return Bytes("\r\nOK\r\n"); }
  static ModemReaction Error() { return Bytes("\r\nERROR\r\n"); }
  static ModemReaction CmsError(int code) { return Bytes("\r\n+CMS ERROR: " + std::to_string(code) + "\r\n"); }
  static ModemReaction Prompt() { return Bytes("\r\n> "); }
  static ModemReaction Silent() { return {}; }
  static ModemReaction HangUp() {
    ModemReaction r;
    r.hangUp = true;
    return r;
  }
  static ModemReaction Flood() {
    ModemReaction r;
    r.flood = true;
    return r;
  }
  ModemReaction After(std::chrono::milliseconds pause) const {
    ModemReaction r = *this;
    r.delay = pause;
    return r;
  }
};

class SimulatedModem {
 public:
  // A well-behaved modem: "AT", "ATE0", "ATE1", "AT+CMGF=0" and any other
  // "AT..." command give OK, "AT+CMGS=<n>" gives the "> " prompt and takes a
  // PDU up to Ctrl-Z (Esc cancels it), a PDU gives "+CMGS: <n>" and OK, a
  // line that is no AT command gives ERROR. Echo is off.
  SimulatedModem();
  ~SimulatedModem();
  SimulatedModem(const SimulatedModem&) = delete;
  SimulatedModem& operator=(const SimulatedModem&) = delete;

  // Opens the pseudo-terminal and starts playing. False with Error() set.
  bool Start();
  void Stop();
  const std::string& SlavePath() const { return slavePath_; }
  std::string Error() const;

  void SetEcho(bool on);
  // Every write is cut into pieces of `pieceSize` bytes, `gap` apart.
  void SetSplit(std::size_t pieceSize, std::chrono::milliseconds gap);
  // Reaction to a command line (without its CR). The pattern matches the
  // whole line, or its start when it ends with "*", without regard to case.
  // The latest matching rule wins.
  void On(std::string pattern, ModemReaction reaction);
  // Reaction to a complete PDU (the default: "+CMGS: <n>" and OK).
  void OnPdu(ModemReaction reaction);
  // Back to the well-behaved modem (echo and split unchanged).
  void ResetRules();

  // Every byte received, in order.
  std::string Received() const;
  // The command lines and PDUs recognised so far (a PDU with its Ctrl-Z).
  std::vector<std::string> Commands() const;
  // Waits until at least `count` bytes have been received.
  bool WaitForReceived(std::size_t count, std::chrono::milliseconds timeout) const;
  // Called on the modem's thread for every command line or PDU.
  void SetCommandObserver(std::function<void(const std::string&)> observer);

 private:
  struct Rule {
    std::string pattern;
    ModemReaction reaction;
  };
  struct Output {
    std::string bytes;
    std::chrono::steady_clock::time_point due;
    bool hangUp = false;
    bool flood = false;
  };

  void Run();
  void Consume(const char* data, std::size_t size);
  void React(const std::string& command, bool isPdu);
  void Queue(const std::string& bytes, std::chrono::milliseconds delay, bool hangUp, bool flood);
  void CloseLine();

  std::string slavePath_;
  int master_ = -1;
  int slave_ = -1;
  int wake_ = -1;
  std::thread thread_;

  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::string error_;
  bool echo_ = false;
  std::size_t pieceSize_ = 0;
  std::chrono::milliseconds gap_{0};
  std::vector<Rule> rules_;
  std::optional<ModemReaction> pduReaction_;
  std::string received_;
  std::vector<std::string> commands_;
  std::function<void(const std::string&)> observer_;

  // Owned by the modem's thread.
  std::string line_;
  std::string pdu_;
  bool pduMode_ = false;
  int messageReference_ = 0;
  std::vector<Output> out_;
  std::chrono::steady_clock::time_point lastDue_{};
  bool flooding_ = false;
};

}  // namespace korvane::sim
