#pragma once
// Coroutines that wait on an EventLoop: code that reads like a blocking
// exchange (connect, send, read a reply, wait a while) but holds no thread
// while it waits, only a watched descriptor or a timer.
//
//   Task<bool> Greets(EventLoop& loop, int fd, Deadline deadline) {
//     if (!co_await Ready(loop, fd, EPOLLIN, deadline)) co_return false;  // timed out
//     ...
//   }
//   StartTask(Greets(loop, fd, deadline), [](bool greeted) { ... });
//
// `Task<T>` is lazy: it starts when it is awaited (or given to StartTask),
// and control passes between a task and the one awaiting it by symmetric
// transfer. The compiler makes that transfer a tail call when it optimises
// (-O2, as the normal build does), and then the stack never grows, however
// long the chain. In the sanitizer build (and any build below -O2) it is a
// plain call: each task that ends without waiting leaves a frame of about
// 1 KB on the stack until the chain really waits, so there some thousand
// immediate awaits in a row overflow the stack. A task owns its frame; a
// task that is destroyed before it ran never runs.
//
// Thread rules: a task runs on the thread that resumes it. `Ready`,
// `SleepUntil` and `OnLoopThread` may be awaited on any thread; a task that
// really waits goes on on the loop's thread. So a task started on another
// thread runs there until its first real wait (a descriptor that is ready
// at once costs no trip through the loop), then on the loop. A task
// suspended on a loop that is destroyed is never resumed and its frame is
// lost: end the tasks before their loop.
//
// The waits here (Ready, SleepUntil) end when their loop's waits are ended
// (EventLoop::EndWaits) as if their deadline had passed, and a wait that
// begins after that does not wait at all: an owner that stops ends every
// test waiting on its loop at once.
//
// Parameters of a coroutine that is started detached must be values, not
// references: the caller's objects may be gone before it first resumes.
//
// GCC 12.2 miscompiles three forms of co_await; keep them out of the code:
//   - in the condition of an if, while, for or switch of a coroutine that
//     declares no local variable: its frame is laid out too small, and it
//     never runs its body or crashes (one local anywhere in it is enough);
//   - inside the braces of an aggregate whose members have destructors
//     (`Result{co_await Test(), {}}` frees a pointer it never made): await
//     into a local first;
//   - in an arm of ?: whose result is a class (`ok ? co_await Text() :
//     std::string()` uses freed memory, whichever arm is taken);
//   - on a braced temporary awaiter that holds a std::shared_ptr
//     (`co_await Reaped{shared}` frees the pointer too early): name the
//     awaiter first (`Reaped reaped{shared}; co_await reaped;`).
// Elsewhere it is compiled right: in conditions (`if (co_await
// exchange("EHLO " + me) != 250)`, temporaries included), on the right of
// && or ||, among call arguments (loop_task_test.cpp, LoopTaskForms).

#include <poll.h>

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "korvane/platform/event_loop.h"

namespace korvane {

template <typename T = void>
class Task;

namespace loop_task_detail {

// What every task's promise shares: who awaits it, and its error.
struct PromiseBase {
  std::coroutine_handle<> continuation;
  std::exception_ptr error;

  std::suspend_always initial_suspend() noexcept { return {}; }
  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <typename Promise>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> self) noexcept {
      const auto next = self.promise().continuation;
      return next ? next : std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <typename T>
struct Promise : PromiseBase {
  std::optional<T> value;
  Task<T> get_return_object() noexcept;
  template <typename U>
  void return_value(U&& result) {
    value.emplace(std::forward<U>(result));
  }
  T Take() {
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
};

template <>
struct Promise<void> : PromiseBase {
  Task<void> get_return_object() noexcept;
  void return_void() noexcept {}
  void Take() {
    if (error) std::rethrow_exception(error);
  }
};

}  // namespace loop_task_detail

// A lazy coroutine with a result of type `T`. `co_await task` starts it and
// gives its result, or raises what it raised. Move-only.
template <typename T>
class [[nodiscard]] Task {
 public:
  using promise_type = loop_task_detail::Promise<T>;
  using Handle = std::coroutine_handle<promise_type>;

  Task() = default;
  explicit Task(Handle handle) noexcept : handle_(handle) {}
  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (handle_) handle_.destroy();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() {
    if (handle_) handle_.destroy();
  }

  auto operator co_await() && noexcept {
    struct Awaiter {
      Handle handle;
      bool await_ready() noexcept { return !handle || handle.done(); }
      std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
        handle.promise().continuation = awaiting;
        return handle;
      }
      T await_resume() { return handle.promise().Take(); }
    };
    return Awaiter{handle_};
  }

 private:
  Handle handle_;
};

namespace loop_task_detail {

template <typename T>
Task<T> Promise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> Promise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}

// A coroutine that starts at once and frees itself at its end.
struct Detached {
  struct promise_type {
    Detached get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept {}  // the body below catches all
  };
};

// (A specialisation, not std::conditional_t: std::function<void(void)> is
// ill-formed even in the branch not taken.)
template <typename T>
struct DoneCallbackOf {
  using type = std::function<void(T)>;
};
template <>
struct DoneCallbackOf<void> {
  using type = std::function<void()>;
};
template <typename T>
using DoneCallback = typename DoneCallbackOf<T>::type;

template <typename T>
Detached RunDetached(Task<T> task, DoneCallback<T> done, std::function<void(std::exception_ptr)> failed) {
  std::exception_ptr error;
  if constexpr (std::is_void_v<T>) {
    bool finished = false;
    try {
      co_await std::move(task);
      finished = true;
    } catch (...) {
      error = std::current_exception();
    }
    try {
      if (finished) {
        if (done) done();
      } else if (failed) {
        failed(error);
      }
    } catch (...) {
      // A completion callback that raises has no one to tell: dropped.
    }
  } else {
    std::optional<T> value;
    try {
      value.emplace(co_await std::move(task));
    } catch (...) {
      error = std::current_exception();
    }
    try {
      if (value) {
        if (done) done(std::move(*value));
      } else if (failed) {
        failed(error);
      }
    } catch (...) {
      // A completion callback that raises has no one to tell: dropped.
    }
  }
}

}  // namespace loop_task_detail

// The return type of a coroutine that starts at once, runs by itself and
// frees its frame at its end (StartTask's own, for a body that catches
// everything it raises).
using DetachedCoroutine = loop_task_detail::Detached;

// Runs `task` on this thread until it first waits, and lets it go on by
// itself: `done` gets its result when it ends (on the thread that resumed it
// last: the loop's, once it has waited there), or `failed` the error it
// raised (nothing when `failed` is empty). Either is called once.
template <typename T>
void StartTask(Task<T> task, loop_task_detail::DoneCallback<T> done,
               std::function<void(std::exception_ptr)> failed = nullptr) {
  loop_task_detail::RunDetached<T>(std::move(task), std::move(done), std::move(failed));
}

// StartTask on the thread of `loop` (from any thread): for tasks that watch
// descriptors.
template <typename T>
void StartTaskOn(EventLoop& loop, Task<T> task, loop_task_detail::DoneCallback<T> done,
                 std::function<void(std::exception_ptr)> failed = nullptr) {
  auto held = std::make_shared<Task<T>>(std::move(task));
  loop.Post([held, done = std::move(done), failed = std::move(failed)]() mutable {
    StartTask<T>(std::move(*held), std::move(done), std::move(failed));
  });
}

using LoopDeadline = std::chrono::steady_clock::time_point;

// Awaits `events` (EPOLLIN, EPOLLOUT ...) on `fd` until `deadline`: true when
// the descriptor is ready (an error or hang-up counts as ready, for the next
// read or write to tell), false when the deadline passed first or the
// loop's waits were ended (EndWaits). A descriptor that is ready already is
// not waited for (nor one whose deadline has passed or whose loop's waits
// are ended). Otherwise the task goes on on the loop's thread;
// `fd` must not be watched by anyone else meanwhile. When the loop cannot
// watch `fd` the task raises std::system_error.
class Ready {
 public:
  Ready(EventLoop& loop, int fd, std::uint32_t events, LoopDeadline deadline)
      : loop_(loop), fd_(fd), events_(events), deadline_(deadline) {}

  bool await_ready() {
    ready_ = IsReadyNow(fd_, events_);
    return ready_ || deadline_ <= std::chrono::steady_clock::now() || loop_.WaitsEnded();
  }
  void await_suspend(std::coroutine_handle<> waiting) {
    waiting_ = waiting;
    if (loop_.InLoopThread())
      Wait();
    else
      loop_.Post([this] { Wait(); });
  }
  bool await_resume() const {
    if (error_) std::rethrow_exception(error_);
    return ready_;
  }

 private:
  // One poll() with no wait: cheaper than a watch and a turn of the loop.
  static bool IsReadyNow(int fd, std::uint32_t events) noexcept;

  void Wait() {
    try {
      loop_.Watch(fd_, events_, [this](std::uint32_t) {
        loop_.Cancel(timer_);
        loop_.Unwatch(fd_);
        ready_ = true;
        waiting_.resume();
      });
    } catch (...) {
      error_ = std::current_exception();
      waiting_.resume();
      return;
    }
    timer_ = loop_.AtDeadline(deadline_, [this] {
      loop_.Unwatch(fd_);
      waiting_.resume();
    });
  }

  EventLoop& loop_;
  int fd_;
  std::uint32_t events_;
  LoopDeadline deadline_;
  std::coroutine_handle<> waiting_;
  EventLoop::TimerId timer_ = 0;
  bool ready_ = false;
  std::exception_ptr error_;
};

// Goes on on the loop's thread (at once when the task is there already):
// for work that must happen there, such as a library whose sockets the loop
// watches.
class OnLoopThread {
 public:
  explicit OnLoopThread(EventLoop& loop) : loop_(loop) {}
  bool await_ready() const noexcept { return loop_.InLoopThread(); }
  void await_suspend(std::coroutine_handle<> waiting) {
    loop_.Post([waiting] { waiting.resume(); });
  }
  void await_resume() const noexcept {}

 private:
  EventLoop& loop_;
};

// Awaits the moment `when` (at once when it has passed or the loop's waits
// are ended); resumes on the loop's thread, also when EndWaits ends it
// early. May be awaited on any thread.
class SleepUntil {
 public:
  SleepUntil(EventLoop& loop, LoopDeadline when) : loop_(loop), when_(when) {}

  bool await_ready() const noexcept { return when_ <= std::chrono::steady_clock::now() || loop_.WaitsEnded(); }
  void await_suspend(std::coroutine_handle<> waiting) {
    loop_.AtDeadline(when_, [waiting] { waiting.resume(); });
  }
  void await_resume() const noexcept {}

 private:
  EventLoop& loop_;
  LoopDeadline when_;
};

inline bool Ready::IsReadyNow(int fd, std::uint32_t events) noexcept {
  // EPOLLIN and EPOLLOUT have the values of POLLIN and POLLOUT.
  pollfd p{fd, static_cast<short>(events & (POLLIN | POLLOUT | POLLPRI)), 0};
  return ::poll(&p, 1, 0) > 0;
}

}  // namespace korvane
