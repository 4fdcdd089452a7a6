#pragma once
// The one clock of the suite: wall time, local time, steady time and waiting.
//
// Every routine that takes the time or waits asks CurrentClock(), so a test
// (or the engine with a shortened pass period) injects one clock for the
// whole process and runs many passes in a second. The system clock is the
// default.

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <mutex>

#include "korvane/platform/scoped_override.h"

namespace korvane {

class Clock {
 public:
  virtual ~Clock() = default;

  // The wall-clock time now.
  virtual std::chrono::system_clock::time_point Now() const = 0;
  // A monotonic time for deadlines and time-outs.
  virtual std::chrono::steady_clock::time_point SteadyNow() const = 0;
  // Waits `duration` (a negative or zero duration returns at once).
  virtual void SleepFor(std::chrono::milliseconds duration) = 0;
  // Waits `duration` or until `stop` holds, whichever comes first; `stop` is
  // tested with `mutex` held and re-tested whenever `wake` is notified.
  // Returns whether `stop` held. A blocking wait, never a busy loop.
  virtual bool SleepUntilStopped(std::chrono::milliseconds duration, std::mutex& mutex,
                                 std::condition_variable& wake, const std::function<bool()>& stop) = 0;

  // Now() as local broken-down time.
  std::tm LocalNow() const;
};

// Local broken-down time of `moment`.
std::tm ToLocalTime(std::chrono::system_clock::time_point moment);

// The real clock of the machine.
Clock& SystemClock();

// The clock the whole process uses: SystemClock() unless a test set another
// one with SetCurrentClock. Thread-safe, and as cheap as one atomic load: the
// checks ask for it on every time read.
Clock& CurrentClock();

// Makes `clock` the process's clock (a process slot, process_slot.h, that
// borrows it); nullptr restores SystemClock(). Tests set it, to run many
// passes in a second. The clock must outlive its use; the caller owns it.
// Returns the clock set before (nullptr: SystemClock()).
Clock* SetCurrentClock(Clock* clock);

// Sets a clock for the lifetime of the object, then restores the previous one.
using ScopedClock = ScopedOverride<SetCurrentClock>;

}  // namespace korvane
