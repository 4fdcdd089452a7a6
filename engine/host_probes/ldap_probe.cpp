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
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "host_type_probes.h"
#include "korvane/common/net_client.h"
#include "korvane/engine/check_seam.h"

namespace korvane::host_probes {

namespace {

// libldap's first use (ReadyLdapLibrary, host_probes.h) is made once per
// process on a thread of its own, never on a loop: it may block on the
// system resolver for its whole time-out. The LDAP tests that come before
// its end wait for it on their loops, each within its time-out or until its
// loop's waits end.
class LdapLibrary {
 public:
  // Starts the first use unless it was started.
  static void Start() noexcept {
    State& state = Shared();
    std::lock_guard lock(state.mutex);
    StartLocked(state);
  }
  static bool Ready() { return Shared().ready.load(std::memory_order_acquire); }
  static std::size_t Waiting() {
    State& state = Shared();
    std::lock_guard lock(state.mutex);
    return state.waiters.size();
  }
  // The library reads as not ready again until a first use made by
  // `firstUse` ends.
  static LdapFirstUseFunction SetFirstUse(LdapFirstUseFunction firstUse) {
    State& state = Shared();
    std::lock_guard lock(state.mutex);
    ++state.generation;
    state.started = false;
    state.ready.store(false, std::memory_order_release);
    return Seam().Set(std::move(firstUse));
  }

  // Awaits the library's readiness; true when it is ready. Awaited on the
  // loop's thread.
  class Loaded {
   public:
    Loaded(EventLoop& loop, Deadline deadline) : loop_(loop), deadline_(deadline) {}
    bool await_ready() const noexcept { return Ready() || Clock::now() >= deadline_ || loop_.WaitsEnded(); }
    bool await_suspend(std::coroutine_handle<> waiting) {
      auto claim = std::make_shared<Claim>();
      // The timer's callback owns the withdrawal: when it has run, or is
      // cancelled, or is dropped with its loop, the wake-up leaves the list
      // (a test that gave up takes no room while the first use goes on) and
      // its claim is taken (nothing posts to a loop that may be gone).
      auto withdrawal = std::make_shared<Withdrawal>(claim);
      const EventLoop::TimerId timer = loop_.AtDeadline(deadline_, [withdrawal, waiting] {
        if (withdrawal->claim->Take()) waiting.resume();
      });
      // Runs on the first use's thread once it has ended, or here when it
      // has already. The test still waits while its claim is not taken, so
      // its loop is still there.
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
        state.waiters.emplace(claim.get(), std::move(wake));
      } catch (...) {
        lock.unlock();
        loop_.Cancel(timer);  // on the loop's thread: it has not run
        throw;
      }
      // Normally the engine started it when it loaded its monitors; a test
      // that finds it not started (no thread could be made then, or no
      // engine asked) starts it, and without a thread now its timer ends it.
      StartLocked(state);
      return true;
    }
    bool await_resume() const noexcept { return Ready(); }

   private:
    EventLoop& loop_;
    Deadline deadline_;
  };

 private:
  // Who resumes a waiting test: the first use's thread or the test's timer,
  // the first to take it.
  struct Claim {
    std::mutex mutex;
    bool taken = false;
    bool Take() {
      std::lock_guard lock(mutex);
      return !std::exchange(taken, true);
    }
  };

  // Withdraws a test's wake-up when it goes (with the timer's callback that
  // holds it): takes the claim and takes the wake-up off the list, unless
  // the first use's end took it off already.
  struct Withdrawal {
    std::shared_ptr<Claim> claim;
    explicit Withdrawal(std::shared_ptr<Claim> c) : claim(std::move(c)) {}
    Withdrawal(const Withdrawal&) = delete;
    Withdrawal& operator=(const Withdrawal&) = delete;
    ~Withdrawal() {
      claim->Take();
      State& state = Shared();
      std::lock_guard lock(state.mutex);
      state.waiters.erase(claim.get());
    }
  };

  struct State {
    std::mutex mutex;
    std::atomic<bool> ready{false};
    bool started = false;
    // Counts the settings of the first use (SetFirstUse): only a first use
    // of the current one makes the library ready.
    std::uint64_t generation = 0;
    // The tests waiting for it, by their claims; a test leaves when it
    // gives up (Withdrawal).
    std::unordered_map<const Claim*, std::function<void()>> waiters;
  };
  // Never destroyed: the first use's thread may still run while the process
  // ends.
  static State& Shared() {
    static State* const state = new State;
    return *state;
  }
  static CheckSeam<LdapFirstUseFunction>& Seam() {
    static CheckSeam<LdapFirstUseFunction> seam(MakeLdapFirstUse);
    return seam;
  }

  // With `state`'s mutex held.
  static void StartLocked(State& state) noexcept {
    if (state.started) return;
    try {
      std::thread(MakeFirstUse, state.generation, Seam().Get()).detach();
      state.started = true;
    } catch (...) {
      // No thread (or no room for it) now: the next test, or the next
      // engine's start, tries again.
    }
  }

  static void MakeFirstUse(std::uint64_t generation, const LdapFirstUseFunction& firstUse) noexcept {
    try {
      firstUse();
    } catch (...) {
      // Only a test's first use raises; libldap then readies itself at the
      // first bind, which is all the built-in one would have done.
    }
    State& state = Shared();
    std::unordered_map<const Claim*, std::function<void()>> waiting;
    {
      std::lock_guard lock(state.mutex);
      if (state.generation != generation) return;  // set anew meanwhile: that one's first use decides
      state.ready.store(true, std::memory_order_release);
      waiting.swap(state.waiters);
    }
    for (auto& entry : waiting) entry.second();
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
  const Clock::time_point asked = Clock::now();
  if (!co_await LdapLibrary::Loaded(t.loop, t.deadline)) {
    // Nothing went to the server: its test is still to be made. (A stop
    // meanwhile makes it a stopped one.)
    HostTestResult notBegun;
    notBegun.notBegun = "the LDAP library was not ready within the test's time-out";
    co_return notBegun;
  }
  // The time waited for the library is not the server's: it gets its whole
  // time-out from here.
  const Deadline deadline = t.deadline + (Clock::now() - asked);
  auto c = co_await OpenTcp(t.loop, t.host, t.port, nullptr, deadline);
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
  const bool bound = co_await BindAnonymously(t.loop, ldap, deadline);
  co_return HostTestResult{bound, {}};
}

}  // namespace korvane::host_probes

namespace korvane {

void ReadyLdapLibrary() { host_probes::LdapLibrary::Start(); }

bool LdapLibraryReady() { return host_probes::LdapLibrary::Ready(); }

std::size_t LdapTestsWaitingForLibrary() { return host_probes::LdapLibrary::Waiting(); }

void MakeLdapFirstUse() {
  // libldap readies its global state unguarded, so two first uses must not
  // run at once: one left from a former setting of the first use (a test's)
  // and the new one are taken in turn.
  static std::mutex* const oneAtATime = new std::mutex;
  std::lock_guard lock(*oneAtATime);
  int version = 0;
  ::ldap_get_option(nullptr, LDAP_OPT_PROTOCOL_VERSION, &version);  // the library's first use
}

LdapFirstUseFunction SetLdapFirstUse(LdapFirstUseFunction firstUse) {
  return host_probes::LdapLibrary::SetFirstUse(std::move(firstUse));
}

}  // namespace korvane
