#pragma once
// A child process of the test itself, so the test can find it in /proc, end
// it and reap it. The destructor kills and reaps it if it still runs.

#include <sys/types.h>

#include <string>
#include <vector>

namespace korvane::test {

class ChildProcess {
 public:
  // Starts argv[0] (searched in PATH) with its arguments; Pid() is -1 when
  // it could not start.
  explicit ChildProcess(const std::vector<std::string>& argv);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }
  // Waits for the child to end and returns its wait status; -1 when it was
  // reaped already.
  int Reap();
  // Waits (at most about 30 s) until the child has ended without reaping it,
  // so it stays a zombie. False when it did not end.
  bool WaitUntilZombie() const;

 private:
  pid_t pid_ = -1;
};

}  // namespace korvane::test
