/*
 * Tests the outbox polling engine on its own, plus the process-table check it relies on. A
 * TSMSEngine is built on a fake running-program table and a fake launcher. The table records each
 * name it is asked about and answers from one flag. The launcher records each start and can act as
 * the sender by deleting the request. Each RunPass finds the first request in the outbox, sets
 * aside a request the previous sender left behind, and starts a sender only when none runs.
 * PollOutbox repeats passes at kSmsPollPeriod on the injected clock until Terminate. The last
 * fixture checks MachinePrograms against a real, renamed copy of sleep, including as a zombie.
 */
#include "korvane/delivery/sms_gateway_engine.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "korvane/delivery/running_programs.h"
#include "korvane/platform/process_table.h"
#include "manual_clock.h"
#include "test_support.h"

namespace korvane {
namespace {

// The name of a running process by the suite's naming rule; empty for a
// zombie or a process that is gone.
std::optional<std::string> NameOf(pid_t pid) {
  // An absent entry stands for both a zombie and a process that has ended, as RunningProgramsTest
  // checks with waitid before reaping.
  const auto entry = ProcProcessTable().Read(pid);
  if (!entry) return std::nullopt;
  return entry->name;
}

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class FakePrograms : public RunningPrograms {
 public:
  // The lock lets the engine's own thread, started by Start, call in while the test thread changes
  // running.
  bool IsProgramRunning(std::string_view fileName) override {
    std::lock_guard<std::mutex> lock(mutex);
    asked.emplace_back(fileName);
    return running;
  }
  std::mutex mutex;
  bool running = false;
  std::vector<std::string> asked;
};

// Records each start; can play the sender by removing the request.
class FakeLauncher : public SenderLauncher {
 public:
  // onLaunch runs under the lock before the notify, so by the time WaitForStarts wakes, a request
  // the fake sender removes is already gone; every launch reports success to the engine.
  bool Launch(const std::string& program, const std::string& requestName) override {
    std::lock_guard<std::mutex> lock(mutex);
    programs.push_back(program);
    started.push_back(requestName);
    if (onLaunch) onLaunch(requestName);
    changed.notify_all();
    return true;
  }
  // Returns false if fewer than count starts arrive within 30 seconds, so the test fails instead
  // of hanging.
  bool WaitForStarts(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 30s, [&] { return started.size() >= count; });
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> programs;
  std::vector<std::string> started;
  std::function<void(const std::string&)> onLaunch;
};

class SmsGatewayPolling : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(outDir); }
  // The content is only a section header; the fakes never read it, and the set-aside tests compare
  // it byte for byte after the move.
  void AddRequest(const std::string& name) { test::WriteFileBytes(outDir + name, "[SMS]\r\n"); }
  // The lines of sms.log that name `request`.
  std::vector<std::string> LogLinesAbout(const std::string& request) const {
    std::vector<std::string> lines;
    // A missing log gives no lines, which is what a request the engine never logged should yield.
    if (!test::FileExists(logFile)) return lines;
    std::istringstream in(test::ReadFileBytes(logFile));
    for (std::string line; std::getline(in, line);)
      if (line.find("Request " + request + " ") != std::string::npos) lines.push_back(line);
    return lines;
  }

  test::TempDir dir;
  const std::string outDir = dir.Path() + "/SMS/Out/";
  const std::string errorDir = dir.Path() + "/SMS/OutError/";
  const std::string logFile = dir.Path() + "/SMS/sms.log";
  const std::string sender = dir.Path() + "/SMS/TextoraPanel";
  FakePrograms processes;
  FakeLauncher launcher;
  // The engine takes the sender path from a callback; the file there is never created, which
  // matters only to the real launcher in MissingSenderProgramStartsNothingAndKeepsTheRequest.
  TSMSEngine engine{outDir, processes, launcher, [this] { return sender; }};
};

struct PassCase {
  std::vector<std::string> files;
  bool senderRunning;
  std::vector<std::string> expected;
};

TEST_F(SmsGatewayPolling, PassOffersOnlyTheFirstRequestWhenNoSenderRuns) {
  const PassCase cases[] = {
      {{"b.sms", "a.SMS", "c.sms"}, false, {"a.SMS"}},
      {{"b.sms", "a.SMS", "c.sms"}, true, {}},
      {{}, false, {}},
      // Requests being written, other files and folders are not requests.
      {{".18_53_3140517.sms.tmp", ".hidden.sms", "z.sms"}, false, {"z.sms"}},
      {{"note.txt", "sms", "x.sms.failed"}, false, {}},
  };
  // Every case rebuilds the outbox and clears the fakes' records, because the engine and the fakes
  // live across the whole loop.
  for (const auto& c : cases) {
    fs::remove_all(outDir);
    fs::create_directories(outDir);
    for (const auto& f : c.files) AddRequest(f);
    processes.running = c.senderRunning;
    launcher.started.clear();
    launcher.programs.clear();
    processes.asked.clear();

    // RunPass is true only when it started a sender, so it must match whether any request was
    // expected.
    EXPECT_EQ(engine.RunPass(), !c.expected.empty()) << ::testing::PrintToString(c.files);
    EXPECT_EQ(launcher.started, c.expected) << ::testing::PrintToString(c.files);
    if (!c.expected.empty()) {
      EXPECT_EQ(launcher.programs, std::vector<std::string>{sender});
      // The engine asks about the sender by its bare file name, not its full path.
      EXPECT_EQ(processes.asked, std::vector<std::string>{"TextoraPanel"});
    }
  }
}

TEST_F(SmsGatewayPolling, RequestTheSenderLeftBehindIsSetAsideAndTheNextGoesOut) {
  // The "sender" takes nothing: it can neither send nor move its request.
  AddRequest("a.sms");
  AddRequest("b.sms");
  // The first pass hands a.sms to the sender; the engine remembers it as the request offered last.
  EXPECT_TRUE(engine.RunPass());
  // While the sender still runs, its request is its own.
  processes.running = true;
  EXPECT_FALSE(engine.RunPass());
  EXPECT_TRUE(test::FileExists(outDir + "a.sms"));
  processes.running = false;
  // The sender is gone, yet a.sms remains: this pass moves it to OutError, logs one line about it,
  // and offers b.sms in the same pass.
  EXPECT_TRUE(engine.RunPass());
  EXPECT_EQ(launcher.started, (std::vector<std::string>{"a.sms", "b.sms"}));
  EXPECT_FALSE(test::FileExists(outDir + "a.sms"));
  EXPECT_EQ(test::ReadFileBytes(errorDir + "a.sms"), "[SMS]\r\n");
  const auto lines = LogLinesAbout("a.sms");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("left in the queue by the SMS sender"), std::string::npos) << lines[0];
  EXPECT_TRUE(LogLinesAbout("b.sms").empty()) << "b.sms is the sender's now";
}

TEST_F(SmsGatewayPolling, RequestThatCannotBeSetAsideIsPassedOverWithOneLogLine) {
  // A plain file where OutError belongs makes every move into it fail.
  test::WriteFileBytes(errorDir.substr(0, errorDir.size() - 1), "a file where the folder belongs");
  AddRequest("a.sms");
  AddRequest("b.sms");
  // Trace: pass 1 offers a; pass 2 finds a left behind, cannot move it, passes it over and offers
  // b; pass 3 does the same for b; passes 4 and 5 find only passed-over names and start nothing.
  for (int pass = 0; pass < 5; ++pass) engine.RunPass();
  EXPECT_EQ(launcher.started, (std::vector<std::string>{"a.sms", "b.sms"})) << "each offered once, none again";
  EXPECT_TRUE(test::FileExists(outDir + "a.sms"));
  EXPECT_TRUE(test::FileExists(outDir + "b.sms"));
  for (const auto* name : {"a.sms", "b.sms"}) {
    const auto lines = LogLinesAbout(name);
    ASSERT_EQ(lines.size(), 1u) << name;
    EXPECT_NE(lines[0].find("passed over until the gateway restarts"), std::string::npos) << lines[0];
  }
  // A new request still goes out.
  AddRequest("c.sms");
  // Passed-over names are skipped rather than blocking the queue, so a later request is still
  // found.
  EXPECT_TRUE(engine.RunPass());
  EXPECT_EQ(launcher.started.back(), "c.sms");
}

TEST_F(SmsGatewayPolling, NamesTheSenderRefusesAreSetAsideAndDotsInsideANameAreNot) {
  AddRequest("0\\evil.sms");
  AddRequest("10..x.sms");
  // "0\\evil.sms" sorts first but holds a backslash, which IsPlainRequestName rejects in the
  // sender tests; the pass moves it to OutError and offers the next request instead.
  EXPECT_TRUE(engine.RunPass());
  EXPECT_EQ(launcher.started, std::vector<std::string>{"10..x.sms"});
  EXPECT_TRUE(test::FileExists(errorDir + "0\\evil.sms"));
  EXPECT_FALSE(test::FileExists(outDir + "0\\evil.sms"));
  const auto lines = LogLinesAbout("0\\evil.sms");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("has a name the SMS sender refuses"), std::string::npos) << lines[0];
}

TEST_F(SmsGatewayPolling, FolderNamedLikeARequestIsSkipped) {
  fs::create_directories(outDir + "a.sms");
  AddRequest("b.sms");
  // A directory named a.sms is skipped; a missing folder yields nullopt rather than an error.
  EXPECT_EQ(FirstSmsRequest(outDir), "b.sms");
  EXPECT_EQ(FirstSmsRequest(dir.Path() + "/missing/"), std::nullopt);
}

TEST_F(SmsGatewayPolling, RequestsGoOutOneByOnePassAfterPass) {
  test::ManualClock clock;
  // ScopedClock routes the engine's sleeps to the manual clock, so each sleep advances it at once
  // and by exactly one period.
  ScopedClock scope(clock);
  for (const auto* name : {"3.sms", "1.sms", "2.sms"}) AddRequest(name);
  // The "sender" takes its request; after the third the gateway is stopped.
  launcher.onLaunch = [&](const std::string& name) {
    fs::remove(outDir + name);
    // Terminate inside the third launch ends PollOutbox before a third sleep; without it,
    // PollOutbox would keep polling an empty outbox.
    if (launcher.started.size() == 3) engine.Terminate();
  };
  const auto before = clock.SteadyNow();
  engine.PollOutbox();
  EXPECT_EQ(launcher.started, (std::vector<std::string>{"1.sms", "2.sms", "3.sms"}));
  // One pass every 5 seconds: the third start came after two sleeps.
  EXPECT_EQ(clock.SteadyNow() - before, 2 * kSmsPollPeriod);
}

TEST_F(SmsGatewayPolling, StopWhileSleepingEndsPromptlyAndStartsNothingMore) {
  AddRequest("a.sms");
  processes.running = false;
  // Start runs the polling on the engine's own thread; the test learns of the first start through
  // the launcher's condition variable.
  engine.Start();
  ASSERT_TRUE(launcher.WaitForStarts(1));
  // The thread now sleeps its 5 seconds.
  const auto before = std::chrono::steady_clock::now();
  engine.Terminate();
  engine.WaitFor();
  // Less than 4 seconds shows that Terminate cuts the 5 second sleep short rather than waiting it
  // out.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 4s);
  // After Terminate the engine refuses further launches, so the request still in the outbox is not
  // started again.
  EXPECT_FALSE(engine.LaunchSender("a.sms"));
  EXPECT_EQ(launcher.started.size(), 1u);
}

TEST_F(SmsGatewayPolling, MissingSenderProgramStartsNothingAndKeepsTheRequest) {
  AddRequest("a.sms");
  ProcessSenderLauncher real;
  // The real launcher is asked to start a program file that does not exist; the pass reports no
  // start and leaves the request for a later pass.
  TSMSEngine gateway(outDir, processes, real, [this] { return sender; });
  EXPECT_FALSE(gateway.RunPass());
  EXPECT_TRUE(test::FileExists(outDir + "a.sms"));
}

// The running programs on real processes: a copy of "sleep" under a name of
// its own.
class RunningProgramsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid in the name keeps test runs that happen at the same time from seeing each other's
    // probe.
    name = "KvTableProbe" + std::to_string(::getpid());
    program = dir.File(name);
    fs::copy_file("/bin/sleep", program);
  }
  pid_t Spawn(const char* seconds) {
    const pid_t pid = ::fork();
    // In the child, exec replaces the image; _exit(127) ends a child whose exec failed without
    // running the parent's cleanup or gtest.
    if (pid == 0) {
      ::execl(program.c_str(), program.c_str(), seconds, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return pid;
  }
  // Waits until the kernel shows the child as a zombie (it is not reaped).
  static bool WaitForZombie(pid_t pid) {
    // WNOWAIT reports the exit but leaves the child unreaped, so it stays a zombie for the checks;
    // 600 tries at 50 ms give up after 30 seconds.
    for (int i = 0; i < 600; ++i) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
        return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  bool WaitForName(pid_t pid) {
    // Right after fork, the child still carries the test binary's name; polling until the probe's
    // name shows waits for exec to take effect.
    for (int i = 0; i < 600; ++i) {
      if (NameOf(pid) == name) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  test::TempDir dir;
  std::string name;
  std::string program;
  MachinePrograms table;
};

TEST_F(RunningProgramsTest, RunningProgramIsFoundByFileNameWithoutRegardToCase) {
  const pid_t pid = Spawn("60");
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitForName(pid));
  EXPECT_TRUE(table.IsProgramRunning(name));
  std::string upper = name;
  // The cast to unsigned char keeps std::toupper defined for bytes above 127.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(table.IsProgramRunning(upper));
  // A name that only starts with the probe's name must not match.
  EXPECT_FALSE(table.IsProgramRunning(name + "x"));

  // Ended but not yet reaped: a zombie is not running.
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(WaitForZombie(pid));
  EXPECT_EQ(NameOf(pid), std::nullopt);
  EXPECT_FALSE(table.IsProgramRunning(name));
  ::waitpid(pid, nullptr, 0);
}

}  // namespace
}  // namespace korvane
