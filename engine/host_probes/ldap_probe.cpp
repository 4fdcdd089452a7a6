// The LDAP host type's test: an anonymous simple bind, and the pool of
// threads it runs on.
//
// libldap binds synchronously (its connect and its wait for the answer block
// inside ldap_sasl_bind_s), and its asynchronous calls still connect
// blocking, so an LDAP bind cannot wait on the loop. It runs on a thread of
// the engine's LdapBindPool and hands its result back to the loop; the test
// meanwhile waits on the loop for that result or for its deadline, whichever
// comes first, so a test waiting in line for a thread still ends by its own
// deadline, and the end of the loop's waits ends it at once. A bind that
// comes too late is dropped; one whose test has ended before it began is
// never made.

#include <ldap.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "host_type_probes.h"
#include "korvane/common/net_client.h"

namespace korvane {

// What the pool's threads share with the pool: it outlives whichever of them
// ends last.
struct LdapBindPool::Queue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::function<void()>> jobs;
  std::size_t most = 1;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool closed = false;  // the pool is gone: the threads end
};

void LdapBindPool::Serve(const std::shared_ptr<Queue>& queue) {
  std::unique_lock lock(queue->mutex);
  for (;;) {
    ++queue->idle;
    queue->ready.wait(lock, [&] { return queue->closed || !queue->jobs.empty(); });
    --queue->idle;
    if (queue->closed) break;
    if (queue->threads > queue->most) {
      queue->ready.notify_one();  // the job this thread was woken for goes to another
      break;
    }
    auto job = std::move(queue->jobs.front());
    queue->jobs.pop_front();
    lock.unlock();
    job();  // a bind never raises (BindAnonymously)
    job = nullptr;
    lock.lock();
  }
  --queue->threads;
}

LdapBindPool::LdapBindPool() : queue_(std::make_shared<Queue>()) {}

LdapBindPool::~LdapBindPool() {
  std::deque<std::function<void()>> dropped;  // destroyed with no lock held
  std::lock_guard lock(queue_->mutex);
  queue_->closed = true;
  dropped.swap(queue_->jobs);
  queue_->ready.notify_all();
}

void LdapBindPool::SetThreads(std::size_t threads) {
  std::lock_guard lock(queue_->mutex);
  queue_->most = std::max<std::size_t>(1, threads);
  queue_->ready.notify_all();  // a thread beyond the new most ends
}

void LdapBindPool::Post(std::function<void()> job) {
  std::lock_guard lock(queue_->mutex);
  queue_->jobs.push_back(std::move(job));
  if (queue_->idle > 0) {
    queue_->ready.notify_one();
    return;
  }
  if (queue_->threads >= queue_->most) return;  // a thread that ends its bind takes the next
  try {
    std::thread([queue = queue_] { Serve(queue); }).detach();
    ++queue_->threads;
  } catch (...) {
    if (queue_->threads > 0) return;  // the threads there are take it in turn
    queue_->jobs.pop_back();
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "no thread for the LDAP bind");
  }
}

namespace host_probes {

namespace {

// An anonymous simple bind to `url`, bounded by `deadline`. Never raises.
bool BindAnonymously(const std::string& url, Deadline deadline) noexcept {
  LDAP* ld = nullptr;
  if (::ldap_initialize(&ld, url.c_str()) != LDAP_SUCCESS || !ld) return false;
  const int version = LDAP_VERSION3;
  const int ms = std::max(1, RemainingMs(deadline));
  timeval limit{ms / 1000, (ms % 1000) * 1000};
  ::ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  ::ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &limit);
  ::ldap_set_option(ld, LDAP_OPT_TIMEOUT, &limit);
  ::ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  berval empty{0, nullptr};
  const int rc = ::ldap_sasl_bind_s(ld, "", LDAP_SASL_SIMPLE, &empty, nullptr, nullptr, nullptr);
  ::ldap_unbind_ext_s(ld, nullptr, nullptr);
  return rc == LDAP_SUCCESS;
}

// Awaits BindAnonymously on `pool` until `deadline` or the end of the loop's
// waits, whichever comes first; resumes on the loop's thread. Awaited on
// the loop's thread (every host test runs there).
class BindOnPool {
 public:
  BindOnPool(EventLoop& loop, LdapBindPool& pool, std::string url, Deadline deadline)
      : loop_(loop), pool_(pool), url_(std::move(url)), deadline_(deadline) {}

  bool await_ready() const noexcept { return Clock::now() >= deadline_ || loop_.WaitsEnded(); }

  void await_suspend(std::coroutine_handle<> waiting) {
    auto shared = std::make_shared<Outcome>();
    outcome_ = shared;
    const EventLoop::TimerId timer = loop_.AtDeadline(deadline_, [shared, waiting] {
      if (shared->Claim()) waiting.resume();
    });
    try {
      pool_.Post([shared, loop = &loop_, timer, waiting, url = url_, deadline = deadline_] {
        if (shared->Claimed()) return;  // the test has ended: nobody wants this bind
        const bool bound = BindAnonymously(url, deadline);
        std::lock_guard lock(shared->mutex);
        if (shared->claimed) return;  // too late: the test has ended meanwhile
        shared->claimed = true;
        shared->bound = bound;
        // The test still waits, so its loop is still there.
        loop->Post([loop, timer, waiting] {
          loop->Cancel(timer);
          waiting.resume();
        });
      });
    } catch (...) {
      loop_.Cancel(timer);  // on the loop's thread: it will not run now
      throw;
    }
  }

  bool await_resume() const noexcept {
    if (!outcome_) return false;
    std::lock_guard lock(outcome_->mutex);
    return outcome_->bound;
  }

 private:
  // Who resumes the test: the bind's result or the deadline timer, the first
  // to claim it.
  struct Outcome {
    std::mutex mutex;
    bool claimed = false;
    bool bound = false;
    bool Claim() {
      std::lock_guard lock(mutex);
      return !std::exchange(claimed, true);
    }
    bool Claimed() {
      std::lock_guard lock(mutex);
      return claimed;
    }
  };

  EventLoop& loop_;
  LdapBindPool& pool_;
  std::string url_;
  Deadline deadline_;
  std::shared_ptr<Outcome> outcome_;
};

}  // namespace

Task<HostTestResult> TestLdap(const TestContext& t) {
  // The name is resolved here, within the time-out; libldap gets the address.
  const auto addresses = co_await Resolve(t.loop, t.host, t.port, AF_UNSPEC, SOCK_STREAM, t.deadline);
  if (addresses.empty()) co_return HostTestResult{false, {}};
  const auto urlHost = HostForUrl(NumericHost(addresses.front()));
  if (!urlHost) co_return HostTestResult{false, {}};
  const bool bound =
      co_await BindOnPool(t.loop, t.binds, "ldap://" + *urlHost + ":" + std::to_string(t.port), t.deadline);
  co_return HostTestResult{bound, {}};
}

}  // namespace host_probes
}  // namespace korvane
