#pragma once
// The guard around command handlers. An exception must never leave a Qt
// slot (Qt would end the program): every handler a window connects to a
// signal is wrapped, and an error shows its message in an error box
// (Ui().ShowError) instead.
//
//   connect(action, &QAction::triggered, this, Guarded(this, [this] { Remove(); }));

#include <functional>
#include <utility>

class QWidget;

namespace korvane {

// Runs Handler; an exception it raises is shown with Ui().ShowError on
// Parent, an unknown one with a general text. True when Handler returned
// normally. Never raises.
bool RunGuarded(QWidget* parent, const std::function<void()>& handler) noexcept;

// Handler wrapped in RunGuarded, ready for connect(); the signal's arguments
// are dropped.
template <typename Handler>
auto Guarded(QWidget* parent, Handler handler) {
  return [parent, handler = std::move(handler)](auto&&...) { RunGuarded(parent, handler); };
}

}  // namespace korvane
