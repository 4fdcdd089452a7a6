// The listing of process names that the process checks of one pass share.

#include "korvane/engine/process_names.h"

namespace korvane {

void SharedProcessNames::SetReuse(std::chrono::milliseconds maxAge) {
  std::lock_guard lock(mutex_);
  reuse_ = maxAge;
  valid_ = false;
  ++epoch_;  // a walk under way now keeps its listing to its own caller
}

ProcessListing SharedProcessNames::Get() {
  const auto table = ProcessTable();
  std::unique_lock lock(mutex_);
  if (reuse_.count() <= 0) {
    lock.unlock();
    return table->ListNames();
  }
  // One walk of /proc at a time, and none under the lock: callers that come
  // meanwhile wait for its listing (or walk themselves after it, when it is
  // of no use to them) without holding anything another caller needs.
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (valid_ && table_.lock() == table && now - taken_ <= reuse_) return listing_;
    if (!walking_) break;
    const std::uint64_t walk = walks_;
    walked_.wait(lock, [&] { return walks_ != walk; });
  }
  walking_ = true;
  const std::uint64_t epoch = epoch_;
  // Counted from the start of the listing: no caller gets one older than the
  // reuse time.
  const auto start = std::chrono::steady_clock::now();
  lock.unlock();
  struct WalkEnd {
    SharedProcessNames& owner;
    std::unique_lock<std::mutex>& lock;
    ~WalkEnd() {
      if (!lock.owns_lock()) lock.lock();
      owner.walking_ = false;
      ++owner.walks_;
      owner.walked_.notify_all();
    }
  } end{*this, lock};
  ProcessListing listing = table->ListNames();
  lock.lock();
  if (epoch == epoch_) {
    listing_ = listing;
    table_ = table;
    taken_ = start;
    valid_ = true;
  }
  return listing;
}

}  // namespace korvane
