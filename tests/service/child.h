#pragma once
// A program started by a test and held as the test's own child, so the test
// can signal it and read how it ended; standard error is collected.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace korvane::test {

struct ChildEnd {
  bool exited = false;
  int exitCode = -1;
  int signal = 0;
};

class Child {
 public:
  // Starts Argv with the test's environment plus Env ("NAME=value").
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  ~Child();  // kills and reaps a child that still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  void Signal(int sig) const;
  // Waits up to Limit for the end; empty when it still runs.
  std::optional<ChildEnd> Wait(std::chrono::milliseconds limit);
  // Standard output and error so far (complete after Wait).
  std::string Output() const;

 private:
  pid_t pid_ = -1;
  std::string outputFile_;
  std::optional<ChildEnd> end_;
};

// Polls Condition every 10 ms for up to Limit.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(20));

// Runs Argv to its end (at most 60 s).
ChildEnd RunToEnd(const std::vector<std::string>& argv, const std::vector<std::string>& env, std::string* output);

}  // namespace korvane::test
