// The LDAP host type's test: an anonymous simple bind.
//
// libldap binds synchronously (its connect and its wait for the answer block
// inside ldap_sasl_bind_s), and its asynchronous calls still connect
// blocking, so an LDAP test cannot wait on the loop. Its bind runs on one of
// at most kLdapBindThreads threads of this pool and hands the result back to
// the loop; binds beyond that wait in line, each still bounded by its own
// deadline. The pool lives as long as the program (its threads are made when
// first needed and stay), since a bind may still run when the engine ends.

#include <ldap.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "host_type_tests.h"
#include "korvane/common/net_client.h"

namespace korvane::host_probes {

namespace {

// LDAP binds that may wait at once; more wait in line for a free one.
constexpr std::size_t kLdapBindThreads = 4;

class LdapBindPool {
 public:
  static LdapBindPool& Shared() {
    static auto* pool = new LdapBindPool();  // never destroyed: see above
    return *pool;
  }

  void Post(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    if (idle_ == 0 && threads_ < kLdapBindThreads) {
      std::thread([this] { Serve(); }).detach();
      ++threads_;
    } else {
      ready_.notify_one();
    }
  }

 private:
  void Serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      ready_.wait(lock, [this] { return !jobs_.empty(); });
      --idle_;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();  // a bind never raises (BindAnonymously)
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
};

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

// Awaits BindAnonymously on the pool; resumes on the loop's thread.
class BindOnPool {
 public:
  BindOnPool(EventLoop& loop, std::string url, Deadline deadline)
      : loop_(loop), url_(std::move(url)), deadline_(deadline) {}
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> waiting) {
    LdapBindPool::Shared().Post([this, waiting] {
      bound_ = BindAnonymously(url_, deadline_);
      loop_.Post([waiting] { waiting.resume(); });
    });
  }
  bool await_resume() const noexcept { return bound_; }

 private:
  EventLoop& loop_;
  std::string url_;
  Deadline deadline_;
  bool bound_ = false;
};

}  // namespace

Task<HostTestResult> TestLdap(const TestContext& t) {
  // The name is resolved here, within the time-out; libldap gets the address.
  const auto addresses = co_await Resolve(t.loop, t.host, t.port, AF_UNSPEC, SOCK_STREAM, t.deadline);
  if (addresses.empty()) co_return HostTestResult{false, {}};
  const auto urlHost = HostForUrl(NumericHost(addresses.front()));
  if (!urlHost) co_return HostTestResult{false, {}};
  const bool bound = co_await BindOnPool(t.loop, "ldap://" + *urlHost + ":" + std::to_string(t.port), t.deadline);
  co_return HostTestResult{bound, {}};
}

}  // namespace korvane::host_probes
