// The listing of process names that the process checks of one pass share.

#include "korvane/engine/process_names.h"

namespace korvane {

void SharedProcessNames::SetReuse(std::chrono::milliseconds maxAge) {
  std::lock_guard lock(mutex_);
  reuse_ = maxAge;
  valid_ = false;
}

ProcessListing SharedProcessNames::Get() {
  const auto table = ProcessTable();
  std::unique_lock lock(mutex_);
  if (reuse_.count() <= 0) {
    lock.unlock();
    return table->ListNames();
  }
  const auto now = std::chrono::steady_clock::now();
  if (valid_ && table_.lock() == table && now - taken_ <= reuse_) return listing_;
  ProcessListing listing = table->ListNames();
  listing_ = listing;
  table_ = table;
  // Counted from the start of the listing: no caller gets one older than the
  // reuse time.
  taken_ = now;
  valid_ = true;
  return listing;
}

}  // namespace korvane
