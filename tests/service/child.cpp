/*
 * Starts a test's program with posix_spawn, with standard input from /dev/null and both output
 * streams appended to one temporary file. The pid is kept so the test can signal the child, poll
 * for its end and read that file. Wait polls waitpid without blocking and keeps the first end it
 * sees. Later Wait calls, Signal and the destructor all use that stored end instead of touching a
 * reaped pid. The destructor kills and reaps a child still running, then removes the output file.
 * WaitFor and RunToEnd are polling helpers on steady-clock deadlines.
 */
#include "child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "test_support.h"

extern char** environ;

namespace korvane::test {

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  char name[] = "/tmp/korvane-child-XXXXXX";
  const int fd = ::mkstemp(name);
  // Without an output file nothing is spawned; pid_ stays -1, so Started() is false and Wait
  // returns empty.
  if (fd < 0) return;
  ::close(fd);
  outputFile_ = name;
  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) envStrings.emplace_back(*e);
  for (const auto& add : env) {
    // The key keeps its "=", so an added "PATH=..." replaces only PATH and not, say, PATHX.
    const auto key = add.substr(0, add.find('=') + 1);
    std::erase_if(envStrings, [&](const std::string& s) { return s.starts_with(key); });
    envStrings.push_back(add);
  }
  std::vector<char*> envp, args;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  // A copy is made because exec-style argument arrays need non-const char pointers.
  std::vector<std::string> argCopy = argv;
  for (auto& s : argCopy) args.push_back(s.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outputFile_.c_str(), O_WRONLY | O_APPEND, 0);
  // Applied after the open, so standard error shares standard output's file and append position.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] must be a path. On failure pid_ stays -1.
  if (::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
}

Child::~Child() {
  if (pid_ > 0 && !end_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (!outputFile_.empty()) ::unlink(outputFile_.c_str());
}

void Child::Signal(int sig) const {
  if (pid_ > 0 && !end_) ::kill(pid_, sig);
}

std::optional<ChildEnd> Child::Wait(std::chrono::milliseconds limit) {
  // Returns the stored end, or empty for a child that never started.
  if (end_ || pid_ <= 0) return end_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child runs, so the loop sleeps 5 ms and tries
    // again.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      ChildEnd e;
      e.exited = WIFEXITED(status);
      e.exitCode = e.exited ? WEXITSTATUS(status) : -1;
      e.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
      end_ = e;
      return end_;
    }
    // The deadline is checked after a poll, so a zero limit still looks once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string Child::Output() const { return outputFile_.empty() ? std::string() : ReadFileBytes(outputFile_); }

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

ChildEnd RunToEnd(const std::vector<std::string>& argv, const std::vector<std::string>& env, std::string* output) {
  Child child(argv, env);
  const auto end = child.Wait(std::chrono::seconds(60));
  if (output) *output = child.Output();
  // A run that outlasts 60 s gives a default ChildEnd, with exited false and exitCode -1. The
  // child's destructor then kills it.
  return end.value_or(ChildEnd{});
}

}  // namespace korvane::test
