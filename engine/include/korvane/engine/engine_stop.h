#pragma once
// The engine's stop as the work of its checks sees it. The engine owns one
// (EngineState::stop) and begins it once, when it is asked to stop; a check
// asks it before it starts something new and waits on it instead of the
// suite's clock alone, so a pause ends as soon as the stop begins.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "korvane/platform/clock.h"

namespace korvane {

class EngineStop {
 public:
  // Begins the stop and wakes every WaitUnlessStopped. Thread-safe; a second
  // call changes nothing.
  void Begin() {
    {
      std::lock_guard lock(mutex_);
      if (began_.load()) return;
      beganAt_.store(std::chrono::steady_clock::now().time_since_epoch().count());
      began_ = true;
    }
    wake_.notify_all();
  }

  bool Began() const { return began_.load(); }
  // When the stop began, in real time (the steady clock, whatever the
  // suite's clock: the servers a notice waits for keep real time); only
  // meaningful once Began().
  std::chrono::steady_clock::time_point BeganAt() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(beganAt_.load()));
  }

  // Waits `duration` on the suite's clock or until the stop begins, whichever
  // comes first; true when the stop has begun.
  bool WaitUnlessStopped(std::chrono::milliseconds duration) {
    return CurrentClock().SleepUntilStopped(duration, mutex_, wake_, [this] { return began_.load(); });
  }

 private:
  std::atomic<bool> began_{false};
  std::atomic<std::chrono::steady_clock::rep> beganAt_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
};

}  // namespace korvane
