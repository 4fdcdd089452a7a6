#include "korvane/engine/engine_console.h"

namespace korvane {

EngineConsole::~EngineConsole() { Free(added_.exchange(nullptr)); }

void EngineConsole::AddCheckLine(std::string_view line) noexcept {
  if (!stream_) return;
  CheckLine* added = nullptr;
  try {
    added = new CheckLine{nullptr, std::string(line)};
  } catch (...) {
    return;  // no memory for a line meant for the eye: it is dropped
  }
  added->next = added_.load(std::memory_order_relaxed);
  while (!added_.compare_exchange_weak(added->next, added, std::memory_order_release, std::memory_order_relaxed)) {
  }
}

void EngineConsole::Write(std::string_view text) {
  if (!stream_) return;
  std::lock_guard lock(mutex_);
  WriteCheckLinesLocked();
  stream_->write(text.data(), static_cast<std::streamsize>(text.size()));
}

void EngineConsole::WriteLine(std::string_view line) {
  if (!stream_) return;
  std::lock_guard lock(mutex_);
  WriteCheckLinesLocked();
  stream_->write(line.data(), static_cast<std::streamsize>(line.size()));
  stream_->put('\n');
}

void EngineConsole::Flush() {
  if (!stream_) return;
  std::lock_guard lock(mutex_);
  WriteCheckLinesLocked();
  stream_->flush();
}

void EngineConsole::WriteCheckLinesLocked() {
  CheckLine* newestFirst = added_.exchange(nullptr, std::memory_order_acquire);
  // The list holds the newest line first; turned round, they go out in the
  // order the checks added them.
  CheckLine* oldestFirst = nullptr;
  while (newestFirst) {
    CheckLine* next = newestFirst->next;
    newestFirst->next = oldestFirst;
    oldestFirst = newestFirst;
    newestFirst = next;
  }
  // Freed also when the stream raises.
  struct Taken {
    CheckLine* lines;
    ~Taken() { Free(lines); }
  } taken{oldestFirst};
  for (const CheckLine* line = taken.lines; line; line = line->next) {
    stream_->write(line->text.data(), static_cast<std::streamsize>(line->text.size()));
    stream_->put('\n');
  }
}

void EngineConsole::Free(CheckLine* lines) noexcept {
  while (lines) {
    CheckLine* next = lines->next;
    delete lines;
    lines = next;
  }
}

}  // namespace korvane
