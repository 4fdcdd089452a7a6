/*
 * A test clock whose wall time and steady time move only when Advance runs, either directly or
 * through the two sleep methods. Set changes the wall time alone, so the steady time never goes
 * back. One mutex guards both values, so readers on other threads always see a matching pair.
 */
#include "manual_clock.h"

#include <ctime>

namespace korvane::test {

ManualClock::ManualClock(std::chrono::system_clock::time_point start) : now_(start), steady_() {}

std::chrono::system_clock::time_point ManualClock::LocalTime(int year, int month, int day, int hour, int minute,
                                                             int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // With -1, mktime decides from the zone's rules whether daylight saving applies on that local
  // date.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

std::chrono::system_clock::time_point ManualClock::Now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

std::chrono::steady_clock::time_point ManualClock::SteadyNow() const {
  std::lock_guard lock(mutex_);
  return steady_;
}

void ManualClock::SleepFor(std::chrono::milliseconds duration) { Advance(duration); }

bool ManualClock::SleepUntilStopped(std::chrono::milliseconds duration, std::mutex& mutex, std::condition_variable&,
                                    const std::function<bool()>& stop) {
  {
    std::unique_lock lock(mutex);
    // The stop condition is checked before the clock advances, so a loop already told to stop
    // leaves the time unchanged. The caller's mutex is released before Advance takes the clock's
    // own mutex.
    if (stop()) return true;
  }
  Advance(duration);
  std::unique_lock lock(mutex);
  return stop();
}

void ManualClock::Advance(std::chrono::milliseconds duration) {
  if (duration.count() <= 0) return;
  std::lock_guard lock(mutex_);
  now_ += duration;
  steady_ += duration;
}

void ManualClock::Set(std::chrono::system_clock::time_point moment) {
  std::lock_guard lock(mutex_);
  now_ = moment;
}

}  // namespace korvane::test
