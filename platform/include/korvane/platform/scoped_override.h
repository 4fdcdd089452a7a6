#pragma once
// Replaces the instance of a process-wide interface (the registry store, the
// clock, the process table, a window's dialogs ...) for the lifetime of an
// object, and puts the one before back at its end: how a test installs its
// double. Each interface keeps its instance in a ProcessSlot
// (process_slot.h); one template replaces all of them, named after the
// setter of each interface:
//
//   using ScopedRegistry = ScopedOverride<SetRegistry>;
//
// The setter installs its argument (nullptr: the default) and returns the
// instance it replaced. Its type says who owns the instance:
// - a std::shared_ptr: the scope takes a shared pointer, and keeps the one it
//   replaced alive until it puts it back;
// - a plain pointer: the process only borrows the instance; the scope takes a
//   reference, and its owner keeps it alive for the scope.
// Scopes end in the reverse order of their start, as locals do.

#include <type_traits>
#include <utility>

namespace korvane {

template <auto Setter>
class ScopedOverride {
 public:
  // What the setter takes and returns.
  using Handle = decltype(Setter(nullptr));
  // What the scope is given: the instance itself when it is borrowed, else
  // the handle.
  using Instance = std::conditional_t<std::is_pointer_v<Handle>, std::remove_pointer_t<Handle>&, Handle>;

  explicit ScopedOverride(Instance instance) : previous_(Setter(HandleOf(std::forward<Instance>(instance)))) {}
  ~ScopedOverride() { Setter(std::move(previous_)); }
  ScopedOverride(const ScopedOverride&) = delete;
  ScopedOverride& operator=(const ScopedOverride&) = delete;

 private:
  static Handle HandleOf(Instance instance) {
    if constexpr (std::is_pointer_v<Handle>)
      return &instance;
    else
      return instance;  // moved, as a by-value parameter is
  }

  Handle previous_;
};

}  // namespace korvane
