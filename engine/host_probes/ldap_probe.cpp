// The LDAP host type's test: an anonymous simple bind, made on the loop.
//
// The connection is made as every other test's (OpenTcp: the name looked up
// on the loop, each address connected to without blocking, all within the
// deadline). libldap then gets the connected socket and sends the bind,
// whose few bytes go into an empty socket buffer at once; the test waits on
// the loop for the answer and asks libldap for it only when the socket has
// something to read, with no wait. So an LDAP test holds a descriptor and a
// timer while its server takes its time, never a thread, and no LDAP test
// waits behind another's silent server.

#include <ldap.h>
#include <openldap.h>
#include <sys/epoll.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "host_type_probes.h"
#include "korvane/common/net_client.h"

namespace korvane::host_probes {

namespace {

// libldap's first use in a process reads its configuration files, loads its
// SASL plugins and looks up this machine's own name through the system
// resolver, which may block for the resolver's whole time-out. That is done
// once, on a thread of its own, never on the loop: the first LDAP tests wait
// for it on the loop, each until its deadline or the end of the loop's
// waits at the latest.
class LdapLibrary {
 public:
  // Awaits the library's readiness; true when it is ready. Awaited on the
  // loop's thread.
  class Loaded {
   public:
    Loaded(EventLoop& loop, Deadline deadline) : loop_(loop), deadline_(deadline) {}
    bool await_ready() const noexcept {
      return Shared().ready.load(std::memory_order_acquire) || Clock::now() >= deadline_ || loop_.WaitsEnded();
    }
    bool await_suspend(std::coroutine_handle<> waiting) {
      auto claim = std::make_shared<Claim>();
      const EventLoop::TimerId timer = loop_.AtDeadline(deadline_, [claim, waiting] {
        if (claim->Take()) waiting.resume();
      });
      // Runs on the library's thread once it is ready, or here when it is
      // already. The test still waits while its claim is not taken, so its
      // loop is still there.
      auto wake = [claim, loop = &loop_, timer, waiting] {
        std::lock_guard lock(claim->mutex);
        if (std::exchange(claim->taken, true)) return;
        loop->Post([loop, timer, waiting] {
          loop->Cancel(timer);
          waiting.resume();
        });
      };
      State& state = Shared();
      std::unique_lock lock(state.mutex);
      if (state.ready.load(std::memory_order_relaxed)) {
        lock.unlock();
        loop_.Cancel(timer);
        return false;  // ready meanwhile: go on at once
      }
      try {
        state.waiters.push_back(std::move(wake));
      } catch (...) {
        lock.unlock();
        loop_.Cancel(timer);  // on the loop's thread: it has not run
        throw;
      }
      if (!state.started) {
        try {
          std::thread(Initialize).detach();
          state.started = true;
        } catch (const std::system_error&) {
          // No thread now: the timer ends this test, and a later one tries again.
        }
      }
      return true;
    }
    bool await_resume() const noexcept { return Shared().ready.load(std::memory_order_acquire); }

   private:
    EventLoop& loop_;
    Deadline deadline_;
  };

 private:
  // Who resumes a waiting test: the library's thread or the test's timer,
  // the first to take it.
  struct Claim {
    std::mutex mutex;
    bool taken = false;
    bool Take() {
      std::lock_guard lock(mutex);
      return !std::exchange(taken, true);
    }
  };

  struct State {
    std::mutex mutex;
    std::atomic<bool> ready{false};
    bool started = false;
    std::vector<std::function<void()>> waiters;  // the tests waiting for it
  };
  // Never destroyed: the library's thread may still run while the process
  // ends.
  static State& Shared() {
    static State* const state = new State;
    return *state;
  }

  static void Initialize() noexcept {
    int version = 0;
    ::ldap_get_option(nullptr, LDAP_OPT_PROTOCOL_VERSION, &version);  // the library's first use
    State& state = Shared();
    std::vector<std::function<void()>> waiting;
    {
      std::lock_guard lock(state.mutex);
      state.ready.store(true, std::memory_order_release);
      waiting.swap(state.waiters);
    }
    for (auto& wake : waiting) wake();
  }
};

// The handle of one bind. Once the server has answered it is unbound
// politely; otherwise it is only let go of. Either way libldap closes the
// socket. (An unbind to a server that has not answered could be a second
// write to a peer already gone, which would raise SIGPIPE.)
class LdapHandle {
 public:
  LdapHandle() = default;
  LdapHandle(const LdapHandle&) = delete;
  LdapHandle& operator=(const LdapHandle&) = delete;
  ~LdapHandle() {
    if (!ld_) return;
    if (answered_)
      ::ldap_unbind_ext(ld_, nullptr, nullptr);
    else
      ::ldap_destroy(ld_);
  }

  // Hands `socket`, connected to `url`, to libldap. False (the socket closed)
  // when libldap cannot take it.
  bool Open(Socket socket, const std::string& url) {
    const int fd = socket.Fd();
    if (::ldap_init_fd(fd, LDAP_PROTO_TCP, url.c_str(), &ld_) != LDAP_SUCCESS || !ld_) {
      ld_ = nullptr;
      return false;  // `socket` still owns the descriptor and closes it
    }
    socket.Release();  // libldap's now
    fd_ = fd;
    const int version = LDAP_VERSION3;
    ::ldap_set_option(ld_, LDAP_OPT_PROTOCOL_VERSION, &version);
    ::ldap_set_option(ld_, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    return true;
  }

  LDAP* Get() const { return ld_; }
  int Fd() const { return fd_; }
  void Answered() { answered_ = true; }

 private:
  LDAP* ld_ = nullptr;
  int fd_ = -1;
  bool answered_ = false;
};

// The anonymous simple bind over `ldap`: true when the server accepts it
// before `deadline`.
Task<bool> BindAnonymously(EventLoop& loop, LdapHandle& ldap, Deadline deadline) {
  // No name and no password: a name with an empty password would not be
  // anonymous, and servers refuse it (53, unwilling to perform).
  berval empty{0, nullptr};
  int id = 0;
  if (::ldap_sasl_bind(ldap.Get(), "", LDAP_SASL_SIMPLE, &empty, nullptr, nullptr, &id) != LDAP_SUCCESS)
    co_return false;
  for (;;) {
    if (!co_await Ready(loop, ldap.Fd(), EPOLLIN, deadline)) co_return false;
    timeval noWait{0, 0};
    LDAPMessage* answer = nullptr;
    const int type = ::ldap_result(ldap.Get(), id, LDAP_MSG_ALL, &noWait, &answer);
    if (type == 0) continue;  // only part of the answer has come
    if (type != LDAP_RES_BIND) {
      if (answer) ::ldap_msgfree(answer);
      co_return false;  // the server closed, or answered garbage
    }
    ldap.Answered();
    int result = LDAP_OTHER;
    if (::ldap_parse_result(ldap.Get(), answer, &result, nullptr, nullptr, nullptr, nullptr, 1) != LDAP_SUCCESS)
      co_return false;
    co_return result == LDAP_SUCCESS;
  }
}

}  // namespace

Task<HostTestResult> TestLdap(const TestContext& t) {
  if (!co_await LdapLibrary::Loaded(t.loop, t.deadline)) co_return HostTestResult{false, {}};
  auto c = co_await OpenTcp(t.loop, t.host, t.port, nullptr, t.deadline);
  if (!c || t.loop.WaitsEnded()) co_return HostTestResult{false, {}};
  Socket socket = c->TakeSocket();
  // libldap wants the server's URL, though it never connects to it.
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (::getpeername(socket.Fd(), reinterpret_cast<sockaddr*>(&peer), &length) != 0)
    co_return HostTestResult{false, {}};
  Address address;
  address.storage = peer;
  address.length = length;
  address.family = peer.ss_family;
  const auto urlHost = HostForUrl(NumericHost(address));
  if (!urlHost) co_return HostTestResult{false, {}};
  LdapHandle ldap;
  if (!ldap.Open(std::move(socket), "ldap://" + *urlHost + ":" + std::to_string(t.port)))
    co_return HostTestResult{false, {}};
  const bool bound = co_await BindAnonymously(t.loop, ldap, t.deadline);
  co_return HostTestResult{bound, {}};
}

}  // namespace korvane::host_probes
