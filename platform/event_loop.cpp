// The event loop: epoll for descriptors, an ordered map for timers (the
// timers that end waits among them, marked), an eventfd to wake the thread
// when another thread adds work.

#include "korvane/platform/event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace korvane {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The epoll data of a watch: its descriptor and the generation of the watch,
// so an event collected for a descriptor that was closed and reused since
// never reaches the new owner's callback.
std::uint64_t Tag(int fd, std::uint32_t generation) {
  return (static_cast<std::uint64_t>(generation) << 32) | static_cast<std::uint32_t>(fd);
}

// The due time of a wait that is ended: before every other timer, and
// still ordered among its peers by id.
constexpr SteadyClock::time_point kEnded{};

}  // namespace

// The calls that belong to the loop's thread end the program when another
// thread makes them, where that costs nothing that ships: in builds without
// NDEBUG and in the sanitizer build (KORVANE_CHECK_THREADS). Elsewhere such
// a call would race with the loop's own use of the watches, silently.
#if !defined(NDEBUG) || defined(KORVANE_CHECK_THREADS)
#define KORVANE_LOOP_THREAD_ONLY(call) impl_->RequireLoopThread(call)
#else
#define KORVANE_LOOP_THREAD_ONLY(call) static_cast<void>(0)
#endif

struct EventLoop::Impl {
  int epollFd = -1;
  int wakeFd = -1;
  std::thread thread;
  std::atomic<std::thread::id> threadId{};
  std::atomic<bool> stopping{false};
  std::atomic<bool> waitsEnded{false};  // set under mutex
  std::atomic<int> refusedWatch{0};

  // Guards timers, timerDue and posted (any thread may add to them).
  mutable std::mutex mutex;
  // Ordered by due time, then by id: timers due together run in the order
  // they were started.
  std::map<std::pair<SteadyClock::time_point, TimerId>, Callback> timers;
  struct Due {
    SteadyClock::time_point when;
    bool endsWait = false;  // an AtDeadline timer, which EndWaits brings forward
  };
  std::unordered_map<TimerId, Due> timerDue;
  std::deque<Callback> posted;
  TimerId lastTimer = 0;

  // Loop thread only.
  struct Watch {
    std::uint32_t generation = 0;
    std::shared_ptr<ReadyCallback> onReady;
  };
  std::unordered_map<int, Watch> watches;
  std::uint32_t generation = 0;
  std::atomic<std::size_t> watchCount{0};

  // Adds a timer; true when it comes before every other one (the loop's
  // wait then changes).
  bool AddTimer(SteadyClock::time_point due, bool endsWait, Callback callback, TimerId& id) {
    std::lock_guard lock(mutex);
    if (endsWait && waitsEnded) due = kEnded;
    id = ++lastTimer;
    const bool first = timers.empty() || due < timers.begin()->first.first;
    timers.emplace(std::make_pair(due, id), std::move(callback));
    timerDue.emplace(id, Due{due, endsWait});
    return first;
  }

  void RequireLoopThread(const char* call) const {
    if (std::this_thread::get_id() == threadId.load()) return;
    std::fprintf(stderr, "EventLoop::%s called off the loop's thread\n", call);
    std::abort();
  }

  void Wake() const {
    const std::uint64_t one = 1;
    // A full counter already wakes the loop; nothing else can fail here.
    [[maybe_unused]] const auto written = ::write(wakeFd, &one, sizeof one);
  }

  int TimeoutMs() {
    std::lock_guard lock(mutex);
    if (!posted.empty()) return 0;
    if (timers.empty()) return -1;
    const auto left = timers.begin()->first.first - SteadyClock::now();
    if (left <= SteadyClock::duration::zero()) return 0;
    // Rounded up, so a timer never runs a little early and spins.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<long long>(ms, 60'000));
  }

  void RunDueTimers() {
    const auto now = SteadyClock::now();
    for (;;) {
      Callback callback;
      {
        std::lock_guard lock(mutex);
        if (timers.empty() || timers.begin()->first.first > now) return;
        auto first = timers.begin();
        timerDue.erase(first->first.second);
        callback = std::move(first->second);
        timers.erase(first);
      }
      Guarded(callback);
    }
  }

  void RunPosted() {
    std::deque<Callback> batch;
    {
      std::lock_guard lock(mutex);
      batch.swap(posted);
    }
    for (auto& callback : batch) {
      if (stopping) return;
      Guarded(callback);
    }
  }

  static void Guarded(const Callback& callback) {
    try {
      callback();
    } catch (...) {
      // A callback's own error handling failed; the loop serves the others.
    }
  }

  void Dispatch(std::uint64_t tag, std::uint32_t events) {
    const int fd = static_cast<int>(tag & 0xffffffffu);
    const auto it = watches.find(fd);
    if (it == watches.end() || it->second.generation != static_cast<std::uint32_t>(tag >> 32)) return;
    // The callback may unwatch its own descriptor: keep it alive meanwhile.
    const std::shared_ptr<ReadyCallback> onReady = it->second.onReady;
    try {
      (*onReady)(events);
    } catch (...) {
      // As for every callback: dropped, the loop goes on.
    }
  }

  void Run() {
    threadId = std::this_thread::get_id();
    std::vector<epoll_event> ready(256);
    while (!stopping) {
      const int n = ::epoll_wait(epollFd, ready.data(), static_cast<int>(ready.size()), TimeoutMs());
      if (n < 0 && errno != EINTR) break;  // only a broken descriptor gets here
      for (int i = 0; i < n && !stopping; ++i) {
        if (ready[i].data.u64 == Tag(wakeFd, 0)) {
          std::uint64_t count = 0;
          [[maybe_unused]] const auto read = ::read(wakeFd, &count, sizeof count);
          continue;
        }
        Dispatch(ready[i].data.u64, ready[i].events);
      }
      if (stopping) break;
      RunDueTimers();
      RunPosted();
    }
  }
};

EventLoop::EventLoop() : impl_(std::make_unique<Impl>()) {
  impl_->epollFd = ::epoll_create1(EPOLL_CLOEXEC);
  if (impl_->epollFd < 0) throw std::system_error(errno, std::generic_category(), "event loop: epoll");
  impl_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl_->wakeFd < 0) {
    const int error = errno;
    ::close(impl_->epollFd);
    throw std::system_error(error, std::generic_category(), "event loop: eventfd");
  }
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.u64 = Tag(impl_->wakeFd, 0);
  ::epoll_ctl(impl_->epollFd, EPOLL_CTL_ADD, impl_->wakeFd, &wake);
  try {
    impl_->thread = std::thread([impl = impl_.get()] { impl->Run(); });
  } catch (...) {
    ::close(impl_->wakeFd);
    ::close(impl_->epollFd);
    throw;
  }
}

EventLoop::~EventLoop() {
  impl_->stopping = true;
  impl_->Wake();
  if (impl_->thread.joinable()) impl_->thread.join();
  ::close(impl_->wakeFd);
  ::close(impl_->epollFd);
}

EventLoop::TimerId EventLoop::After(std::chrono::steady_clock::duration delay, Callback callback) {
  const auto due = SteadyClock::now() + std::max(delay, SteadyClock::duration::zero());
  TimerId id = 0;
  // Only a timer that comes before every other one changes the loop's wait.
  if (impl_->AddTimer(due, false, std::move(callback), id) && !InLoopThread()) impl_->Wake();
  return id;
}

EventLoop::TimerId EventLoop::AtDeadline(std::chrono::steady_clock::time_point deadline, Callback callback) {
  TimerId id = 0;
  if (impl_->AddTimer(deadline, true, std::move(callback), id) && !InLoopThread()) impl_->Wake();
  return id;
}

void EventLoop::EndWaits() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->waitsEnded) return;
    impl_->waitsEnded = true;
    for (auto& [id, due] : impl_->timerDue) {
      if (!due.endsWait) continue;
      const auto timer = impl_->timers.find(std::make_pair(due.when, id));
      if (timer == impl_->timers.end()) continue;
      Callback callback = std::move(timer->second);
      impl_->timers.erase(timer);
      impl_->timers.emplace(std::make_pair(kEnded, id), std::move(callback));
      due.when = kEnded;
    }
  }
  if (!InLoopThread()) impl_->Wake();
}

bool EventLoop::WaitsEnded() const { return impl_->waitsEnded.load(); }

void EventLoop::RefuseWatches(int error) { impl_->refusedWatch = error; }

bool EventLoop::Cancel(TimerId id) {
  Callback dropped;  // destroyed with no lock held
  std::lock_guard lock(impl_->mutex);
  const auto it = impl_->timerDue.find(id);
  if (it == impl_->timerDue.end()) return false;
  const auto timer = impl_->timers.find(std::make_pair(it->second.when, id));
  dropped = std::move(timer->second);
  impl_->timers.erase(timer);
  impl_->timerDue.erase(it);
  return true;
}

void EventLoop::Post(Callback callback) {
  bool wasEmpty = false;
  {
    std::lock_guard lock(impl_->mutex);
    wasEmpty = impl_->posted.empty();
    impl_->posted.push_back(std::move(callback));
  }
  if (wasEmpty && !InLoopThread()) impl_->Wake();
}

void EventLoop::Watch(int fd, std::uint32_t events, ReadyCallback onReady) {
  KORVANE_LOOP_THREAD_ONLY("Watch");
  if (const int refused = impl_->refusedWatch.load())
    throw std::system_error(refused, std::generic_category(), "event loop: watch");
  auto& watch = impl_->watches[fd];
  const bool added = !watch.onReady;
  watch.generation = ++impl_->generation;
  watch.onReady = std::make_shared<ReadyCallback>(std::move(onReady));
  epoll_event event{};
  event.events = events;
  event.data.u64 = Tag(fd, watch.generation);
  if (::epoll_ctl(impl_->epollFd, added ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &event) != 0) {
    const int error = errno;
    if (added) impl_->watches.erase(fd);
    throw std::system_error(error, std::generic_category(), "event loop: watch");
  }
  if (added) ++impl_->watchCount;
}

void EventLoop::Modify(int fd, std::uint32_t events) {
  KORVANE_LOOP_THREAD_ONLY("Modify");
  const auto it = impl_->watches.find(fd);
  if (it == impl_->watches.end()) return;
  epoll_event event{};
  event.events = events;
  event.data.u64 = Tag(fd, it->second.generation);
  ::epoll_ctl(impl_->epollFd, EPOLL_CTL_MOD, fd, &event);
}

void EventLoop::Unwatch(int fd) {
  KORVANE_LOOP_THREAD_ONLY("Unwatch");
  const auto it = impl_->watches.find(fd);
  if (it == impl_->watches.end()) return;
  ::epoll_ctl(impl_->epollFd, EPOLL_CTL_DEL, fd, nullptr);
  impl_->watches.erase(it);
  --impl_->watchCount;
}

bool EventLoop::InLoopThread() const { return std::this_thread::get_id() == impl_->threadId; }

std::size_t EventLoop::WatchCount() const { return impl_->watchCount.load(); }

std::size_t EventLoop::TimerCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->timers.size();
}

}  // namespace korvane
