#pragma once
// The engine's console: the lines of its passes and of its checks, on the
// stream EngineOptions::console names (none: nothing is written and a check
// line costs nothing). The engine holds one (EngineState::console).
//
// A check adds its line without taking a lock (a push onto a list); the
// engine's own text (a pass's lines in one piece, the end of a pass) goes
// out under the console's lock, after the check lines added before it. So
// the lines of a check reach the stream at the latest with the end of its
// pass, and lines of many threads never tear each other.

#include <atomic>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

namespace korvane {

class EngineConsole {
 public:
  EngineConsole() = default;
  // Drops the check lines not written yet.
  ~EngineConsole();
  EngineConsole(const EngineConsole&) = delete;
  EngineConsole& operator=(const EngineConsole&) = delete;

  // The stream (nullptr: none). Set before the first line.
  void SetStream(std::ostream* stream) { stream_ = stream; }
  bool IsOn() const { return stream_ != nullptr; }

  // A check's line (without its line end), written with the engine's next
  // text or flush. Thread-safe, takes no lock. Never raises: a line that
  // cannot be kept is dropped (the console is only for the eye).
  void AddCheckLine(std::string_view line) noexcept;
  // The engine's text as it stands (whole lines with their line ends),
  // after the check lines added so far; not flushed. Thread-safe.
  void Write(std::string_view text);
  // `line` and a line end, as Write. Thread-safe.
  void WriteLine(std::string_view line);
  // Writes the check lines added so far and flushes the stream.
  // Thread-safe.
  void Flush();

 private:
  struct CheckLine {
    CheckLine* next = nullptr;
    std::string text;
  };
  // Writes the check lines added so far, oldest first. Called with `mutex_`
  // held.
  void WriteCheckLinesLocked();
  static void Free(CheckLine* lines) noexcept;

  std::ostream* stream_ = nullptr;
  // The check lines not written yet, newest first.
  std::atomic<CheckLine*> added_{nullptr};
  std::mutex mutex_;  // guards the stream
};

}  // namespace korvane
