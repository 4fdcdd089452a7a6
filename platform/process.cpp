#include "korvane/platform/file_io.h"
#include "korvane/platform/process.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <coroutine>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <fstream>
#include <string>
#include <set>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "korvane/platform/event_loop.h"
#include "korvane/platform/loop_task.h"

extern char** environ;

namespace korvane {

namespace {

// Time-outs here wait on a real child process, so they run on the machine's
// steady clock, not on CurrentClock(): an injected test clock whose time only
// moves on sleeps would end a real program's time-out before it had a chance
// (and a clock that never moves would wait for ever).
using Clock = std::chrono::steady_clock;

struct Pipe {
  int fd[2] = {-1, -1};
  bool Open() { return ::pipe2(fd, O_CLOEXEC) == 0; }
  void CloseRead() { CloseOne(0); }
  void CloseWrite() { CloseOne(1); }
  void CloseOne(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
  ~Pipe() {
    CloseOne(0);
    CloseOne(1);
  }
};

// Everything the child needs, prepared before fork so that the child calls
// only async-signal-safe functions.
struct Prepared {
  std::vector<std::string> args;
  std::vector<char*> argv;
  std::vector<std::string> envStrings;
  std::vector<char*> envp;
  std::vector<std::string> pathCandidates;  // full paths to try in order
};

Prepared Prepare(const std::vector<std::string>& argvIn, const ProcessOptions& options) {
  Prepared p;
  p.args = argvIn;
  for (auto& a : p.args) p.argv.push_back(a.data());
  p.argv.push_back(nullptr);

  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    const auto eq = entry.find('=');
    bool replaced = false;
    for (const auto& extra : options.environment)
      if (eq != std::string::npos && extra.compare(0, eq + 1, entry, 0, eq + 1) == 0) replaced = true;
    if (!replaced) p.envStrings.push_back(std::move(entry));
  }
  for (const auto& extra : options.environment) p.envStrings.push_back(extra);
  for (auto& s : p.envStrings) p.envp.push_back(s.data());
  p.envp.push_back(nullptr);

  const std::string& file = argvIn[0];
  if (file.find('/') != std::string::npos) {
    p.pathCandidates.push_back(file);
  } else {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
      const auto colon = dirs.find(':', start);
      std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      if (dir.empty()) dir = ".";
      p.pathCandidates.push_back(dir + "/" + file);
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  return p;
}

// As the output descriptor of ExecChild: standard output and error stay.
constexpr int kInheritOutput = -2;

// In the child: set up and exec; on failure write errno to ErrFd and exit.
[[noreturn]] void ExecChild(const Prepared& p, const ProcessOptions& options, int outFd, int errFd) {
  // Restore default signal handling and an empty mask for the new program.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);

  // Close-on-exec: the program gets /dev/null only as the descriptors it is
  // duplicated to, never as an extra one.
  const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull >= 0) ::dup2(devnull, 0);
  const int out = outFd >= 0 ? outFd : devnull;
  if (out >= 0 && outFd != kInheritOutput) {
    ::dup2(out, 1);
    ::dup2(out, 2);
  }
  // Opened as one of the standard descriptors (they were closed): keep it.
  if (devnull >= 0 && devnull <= 2) ::fcntl(devnull, F_SETFD, 0);
  // The program gets the three standard descriptors and nothing else, even
  // where another part of the process opened one without close-on-exec.
  // Marked rather than closed: ErrFd reports a failed exec.
#if defined(SYS_close_range) && defined(CLOSE_RANGE_CLOEXEC)
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
#endif
  {
    const long maxFd = std::min<long>(::sysconf(_SC_OPEN_MAX), 65536);
    for (int fd = 3; fd < maxFd; ++fd) (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  if (!options.workingDir.empty() && ::chdir(options.workingDir.c_str()) != 0) {
    const int err = errno;
    (void)!::write(errFd, &err, sizeof err);
    ::_exit(127);
  }
  int lastErr = ENOENT;
  for (const auto& candidate : p.pathCandidates) {
    ::execve(candidate.c_str(), p.argv.data(), p.envp.data());
    if (errno != ENOENT || lastErr == ENOENT) lastErr = errno;
  }
  (void)!::write(errFd, &lastErr, sizeof lastErr);
  ::_exit(127);
}

// Forks of this process, one at a time: the kernel copies the process's
// address space under one lock anyway, so they never ran side by side, but
// here a fork waiting its turn can still be refused once its group has begun
// to stop. In a storm of starts a fork may wait its turn for a second;
// without this it would start its program well after the stop. The turn is
// the process's (forks are), never a group's.
std::mutex forkMutex;

// Forks and execs the program as a child of the caller (leading a process
// group of its own with `ownGroup`; `outFd` < 0: output to /dev/null, -2:
// the caller's). The pid, or -1 with `error` set when it could not start
// (ECANCELED: `group` is stopping).
pid_t ForkAndExec(const Prepared& prepared, const ProcessOptions& options, int outFd, bool ownGroup,
                  const ProgramGroup* group, int& error) {
  Pipe status;  // exec failure report (closed by a successful exec)
  if (!status.Open()) {
    error = errno;
    return -1;
  }
  std::unique_lock turn(forkMutex);
  if (group && group->Refusing()) {
    error = ECANCELED;
    return -1;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    error = errno;
    return -1;
  }
  if (pid == 0) {
    if (ownGroup) (void)::setpgid(0, 0);
    ExecChild(prepared, options, outFd, status.fd[1]);
  }
  turn.unlock();
  // Both sides set the group: whichever runs first, it exists before the
  // caller can signal it.
  if (ownGroup) (void)::setpgid(pid, pid);
  status.CloseWrite();
  int err = 0;
  if (::read(status.fd[0], &err, sizeof err) == sizeof err) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    error = err;
    return -1;
  }
  return pid;
}

void ReadAvailable(int fd, std::string& out, bool& open) {
  char buf[4096];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  if (n > 0)
    out.append(buf, static_cast<std::size_t>(n));
  else if (n == 0 || (errno != EINTR && errno != EAGAIN))
    open = false;
}

}  // namespace

// A program to wait for under a group, from its admission to its end.
class ProgramGroup::Member {
 public:
  // How End tells a wait that does not look at the group itself (one on a
  // loop): called with the grace, under the group's lock, so it only hands
  // the news on.
  using EndNotice = std::function<void(std::chrono::milliseconds grace)>;

  explicit Member(ProgramGroup* group) : group_(group) {}
  // Through the refusal: false once the group is stopping. Always true
  // without a group.
  bool Admit() {
    if (!group_) return true;
    std::lock_guard lock(group_->mutex_);
    if (group_->refusing_) return false;
    ++group_->starting_;
    admitted_ = true;
    return true;
  }
  // The start is over: `program` (-1: none started) is on the group's list,
  // and End tells `onEnd` (when given), at once when the group is ending
  // already.
  void Started(pid_t program, EndNotice onEnd) {
    if (!group_) return;
    std::lock_guard lock(group_->mutex_);
    --group_->starting_;
    admitted_ = false;
    if (program > 0) {
      group_->pids_.insert(pid_ = program);
      if (onEnd) {
        onEnd_ = std::move(onEnd);
        group_->told_.insert(this);
        if (group_->ending_) onEnd_(std::chrono::milliseconds(group_->graceMs_.load()));
      }
    }
    group_->changed_.notify_all();
  }
  // The group ends its programs; how long after SIGTERM SIGKILL follows.
  std::optional<std::chrono::milliseconds> Ending() const {
    if (!group_ || !group_->ending_) return std::nullopt;
    return std::chrono::milliseconds(group_->graceMs_.load());
  }
  ~Member() {
    if (!group_ || (!admitted_ && pid_ < 0)) return;
    std::lock_guard lock(group_->mutex_);
    if (admitted_) --group_->starting_;
    if (pid_ > 0) group_->pids_.erase(pid_);
    if (onEnd_) group_->told_.erase(this);
    group_->changed_.notify_all();
  }
  Member(const Member&) = delete;
  Member& operator=(const Member&) = delete;

 private:
  friend class ProgramGroup;
  ProgramGroup* group_;
  bool admitted_ = false;
  pid_t pid_ = -1;
  EndNotice onEnd_;
};

void ProgramGroup::Refuse() {
  // The flag first: a fork waiting its turn tests it once it has the turn,
  // so it is refused however long the turn was taken. Then the turn itself,
  // once: a fork that had the turn before the flag was set is done with it
  // when Refuse returns.
  {
    std::lock_guard lock(mutex_);
    refusing_ = true;
  }
  std::lock_guard turn(forkMutex);
}

std::unique_lock<std::mutex> HoldForkTurn() { return std::unique_lock(forkMutex); }

namespace {
thread_local ProgramGroup* threadGroup = nullptr;
}  // namespace

ProgramGroup* ThreadProgramGroup() { return threadGroup; }

ThreadProgramGroupScope::ThreadProgramGroupScope(ProgramGroup* group) : previous_(threadGroup) {
  threadGroup = group;
}

ThreadProgramGroupScope::~ThreadProgramGroupScope() { threadGroup = previous_; }

int ProgramGroup::End(std::chrono::milliseconds grace) {
  Refuse();
  std::unique_lock lock(mutex_);
  graceMs_ = grace.count();
  ending_ = true;
  // Each waiting RunProcess sees the stop within a few milliseconds and ends
  // its own program (it alone may signal the group: it knows when its
  // program is reaped, after which the group id may be handed on); a wait
  // on a loop is told, and its loop ends the program.
  for (Member* member : told_) member->onEnd_(grace);
  changed_.wait_until(lock, Clock::now() + grace + kProgramReapMargin,
                      [this] { return starting_ == 0 && pids_.empty(); });
  return starting_ + static_cast<int>(pids_.size());
}

void ProgramGroup::Allow() {
  std::lock_guard lock(mutex_);
  refusing_ = false;
  ending_ = false;
}

std::size_t RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? std::size_t{1} << 20 : static_cast<std::size_t>(limit.rlim_cur);
}

namespace {

// A detached start shares nothing with a waited one (no output, no group
// record, nothing to reap), so it is a path of its own: fork, new session,
// fork again so init adopts the program.
ProcessResult StartDetached(const Prepared& prepared, const ProcessOptions& options) {
  ProcessResult result;
  Pipe status;  // exec failure report (closed by a successful exec)
  if (!status.Open()) {
    result.error = errno;
    return result;
  }
  Pipe pidPipe;
  if (!pidPipe.Open()) {
    result.error = errno;
    return result;
  }
  std::unique_lock turn(forkMutex);
  if (options.group && options.group->Refusing()) {
    result.error = ECANCELED;
    result.stopped = true;
    return result;
  }
  const pid_t first = ::fork();
  if (first < 0) {
    result.error = errno;
    return result;
  }
  if (first == 0) {
    ::setsid();
    const pid_t second = ::fork();
    if (second < 0) {
      const int err = errno;
      (void)!::write(status.fd[1], &err, sizeof err);
      ::_exit(127);
    }
    if (second > 0) {
      // The program leads a process group of its own, so that a stop can
      // reach every process it starts. Both sides set it: whichever runs
      // first, the group exists before the pid is handed back.
      (void)::setpgid(second, second);
      (void)!::write(pidPipe.fd[1], &second, sizeof second);
      ::_exit(0);
    }
    (void)::setpgid(0, 0);
    ExecChild(prepared, options, -1, status.fd[1]);
  }
  turn.unlock();
  status.CloseWrite();
  pidPipe.CloseWrite();
  ::waitpid(first, nullptr, 0);
  pid_t program = -1;
  const bool gotPid = ::read(pidPipe.fd[0], &program, sizeof program) == sizeof program;
  int err = 0;
  if (::read(status.fd[0], &err, sizeof err) == sizeof err) {
    result.error = err;
    return result;
  }
  result.started = gotPid;
  result.pid = program;
  if (!gotPid) result.error = ECHILD;
  return result;
}

// The group must know of a waited program from before its fork to its end,
// so admission, fork and the group's record go together. The pid, or -1 when
// nothing started (`result` says why).
pid_t StartWaited(const Prepared& prepared, const ProcessOptions& options, Pipe& output, ProgramGroup::Member& waited,
                  ProgramGroup::Member::EndNotice onEnd, ProcessResult& result) {
  if (!waited.Admit()) {
    result.error = ECANCELED;
    result.stopped = true;
    return -1;
  }
  // The program leads a group of its own, so that a time-out or the end of
  // the caller reaches whatever it started in turn.
  const pid_t pid =
      ForkAndExec(prepared, options, options.captureOutput ? output.fd[1] : -1, true, options.group, result.error);
  output.CloseWrite();
  waited.Started(pid, std::move(onEnd));
  if (pid < 0) {
    result.stopped = result.error == ECANCELED;
    return -1;
  }
  result.started = true;
  result.pid = pid;
  return pid;
}

// What RunProcess and RunProcessOnLoop share before their wait: the check of
// `argv`, the preparation, a detached start (which ends there), the output
// pipe, the group's admission and the fork. The pid of the program to wait
// for, or -1 when there is none (`result` is then the whole result).
pid_t BeginRun(const std::vector<std::string>& argv, const ProcessOptions& options, Pipe& output,
               ProgramGroup::Member& waited, ProgramGroup::Member::EndNotice onEnd, ProcessResult& result) {
  if (argv.empty() || argv[0].empty()) {
    result.error = ENOENT;
    return -1;
  }
  const Prepared prepared = Prepare(argv, options);
  if (!options.wait) {
    result = StartDetached(prepared, options);
    return -1;
  }
  if (options.captureOutput && !output.Open()) {
    result.error = errno;
    return -1;
  }
  return StartWaited(prepared, options, output, waited, std::move(onEnd), result);
}

// Two reasons end a waited program (its time-out, its group's stop), with
// one SIGTERM and one SIGKILL between them: the earlier deadline wins.
struct EndRequest {
  bool termSent = false;
  Clock::time_point killAt{};

  // The time-out has come: SIGTERM now (unless the group's end sent it
  // already), SIGKILL `killGrace` later.
  void TimeOut(pid_t pid, std::chrono::milliseconds killGrace, Clock::time_point now, ProcessResult& result) {
    if (termSent) return;
    ::kill(-pid, SIGTERM);
    termSent = true;
    result.timedOut = true;
    killAt = now + killGrace;
  }
  // The group ends its programs: SIGTERM now (unless sent already), SIGKILL
  // `grace` later or at the time-out's kill, whichever comes first.
  void GroupEnds(pid_t pid, std::chrono::milliseconds grace, Clock::time_point now, ProcessResult& result) {
    if (result.stopped) return;
    result.stopped = true;
    const auto stopKillAt = now + grace;
    if (!termSent) ::kill(-pid, SIGTERM);
    killAt = termSent ? std::min(killAt, stopKillAt) : stopKillAt;
    termSent = true;
  }
  // A thread that looks now and then (RunProcess): whichever is due.
  void Follow(pid_t pid, const ProcessOptions& options, const ProgramGroup::Member& waited, Clock::time_point start,
              ProcessResult& result) {
    const auto now = Clock::now();
    if (options.timeout && now - start >= *options.timeout) TimeOut(pid, options.killGrace, now, result);
    if (const auto grace = waited.Ending()) GroupEnds(pid, *grace, now, result);
    if (termSent && now >= killAt) ::kill(-pid, SIGKILL);
  }
};

// Looked at without reaping: until the program is reaped its pid, and so its
// group id, cannot be handed on, so the group may still be signalled. True
// once there is nothing more to wait for (reaped into `wstatus`, or lost).
bool LookAndReap(pid_t pid, bool termSent, int& wstatus) {
  siginfo_t info{};
  const int looked = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  if (looked == 0 && info.si_pid == pid) {
    // Asked to end, it has: what it started and left in its group (a
    // child that ignores SIGTERM) goes with it.
    if (termSent) ::kill(-pid, SIGKILL);
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    return true;
  }
  return looked < 0 && errno != EINTR;
}

// The pause between two looks doubles as the time to read the output, so a
// program that writes much never blocks on a full pipe.
void ReadOrPause(int outFd, bool& outOpen, std::string& output) {
  if (outOpen) {
    pollfd pfd{outFd, POLLIN, 0};
    if (::poll(&pfd, 1, 10) > 0) ReadAvailable(outFd, output, outOpen);
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// What the program wrote just before its end is still in the pipe; at most
// `most` bytes more are read (a loop's thread must not read for ever from a
// pipe that something left behind keeps filling).
void DrainOutput(int outFd, bool& outOpen, std::string& output,
                 std::size_t most = std::numeric_limits<std::size_t>::max()) {
  const std::size_t before = output.size();
  while (outOpen && output.size() - before < most) {
    pollfd pfd{outFd, POLLIN, 0};
    if (::poll(&pfd, 1, 0) <= 0) break;
    ReadAvailable(outFd, output, outOpen);
  }
}

// Until the program is reaped it is ended when due and its output read; the
// wait status.
int WaitForEnd(pid_t pid, const ProcessOptions& options, const ProgramGroup::Member& waited, int outFd, bool& outOpen,
               ProcessResult& result) {
  const auto start = Clock::now();
  EndRequest end;
  int wstatus = 0;
  while (!LookAndReap(pid, end.termSent, wstatus)) {
    end.Follow(pid, options, waited, start, result);
    ReadOrPause(outFd, outOpen, result.output);
  }
  return wstatus;
}

// The caller reads how the program ended from the result, not a wait status.
void RecordEnd(int wstatus, ProcessResult& result) {
  if (WIFEXITED(wstatus)) {
    result.exited = true;
    result.exitCode = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    result.signal = WTERMSIG(wstatus);
  }
}

// The most one look of a loop's wait reads from the output pipe: the loop
// serves others between two reads.
constexpr std::size_t kLoopReadBytes = std::size_t{1} << 20;

// One program waited for on a loop, from its fork to its end. Shared by the
// loop's watches, timers and posted notices, which may outlive the wait
// (they then find it finished and do nothing). Touched by the starting
// thread until Begin, then by the loop's thread alone.
class LoopWait : public std::enable_shared_from_this<LoopWait> {
 public:
  LoopWait(EventLoop& loop, const ProcessOptions& options)
      : loop_(loop), timeout_(options.timeout), killGrace_(options.killGrace) {}
  ~LoopWait() {
    if (pidFd_ >= 0) ::close(pidFd_);
  }
  LoopWait(const LoopWait&) = delete;
  LoopWait& operator=(const LoopWait&) = delete;

  // The started program, its output's read end (-1: none, owned by the
  // caller, open until the wait has ended) and its result so far.
  void Take(pid_t pid, int outFd, ProcessResult result) {
    pid_ = pid;
    outFd_ = outFd;
    outOpen_ = outFd >= 0;
    result_ = std::move(result);
    started_ = Clock::now();
    pidFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  }
  // Waits on the loop; `waiting` goes on on the loop's thread once the
  // program has been reaped.
  void Begin(std::coroutine_handle<> waiting) {
    waiting_ = waiting;
    if (loop_.InLoopThread())
      Watch();
    else
      loop_.Post([self = shared_from_this()] { self->Watch(); });
  }
  // The group ends its programs (posted to the loop by End).
  void GroupEnds(std::chrono::milliseconds grace) {
    if (finished_) return;
    if (!begun_) {
      // Told before the wait began on the loop: applied when it begins.
      pendingGrace_ = grace;
      return;
    }
    end_.GroupEnds(pid_, grace, Clock::now(), result_);
    ScheduleKill();
  }
  ProcessResult TakeResult() { return std::move(result_); }

 private:
  void Watch() {
    begun_ = true;
    const auto self = shared_from_this();
    bool looking = pidFd_ < 0;
    if (!looking) {
      try {
        loop_.Watch(pidFd_, EPOLLIN, [self](std::uint32_t) { self->Look(); });
        watchingPid_ = true;
      } catch (const std::exception&) {
        looking = true;  // the loop refuses the watch: it looks instead
      }
    }
    if (outOpen_) {
      try {
        loop_.Watch(outFd_, EPOLLIN, [self](std::uint32_t) { self->ReadOutput(); });
        watchingOut_ = true;
      } catch (const std::exception&) {
        looking = true;
      }
    }
    if (timeout_) {
      timeoutTimer_ = loop_.After(started_ + *timeout_ - Clock::now(), [self] { self->TimeOut(); });
    }
    if (pendingGrace_) GroupEnds(*pendingGrace_);
    // A program that ended before its watch began has a readable pid
    // descriptor at once; the task is never resumed from within Begin.
    if (looking) LookLater();
  }

  void LookLater() {
    lookTimer_ = loop_.After(kProgramLookInterval, [self = shared_from_this()] {
      self->lookTimer_ = 0;
      if (self->finished_) return;
      if (!self->watchingOut_) DrainOutput(self->outFd_, self->outOpen_, self->result_.output, kLoopReadBytes);
      self->Look();
      if (!self->finished_) self->LookLater();
    });
  }

  void ReadOutput() {
    if (finished_) return;
    ReadAvailable(outFd_, result_.output, outOpen_);
    if (!outOpen_) {
      loop_.Unwatch(outFd_);
      watchingOut_ = false;
    }
  }

  void TimeOut() {
    timeoutTimer_ = 0;
    if (finished_) return;
    end_.TimeOut(pid_, killGrace_, Clock::now(), result_);
    ScheduleKill();
  }

  void ScheduleKill() {
    if (!end_.termSent) return;
    if (killTimer_) loop_.Cancel(killTimer_);
    killTimer_ = loop_.After(end_.killAt - Clock::now(), [self = shared_from_this()] {
      self->killTimer_ = 0;
      if (!self->finished_) ::kill(-self->pid_, SIGKILL);
    });
  }

  void Look() {
    if (finished_) return;
    int wstatus = 0;
    if (!LookAndReap(pid_, end_.termSent, wstatus)) return;
    finished_ = true;
    if (watchingPid_) loop_.Unwatch(pidFd_);
    for (const EventLoop::TimerId timer : {timeoutTimer_, killTimer_, lookTimer_})
      if (timer) loop_.Cancel(timer);
    if (watchingOut_) loop_.Unwatch(outFd_);
    DrainOutput(outFd_, outOpen_, result_.output, kLoopReadBytes);
    RecordEnd(wstatus, result_);
    // The last act: the task may end, and free its hold on this wait, before
    // resume returns (the caller's callback holds it meanwhile).
    waiting_.resume();
  }

  EventLoop& loop_;
  const std::optional<std::chrono::milliseconds> timeout_;
  const std::chrono::milliseconds killGrace_;
  pid_t pid_ = -1;
  int pidFd_ = -1;
  int outFd_ = -1;
  bool outOpen_ = false;
  ProcessResult result_;
  Clock::time_point started_{};
  std::coroutine_handle<> waiting_;
  // Loop thread only, from Begin on.
  bool begun_ = false;
  bool finished_ = false;
  bool watchingPid_ = false;
  bool watchingOut_ = false;
  std::optional<std::chrono::milliseconds> pendingGrace_;
  EndRequest end_;
  EventLoop::TimerId timeoutTimer_ = 0;
  EventLoop::TimerId killTimer_ = 0;
  EventLoop::TimerId lookTimer_ = 0;
};

// Suspends the task until the loop has reaped its program.
struct ProgramReaped {
  std::shared_ptr<LoopWait> wait;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> waiting) {
    // The loop may resume (and end) the task before Begin returns: the wait
    // is held here, not through the task's frame.
    const std::shared_ptr<LoopWait> held = wait;
    held->Begin(waiting);
  }
  void await_resume() const noexcept {}
};

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  ProcessResult result;
  Pipe output;
  ProgramGroup::Member waited(options.group);
  const pid_t pid = BeginRun(argv, options, output, waited, nullptr, result);
  if (pid < 0) return result;
  bool outOpen = output.fd[0] >= 0;
  const int wstatus = WaitForEnd(pid, options, waited, output.fd[0], outOpen, result);
  DrainOutput(output.fd[0], outOpen, result.output);
  RecordEnd(wstatus, result);
  return result;
}

Task<ProcessResult> RunProcessOnLoop(EventLoop& loop, std::vector<std::string> argv, ProcessOptions options) {
  ProcessResult result;
  Pipe output;
  ProgramGroup::Member waited(options.group);
  const auto wait = std::make_shared<LoopWait>(loop, options);
  // The group's End reaches the wait through its loop, which alone touches
  // it once it waits.
  ProgramGroup::Member::EndNotice onEnd = [&loop, wait](std::chrono::milliseconds grace) {
    loop.Post([wait, grace] { wait->GroupEnds(grace); });
  };
  const pid_t pid = BeginRun(argv, options, output, waited, std::move(onEnd), result);
  if (pid < 0) co_return result;
  wait->Take(pid, output.fd[0], std::move(result));
  // A named awaiter: GCC 12 frees the shared pointer of a braced
  // temporary awaited in place (`co_await ProgramReaped{wait}`) too early.
  ProgramReaped reaped{wait};
  co_await reaped;
  co_return wait->TakeResult();
}

bool ProcessAlive(pid_t pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  // A zombie still answers kill(); its state in /proc tells.
  const std::optional<std::string> stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat || stat->empty()) return false;
  const std::string& line = *stat;
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

}  // namespace korvane

namespace korvane {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options) {
  if (argv.empty() || argv[0].empty()) {
    error_ = ENOENT;
    return;
  }
  ProcessOptions runOptions;
  runOptions.workingDir = options.workingDir;
  runOptions.environment = options.environment;
  const Prepared prepared = Prepare(argv, runOptions);
  pid_ = ForkAndExec(prepared, runOptions, options.inheritOutput ? kInheritOutput : -1, options.ownProcessGroup,
                     options.group, error_);
  if (pid_ > 0) pidFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) ReapIfEnded();
  if (pidFd_ >= 0) ::close(pidFd_);
}

bool ChildProcess::ReapIfEnded() {
  std::lock_guard lock(mutex_);
  if (status_) return true;
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (r == pid_) {
    status_ = status;
  } else if (r < 0) {
    status_ = 0;  // not our child any more (reaped elsewhere): it has ended
  }
  return status_.has_value();
}

bool ChildProcess::WaitFor(std::optional<std::chrono::milliseconds> limit) {
  if (pid_ <= 0) return false;
  // A real program is waited on, so the machine's steady clock counts.
  const auto deadline = limit ? Clock::now() + *limit : Clock::time_point::max();
  for (;;) {
    if (ReapIfEnded()) return true;
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return false;
    // Without a pid descriptor (an old kernel) the wait looks again every
    // 10 ms.
    const long long leftMs = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    int waitMs = -1;
    if (pidFd_ < 0)
      waitMs = static_cast<int>(std::min<long long>(leftMs, 10));
    else if (limit)
      waitMs = static_cast<int>(std::min<long long>(leftMs, 3600 * 1000));
    if (pidFd_ >= 0) {
      pollfd pfd{pidFd_, POLLIN, 0};
      (void)::poll(&pfd, 1, waitMs);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
    }
  }
}

std::optional<int> ChildProcess::ExitStatus() const {
  std::lock_guard lock(mutex_);
  return status_;
}

bool ChildProcess::Signal(int signal, bool group) {
  std::lock_guard lock(mutex_);
  if (pid_ <= 0 || status_) return false;
  return ::kill(group ? -pid_ : pid_, signal) == 0;
}

}  // namespace korvane
