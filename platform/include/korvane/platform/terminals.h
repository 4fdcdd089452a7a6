#pragma once
// The terminals of the users logged in on this computer (utmp), and writing
// a message to one of them: what stands in for the messenger service.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/platform/scoped_override.h"

namespace korvane {

struct TerminalSession {
  std::string user;    // the login name
  std::string device;  // the terminal's path, such as "/dev/pts/3"
};

class Terminals {
 public:
  virtual ~Terminals() = default;
  // The sessions of logged-in users that have a terminal.
  virtual std::vector<TerminalSession> Sessions() = 0;
  // Writes `text` as it stands to the terminal `device`. False when the
  // device is not a terminal under /dev or cannot be written at once.
  virtual bool Write(const std::string& device, std::string_view text) = 0;
};

// The machine's terminals: sessions from utmp; writes that never block
// (a terminal that does not take the text at once is skipped).
class SystemTerminals : public Terminals {
 public:
  std::vector<TerminalSession> Sessions() override;
  bool Write(const std::string& device, std::string_view text) override;
};

// For tests: fixed sessions, writes recorded instead of done.
class RecordingTerminals : public Terminals {
 public:
  struct Written {
    std::string device;
    std::string text;
  };
  explicit RecordingTerminals(std::vector<TerminalSession> sessions) : sessions_(std::move(sessions)) {}
  std::vector<TerminalSession> Sessions() override { return sessions_; }
  bool Write(const std::string& device, std::string_view text) override {
    written_.push_back({device, std::string(text)});
    return true;
  }
  const std::vector<Written>& WrittenTexts() const { return written_; }

 private:
  std::vector<TerminalSession> sessions_;
  std::vector<Written> written_;
};

// The terminals the programs use (thread-safe): SystemTerminals unless a
// test set others.
std::shared_ptr<Terminals> CurrentTerminals();
// Sets the terminals for the whole process (a process slot,
// process_slot.h); nullptr returns to the system's. Tests set it, so that no
// message reaches a real user's terminal. Returns the previous ones.
std::shared_ptr<Terminals> SetTerminals(std::shared_ptr<Terminals> terminals);

using ScopedTerminals = ScopedOverride<SetTerminals>;

// Writes `text` to `device` when it is a character device under /dev that
// can take it without blocking. SystemTerminals::Write uses it; tests call
// it on a pseudo-terminal.
bool WriteToTerminalDevice(const std::string& device, std::string_view text);

}  // namespace korvane
