#include "korvane/platform/clock.h"

#include <algorithm>
#include <thread>

#include "korvane/platform/process_slot.h"

namespace korvane {

namespace {

class MachineClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point SteadyNow() const override { return std::chrono::steady_clock::now(); }
  void SleepFor(std::chrono::milliseconds duration) override {
    if (duration.count() > 0) std::this_thread::sleep_for(duration);
  }
  bool SleepUntilStopped(std::chrono::milliseconds duration, std::mutex& mutex, std::condition_variable& wake,
                         const std::function<bool()>& stop) override {
    std::unique_lock lock(mutex);
    return wake.wait_for(lock, std::max(duration, std::chrono::milliseconds(0)), stop);
  }
};

// Made before any code runs (no guard on the read path), so a time read
// costs one atomic load more than the clock's own.
constinit ProcessSlot<Clock> gClockSlot;

}  // namespace

std::tm ToLocalTime(std::chrono::system_clock::time_point moment) {
  const std::time_t t = std::chrono::system_clock::to_time_t(moment);
  // The C library converts under one process-wide lock; checks ask for the
  // same second many times over (their schedule, their database row), so
  // each thread keeps its last answer. localtime_r itself reads the time
  // zone only when tzset() is called, so this answers as it would.
  thread_local std::time_t lastSecond = -1;
  thread_local std::tm last{};
  if (t != lastSecond) {
    std::tm tm{};
    localtime_r(&t, &tm);
    last = tm;
    lastSecond = t;
  }
  return last;
}

std::tm Clock::LocalNow() const { return ToLocalTime(Now()); }

Clock& SystemClock() {
  static MachineClock clock;
  return clock;
}

Clock& CurrentClock() {
  Clock* set = gClockSlot.Peek();
  return set ? *set : SystemClock();
}

Clock* SetCurrentClock(Clock* clock) { return gClockSlot.Exchange(ProcessSlot<Clock>::Borrow(clock)).get(); }

}  // namespace korvane
