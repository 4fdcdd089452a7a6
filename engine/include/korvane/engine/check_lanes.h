#pragma once
// Where an engine runs the slow parts of a check's notices: the pause before
// the corrective actions waits on a timer, not on a thread, and the actions
// and alerts run on a pool of their own, the notice lane. What a notice
// waits for that has a descriptor (a program it waits for, a mail's server)
// waits on the engine's loop and holds no thread of the lane meanwhile; it
// then comes back to the lane (ResumeOnNotices) before its next step, which
// may block.

#include <chrono>
#include <coroutine>
#include <functional>

namespace korvane {

class CheckLanes {
 public:
  virtual ~CheckLanes() = default;
  // Calls `then(false)` on a thread of the notice pool once `delay` has
  // passed; `then(true)` there at once when the engine stops meanwhile or
  // has stopped.
  virtual void Pause(std::chrono::milliseconds delay, std::function<void(bool stopped)> then) = 0;
  // Runs `job` on a thread of the notice pool.
  virtual void ToNotices(std::function<void()> job) = 0;
};

// Goes on on a thread of the notice lane: `co_await ResumeOnNotices(lanes)`
// after a wait on the loop, before a step that may block. Without lanes (no
// engine runs the notice) it goes on where it is.
class ResumeOnNotices {
 public:
  explicit ResumeOnNotices(CheckLanes* lanes) : lanes_(lanes) {}
  bool await_ready() const noexcept { return lanes_ == nullptr; }
  void await_suspend(std::coroutine_handle<> waiting) {
    lanes_->ToNotices([waiting] { waiting.resume(); });
  }
  void await_resume() const noexcept {}

 private:
  CheckLanes* lanes_;
};

}  // namespace korvane
