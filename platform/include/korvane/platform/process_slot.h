#pragma once
// The one pattern for an object the whole process shares and a test may
// replace (the service back end, the event log, the registry store): a
// shared pointer behind a mutex, handed out by copy so a replacement never
// pulls an object from under a thread that uses it.

#include <memory>
#include <mutex>
#include <utility>

namespace korvane {

template <class T>
class ProcessSlot {
 public:
  // What was set; empty when nothing was.
  std::shared_ptr<T> Get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  // What was set, else (and kept from now on) what `make` gives.
  template <class Make>
  std::shared_ptr<T> GetOrSet(Make make) {
    std::lock_guard lock(mutex_);
    if (!value_) value_ = make();
    return value_;
  }
  // Sets `value` (nullptr: empty again); returns the previous one.
  std::shared_ptr<T> Exchange(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    std::swap(value_, value);
    return value;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<T> value_;
};

}  // namespace korvane
