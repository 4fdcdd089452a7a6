#pragma once
// The gate that bounds how much of one kind of work is under way at once:
// the engine's check programs (check_programs.h) and its notices' waits on
// the loop (a program an action waits for, an e-mail: notifier.h); the host
// tests have a gate of their own (host_test_gate.h). Such work holds
// descriptors until it ends (a program's pid descriptor and pipe, a mail's
// connection) and waits on the engine's loop, not on a thread, so nothing
// else bounds it: without a gate a storm of hung scripts or failures would
// take every descriptor the engine has. An engine owns one gate per kind of
// work (EngineState::checkPrograms, noticeWaits), sizes it from its
// descriptor budget, and stops it when it stops.

#include <coroutine>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

namespace korvane {

class TurnGate {
 public:
  // Room for one turn at a time until SetMost says more.
  TurnGate() = default;
  TurnGate(const TurnGate&) = delete;
  TurnGate& operator=(const TurnGate&) = delete;

  // At most `most` turns held at once (at least 1); the rest wait.
  void SetMost(std::size_t most);
  // Gives `turn` its turn: `turn(true)` once fewer than the most are held,
  // at once or when a holder leaves, in the order they came; the work may
  // then start, and must call Leave once when it has ended. After Stop (or
  // when Stop comes while it waits) `turn(false)` instead: the work must not
  // start and does not Leave. `turn` is called once, on this thread, on the
  // thread of the Leave that made room, or on Stop's; it must not raise.
  // `turn` may be move-only. The gate must outlive every turn.
  template <typename F>
  void Enter(F turn) {
    // The common case, room and no one waiting, queues nothing.
    if (TakeFreeTurn()) {
      turn(true);
      return;
    }
    Queue(std::make_unique<WaiterOf<F>>(std::move(turn)));
  }
  // The work of a turn has ended: the turn goes to the next waiting one.
  void Leave();
  // No turn is given any more: every one waiting gets `turn(false)` now, on
  // this thread, and so does every later Enter. Turns held go on to their
  // Leave. Thread-safe; a second call changes nothing.
  void Stop();

  // Turns held and turns waiting now (measurements, tests).
  std::size_t Held() const;
  std::size_t Waiting() const;

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void Give(bool admitted) = 0;
  };
  template <typename F>
  struct WaiterOf final : Waiter {
    explicit WaiterOf(F f) : turn(std::move(f)) {}
    void Give(bool admitted) override { turn(admitted); }
    F turn;
  };

  // True when a turn was free with no one waiting for it (it is now held).
  bool TakeFreeTurn();
  void Queue(std::unique_ptr<Waiter> waiter);
  void Drain(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mutex_;
  std::size_t most_ = 1;
  std::size_t held_ = 0;
  bool draining_ = false;
  bool stopped_ = false;
  std::deque<std::unique_ptr<Waiter>> waiting_;
};

// What an awaiter of a turn (TakeTurn, TakePeerTurn) shares: whichever of
// the turn's call (Decide, on any thread) and await_suspend comes second
// decides, so a turn given at once goes on without a suspension.
class TurnDecision {
 public:
  bool await_ready() const noexcept { return false; }
  bool await_resume() const noexcept { return admitted_; }

 protected:
  TurnDecision() = default;
  TurnDecision(const TurnDecision&) = delete;
  TurnDecision& operator=(const TurnDecision&) = delete;
  // Resumes the coroutine when await_suspend has suspended it.
  void Decide(bool admitted);
  // await_suspend's end, once the turn is asked for: false (go on) when it
  // was decided meanwhile.
  bool SuspendUndecided();

  std::coroutine_handle<> waiting_;

 private:
  std::mutex mutex_;
  bool admitted_ = false;
  bool decided_ = false;
  bool suspended_ = false;
};

// A turn of `gate` for a coroutine: `co_await TakeTurn(gate)` gives true
// with a turn, which the coroutine Leaves once its work has ended, and false
// when the gate is stopped (no turn). A coroutine that waited for its turn
// goes on on the thread of the Leave that made room (or of Stop).
class TakeTurn : public TurnDecision {
 public:
  explicit TakeTurn(TurnGate& gate) : gate_(gate) {}
  bool await_suspend(std::coroutine_handle<> waiting);

 private:
  TurnGate& gate_;
};

}  // namespace korvane
