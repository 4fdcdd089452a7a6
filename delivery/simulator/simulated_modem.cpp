/*
 * Plays a GSM modem on the master side of a pseudo-terminal. Start opens the pair and starts Run,
 * which polls the master and an eventfd; Consume records what is read and cuts it into command
 * lines or a PDU for React, which picks a reaction, and Queue turns that into timed pieces that
 * Run writes when due. Rules, settings and records are shared with callers under mutex_; line_,
 * pdu_ and out_ belong to the thread alone.
 */
#include "korvane/delivery/simulated_modem.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace korvane::sim {

namespace {

// The simulator answers on a real pseudo-terminal in real time: the machine's
// steady clock, not CurrentClock().
using Clock = std::chrono::steady_clock;

constexpr char kCtrlZ = 26;
constexpr char kEsc = 27;
// A line or PDU longer than this is dropped (a real modem's buffer is small).
constexpr std::size_t kMaxInput = 65536;
// Garbage for a flooding modem: binary bytes, nothing that ends a reply.
constexpr char kGarbage[] = "\x00\xff\x01garbage\x80\x9c\x7f noise:\xfe";

std::string Upper(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// A trailing "*" compares only the pattern's text before it with the command's start: "AT+CMGS=*"
// matches "at+cmgs=23", and "AT*" matches "AT" too.
bool Matches(const std::string& pattern, const std::string& command) {
  const std::string p = Upper(pattern);
  const std::string c = Upper(command);
  if (!p.empty() && p.back() == '*') return c.compare(0, p.size() - 1, p, 0, p.size() - 1) == 0;
  return p == c;
}

std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

}  // namespace

SimulatedModem::SimulatedModem() { ResetRules(); }

SimulatedModem::~SimulatedModem() { Stop(); }

// Order matters because the latest matching rule wins: "AT*" comes first as the catch-all, the
// others override it, and rules added by On override them all.
void SimulatedModem::ResetRules() {
  std::lock_guard<std::mutex> lock(mutex_);
  rules_.clear();
  rules_.push_back({"AT*", ModemReaction::Ok()});
  rules_.push_back({"AT", ModemReaction::Ok()});
  rules_.push_back({"ATE0", ModemReaction::Ok()});
  rules_.push_back({"ATE1", ModemReaction::Ok()});
  rules_.push_back({"AT+CMGF=0", ModemReaction::Ok()});
  rules_.push_back({"AT+CMGS=*", ModemReaction::Prompt()});
  pduReaction_.reset();
}

void SimulatedModem::SetEcho(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  echo_ = on;
}

void SimulatedModem::SetSplit(std::size_t pieceSize, std::chrono::milliseconds gap) {
  std::lock_guard<std::mutex> lock(mutex_);
  pieceSize_ = pieceSize;
  gap_ = gap;
}

void SimulatedModem::On(std::string pattern, ModemReaction reaction) {
  std::lock_guard<std::mutex> lock(mutex_);
  rules_.push_back({std::move(pattern), std::move(reaction)});
}

void SimulatedModem::OnPdu(ModemReaction reaction) {
  std::lock_guard<std::mutex> lock(mutex_);
  pduReaction_ = std::move(reaction);
}

void SimulatedModem::SetCommandObserver(std::function<void(const std::string&)> observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  observer_ = std::move(observer);
}

std::string SimulatedModem::Error() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return error_;
}

std::string SimulatedModem::Received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

std::vector<std::string> SimulatedModem::Commands() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return commands_;
}

bool SimulatedModem::WaitForReceived(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return received_.size() >= count; });
}

// Stop first closes any earlier pair and thread, so Start can run again. The fail helper builds
// its text before closing anything, so errno still belongs to the failed call.
bool SimulatedModem::Start() {
  Stop();
  auto fail = [this](const char* what) {
    const std::string text = std::string(what) + ": " + std::strerror(errno);
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
    master_ = slave_ = -1;
    std::lock_guard<std::mutex> lock(mutex_);
    error_ = text;
    return false;
  };
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0) return fail("posix_openpt");
  if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return fail("unlockpt");
  char name[256];
  if (::ptsname_r(master_, name, sizeof name) != 0) return fail("ptsname");
  slavePath_ = name;
  // The modem keeps the line itself open, so that the master side never
  // sees a hang-up while programs open and close the port.
  slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_ < 0) return fail("open");
  // Raw mode keeps the line discipline from echoing or translating bytes, so CR and Ctrl-Z reach
  // the master unchanged.
  termios tio{};
  if (::tcgetattr(slave_, &tio) == 0) {
    ::cfmakeraw(&tio);
    ::tcsetattr(slave_, TCSANOW, &tio);
  }
  // A non-blocking master lets Run read and write without stalling; a short write is finished on a
  // later turn.
  const int flags = ::fcntl(master_, F_GETFL);
  ::fcntl(master_, F_SETFL, flags | O_NONBLOCK);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) return fail("eventfd");
  thread_ = std::thread([this] { Run(); });
  return true;
}

// The thread is joined before the descriptors close, so Run never polls a closed one; afterwards
// all are -1 and a second call does nothing more.
void SimulatedModem::Stop() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto w = ::write(wake_, &one, sizeof one);
    thread_.join();
  }
  CloseLine();
  if (wake_ >= 0) ::close(wake_);
  wake_ = -1;
}

void SimulatedModem::CloseLine() {
  if (master_ >= 0) ::close(master_);
  if (slave_ >= 0) ::close(slave_);
  master_ = slave_ = -1;
}

void SimulatedModem::Queue(const std::string& bytes, std::chrono::milliseconds delay, bool hangUp,
                           bool flood) {
  std::size_t pieceSize = 0;
  std::chrono::milliseconds gap{0};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pieceSize = pieceSize_;
    gap = gap_;
  }
  // Each reply follows everything queued before it: with 10 ms left on the last entry, a reply
  // with 5 ms delay is due 15 ms from now.
  auto due = std::max(Clock::now(), lastDue_) + delay;
  // With pieceSize 3 and gap 10 ms, the 6 bytes of an OK reply become two pieces, at due and
  // due+10 ms; size 0 sends one piece.
  if (pieceSize == 0) pieceSize = std::max<std::size_t>(bytes.size(), 1);
  for (std::size_t at = 0; at < bytes.size(); at += pieceSize) {
    if (at > 0) due += gap;
    out_.push_back({bytes.substr(at, pieceSize), due, false, false});
  }
  // An entry without bytes marks the hang-up or flood to act on once the pieces before it are
  // written.
  if (hangUp || flood) out_.push_back({std::string(), due, hangUp, flood});
  lastDue_ = due;
}

void SimulatedModem::React(const std::string& command, bool isPdu) {
  ModemReaction reaction;
  std::function<void(const std::string&)> observer;
  {
    // Reaction and observer are copied under the lock and used after it, so the observer may call
    // Commands or other locking methods without deadlock.
    std::lock_guard<std::mutex> lock(mutex_);
    commands_.push_back(command);
    observer = observer_;
    if (isPdu) {
      if (pduReaction_) {
        reaction = *pduReaction_;
      } else {
        reaction = ModemReaction::Bytes("\r\n+CMGS: " + std::to_string(++messageReference_) + "\r\n\r\nOK\r\n");
      }
    } else {
      const std::string upper = Upper(command);
      // The echo switch holds from the next chunk read, since Consume took echo_ at the start of
      // the current one.
      if (upper == "ATE0") echo_ = false;
      if (upper == "ATE1") echo_ = true;
      reaction = ModemReaction::Error();
      for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
        if (Matches(it->pattern, command)) {
          reaction = it->reaction;
          break;
        }
      }
      // PDU mode starts only when the chosen reply holds the prompt, so AT+CMGS answered with
      // ERROR stays in command mode; later bytes of the same chunk already count as PDU.
      if (upper.rfind("AT+CMGS=", 0) == 0 && reaction.reply.find("> ") != std::string::npos) {
        pduMode_ = true;
        pdu_.clear();
      }
    }
  }
  if (observer) observer(command);
  Queue(reaction.reply, reaction.delay, reaction.hangUp, reaction.flood);
}

void SimulatedModem::Consume(const char* data, std::size_t size) {
  bool echo = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.append(data, size);
    echo = echo_;
    cv_.notify_all();
  }
  if (echo) Queue(std::string(data, size), std::chrono::milliseconds(0), false, false);
  for (std::size_t i = 0; i < size; ++i) {
    const char c = data[i];
    if (pduMode_) {
      if (c == kCtrlZ) {
        pduMode_ = false;
        React(pdu_ + kCtrlZ, true);
        pdu_.clear();
      } else if (c == kEsc) {
        pduMode_ = false;
        pdu_.clear();
        Queue("\r\nOK\r\n", std::chrono::milliseconds(0), false, false);
      } else if (pdu_.size() < kMaxInput) {
        pdu_ += c;
      }
    } else if (c == kEsc) {
      // Outside a prompt a modem ignores Esc.
    } else if (c == '\r') {
      const std::string command = Trim(line_);
      line_.clear();
      if (!command.empty()) React(command, false);
    } else if (c != '\n' && line_.size() < kMaxInput) {
      line_ += c;
    }
  }
}

void SimulatedModem::Run() {
  char buffer[4096];
  auto nextFlood = Clock::now();
  for (;;) {
    const auto now = Clock::now();
    const bool lineOpen = master_ >= 0;
    bool wantWrite = false;
    int timeout = -1;
    if (lineOpen && !out_.empty()) {
      if (out_.front().due <= now) {
        wantWrite = true;
      } else {
        // The cast truncates, so 1 ms is added: with 2.4 ms left, poll waits 3 ms instead of
        // waking early and spinning.
        timeout = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(out_.front().due - now).count() + 1);
      }
    } else if (lineOpen && flooding_) {
      if (nextFlood <= now)
        wantWrite = true;
      else
        timeout = 1;
    }
    // POLLOUT is asked only when something is due, else a writable master would end every poll at
    // once.
    pollfd fds[2] = {{wake_, POLLIN, 0}, {master_, static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), 0}};
    const int r = ::poll(fds, lineOpen ? 2 : 1, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) return;
    if (!lineOpen) continue;
    if (fds[1].revents & POLLIN) {
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n > 0) Consume(buffer, static_cast<std::size_t>(n));
    }
    // One entry is written per turn; a partial write leaves the rest at the front for the next
    // turn.
    if ((fds[1].revents & POLLOUT) && !out_.empty()) {
      Output& o = out_.front();
      if (!o.bytes.empty()) {
        const ssize_t n = ::write(master_, o.bytes.data(), o.bytes.size());
        if (n > 0) o.bytes.erase(0, static_cast<std::size_t>(n));
      }
      if (o.bytes.empty()) {
        const bool hangUp = o.hangUp;
        if (o.flood) flooding_ = true;
        out_.erase(out_.begin());
        // A hang-up drops what was queued after it and stops any flood; the line stays closed
        // until the next Start.
        if (hangUp) {
          out_.clear();
          flooding_ = false;
          CloseLine();
        }
      }
    } else if ((fds[1].revents & POLLOUT) && flooding_) {
      [[maybe_unused]] const auto n = ::write(master_, kGarbage, sizeof kGarbage - 1);
      nextFlood = Clock::now() + std::chrono::milliseconds(1);
    }
    if ((fds[1].revents & (POLLHUP | POLLERR)) != 0 && (fds[1].revents & POLLIN) == 0) {
      // Nobody on the line: wait a little instead of spinning.
      ::poll(fds, 1, 5);
    }
  }
}

}  // namespace korvane::sim
