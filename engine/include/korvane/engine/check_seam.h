#pragma once
// A function a check asks of the world (fetch a page, read free space,
// connect to a data source), held in a process slot so that a test can
// answer for it. Unset, it is the built-in function.

#include <memory>
#include <utility>

#include "korvane/platform/process_slot.h"

namespace korvane {

template <class Function>
class CheckSeam {
 public:
  explicit CheckSeam(Function builtIn) : builtIn_(std::move(builtIn)) {}

  // The function in use.
  Function Get() const {
    const auto set = slot_.Get();
    return set ? *set : builtIn_;
  }
  // The function a test set; empty when the built-in one is in use.
  std::shared_ptr<Function> Override() const { return slot_.Get(); }
  // Sets the function (an empty one: back to the built-in); returns the
  // previous one.
  Function Set(Function function) {
    const auto previous =
        slot_.Exchange(function ? std::make_shared<Function>(std::move(function)) : std::shared_ptr<Function>());
    return previous ? *previous : builtIn_;
  }

 private:
  const Function builtIn_;
  ProcessSlot<Function> slot_;
};

}  // namespace korvane
