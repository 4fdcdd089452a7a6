#pragma once
// The one pattern for an object the whole process shares and a test may
// replace (the registry store, the event log, the service back end, the
// process table, the machine control, the terminals, the clock, the machine
// inventory): a shared pointer behind a mutex, handed out by copy so a
// replacement never pulls an object from under a thread that uses it. Each
// slot lives in the .cpp file of its interface, behind a getter and a setter
// that ScopedOverride (scoped_override.h) wraps for tests.
//
// An instance the slot only borrows (its owner keeps it alive while it is
// set: the clock, the machine inventory) goes in with Borrow, and is read
// with Peek: one atomic load, no lock and no shared count, for the paths
// that ask for it on every check.

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

namespace korvane {

template <class T>
class ProcessSlot {
 public:
  constexpr ProcessSlot() = default;
  ProcessSlot(const ProcessSlot&) = delete;
  ProcessSlot& operator=(const ProcessSlot&) = delete;

  // What was set; empty when nothing was.
  std::shared_ptr<T> Get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  // What was set, else (and kept from now on) what `make` gives.
  template <class Make>
  std::shared_ptr<T> GetOrSet(Make make) {
    std::lock_guard lock(mutex_);
    if (!value_) Publish(make());
    return value_;
  }
  // Sets `value` (nullptr: empty again); returns the previous one.
  std::shared_ptr<T> Exchange(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    auto previous = std::move(value_);
    Publish(std::move(value));
    return previous;
  }

  // What was set, without a lock or a share of it (nullptr: nothing). Only
  // for a slot that holds borrowed instances: an owned one may be released
  // by the next Exchange while the caller still uses it.
  T* Peek() const noexcept { return current_.load(std::memory_order_acquire); }

  // A handle for `instance` that does not own it (nullptr stays empty), for
  // Exchange: the slot never deletes it, its owner keeps it alive while it
  // is set.
  static std::shared_ptr<T> Borrow(T* instance) noexcept {
    return std::shared_ptr<T>(std::shared_ptr<T>(), instance);
  }

 private:
  void Publish(std::shared_ptr<T> value) {
    value_ = std::move(value);
    current_.store(value_.get(), std::memory_order_release);
  }

  mutable std::mutex mutex_;
  std::shared_ptr<T> value_;
  std::atomic<T*> current_{nullptr};
};

}  // namespace korvane
