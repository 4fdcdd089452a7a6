#pragma once
// The listing of process names that the process checks of one pass share.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "korvane/platform/process_table.h"

namespace korvane {

// A listing of names (ListNames of the process table in use) that checks of
// a short while share: one taken at most the reuse time before the call, or
// a new one. Callers that ask while a listing is being taken wait for it and
// share it; the listing is taken outside the lock, one at a time. With no
// reuse time (the default) every call lists anew. A listing is never shared
// across a change of the process table, nor across a SetReuse.
class SharedProcessNames {
 public:
  void SetReuse(std::chrono::milliseconds maxAge);
  ProcessListing Get();

 private:
  std::mutex mutex_;  // guards what follows; never held while a listing is taken
  std::condition_variable walked_;  // a walk ended
  bool walking_ = false;
  std::uint64_t walks_ = 0;  // walks ended so far
  std::uint64_t epoch_ = 0;  // SetReuse calls so far
  std::chrono::milliseconds reuse_{0};
  std::weak_ptr<ProcessTableBase> table_;  // the table the listing came from
  std::chrono::steady_clock::time_point taken_;
  bool valid_ = false;
  ProcessListing listing_;
};

}  // namespace korvane
