#pragma once
// A clock for tests: time stands still until the test, or a sleeper, moves it.
// SleepFor and SleepUntilStopped return at once after moving the time on by
// the duration, so a loop that waits a minute between passes runs many passes
// in a second.

#include <chrono>
#include <mutex>

#include "korvane/platform/clock.h"

namespace korvane::test {

class ManualClock final : public Clock {
 public:
  // Starts at `start` (local time of the machine's zone).
  explicit ManualClock(std::chrono::system_clock::time_point start = std::chrono::system_clock::time_point{});
  // Starts at the given local date and time.
  static std::chrono::system_clock::time_point LocalTime(int year, int month, int day, int hour = 0, int minute = 0,
                                                         int second = 0);

  std::chrono::system_clock::time_point Now() const override;
  std::chrono::steady_clock::time_point SteadyNow() const override;
  void SleepFor(std::chrono::milliseconds duration) override;
  bool SleepUntilStopped(std::chrono::milliseconds duration, std::mutex& mutex, std::condition_variable& wake,
                         const std::function<bool()>& stop) override;

  void Advance(std::chrono::milliseconds duration);
  void Set(std::chrono::system_clock::time_point moment);

 private:
  mutable std::mutex mutex_;
  std::chrono::system_clock::time_point now_;
  std::chrono::steady_clock::time_point steady_;
};

}  // namespace korvane::test
