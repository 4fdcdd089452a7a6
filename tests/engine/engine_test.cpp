// The worker and the check frame, end to end on the service check.

#include "korvane/engine/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include "engine_fixture.h"
#include "korvane/platform/event_loop.h"
#include "korvane/config/monitoring.h"
#include "korvane/engine/alerter.h"
#include "korvane/engine/check_kinds.h"
#include "korvane/engine/check_probes.h"
#include "korvane/engine/check_programs.h"
#include "korvane/engine/engine_console.h"
#include "korvane/engine/odbc_probe.h"
#include "korvane/platform/file_search.h"
#include "korvane/common/paths.h"

namespace korvane::test {
namespace {

class EngineTest : public EngineFixture {
 protected:
  // The pass numbers (from 1) in which "Temp.ini" Checks grew.
  std::vector<int> TestedPasses(Engine& engine, int passes) {
    std::vector<int> tested;
    int last = 0;
    for (int p = 1; p <= passes; ++p) {
      Pass(engine);
      const int checks = std::stoi(Temp("Checks"));
      if (checks != last) tested.push_back(p);
      last = checks;
    }
    return tested;
  }
};

TEST_F(EngineTest, CountdownFollowsTheInterval) {
  struct Case { const char* interval; std::vector<int> passes; } cases[] = {
      {"5 minute(s)", {1, 6, 11}},
      {"ERROR", {1, 61}},
      {"0 minute(s)", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
  };
  for (const Case& c : cases) {
    WriteFileBytes(MonitorFile(), ServiceSection(0, "Demo Service", c.interval));
    WriteFileBytes(install_.File("Temp.ini"), "");
    IniFile::ClearCache();
    auto engine = Start();
    const int passes = c.passes.back() == 61 ? 65 : 12;
    EXPECT_EQ(TestedPasses(*engine, passes), c.passes) << c.interval;
  }
}

TEST_F(EngineTest, FailureThenPassEndToEnd) {
  WriteFileBytes(MonitorFile(), ServiceSection(0, "Demo Service", "1 minute(s)"));
  notifier_->SetActionResults({"restarted"});
  auto engine = Start();
  services_->Script("demo", {ServiceStatus{kServiceStopped, 0, 0}});
  Pass(*engine);
  EXPECT_EQ(Read("0", "Status"), "Not running");
  EXPECT_EQ(Read("0", "Alerts"), "1");
  EXPECT_EQ(Temp("Alerts"), "1");
  EXPECT_EQ(Temp("Checks"), "1");
  EXPECT_EQ(Temp("Tray"), "1");
  EXPECT_EQ(engine->MonitorAt(0).FailureCount, 1);
  EXPECT_TRUE(engine->MonitorAt(0).ActionsDone);
  EXPECT_NE(LogText().find("The service Demo Service is not running (127.0.0.1)"), std::string::npos) << LogText();
  ASSERT_EQ(notifier_->Calls().size(), 2u);
  EXPECT_EQ(notifier_->Calls()[1], (RecordingNotifier::Call{"failure", 0, "TServiceMon", -1, {"restarted"}}));

  services_->Script("demo", {ServiceStatus{kServiceRunning, 0, 0}});
  notifier_->Clear();
  Pass(*engine);
  Pass(*engine);
  Pass(*engine);
  EXPECT_EQ(notifier_->Kinds(), std::vector<std::string>{"backok"}) << "back to normal exactly once";
  EXPECT_EQ(Read("0", "Status"), "OK");
  EXPECT_EQ(engine->MonitorAt(0).FailureCount, 0);
  EXPECT_EQ(Temp("Checks"), "4");
  EXPECT_EQ(engine->MonitorAt(0).PassCount, 4);
  const auto rows = DatabaseRows();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], "127.0.0.1|Demo Service|2|1");
  EXPECT_EQ(rows[1], "127.0.0.1|Demo Service|1|1");
}

TEST_F(EngineTest, UnreadableStateAndUnknownServiceFail) {
  WriteFileBytes(MonitorFile(), ServiceSection(0, "Demo Service", "1 minute(s)") +
                                    ServiceSection(1, "No Such Service", "1 minute(s)") +
                                    ServiceSection(2, "?", "1 minute(s)"));
  services_->Script("demo", {std::nullopt});
  auto engine = Start();
  Pass(*engine);
  EXPECT_EQ(Read("0", "Status"), "Not running") << "an unreadable state is a failure";
  EXPECT_EQ(Read("1", "Status"), "Not running");
  EXPECT_EQ(Read("2", "Status"), "<missing>") << "\"?\" is never tested";
  EXPECT_EQ(engine->MonitorAt(2).Countdown, 1);
}

TEST_F(EngineTest, StatusesLandInTheirOwnSectionsAroundAnUnknownType) {
  WriteFileBytes(MonitorFile(), ServiceSection(0, "Demo Service", "1 minute(s)") +
                                    "[1]\r\nMonitoryType=TOASTER\r\nStatus=untouched\r\n" +
                                    ServiceSection(2, "No Such Service", "1 minute(s)"));
  auto engine = Start();
  ASSERT_EQ(engine->MonitorCount(), 2u);
  Pass(*engine);
  EXPECT_EQ(Read("0", "Status"), "OK");
  EXPECT_EQ(Read("1", "Status"), "untouched");
  EXPECT_EQ(Read("2", "Status"), "Not running");
  EXPECT_EQ(Read("2", "Alerts"), "1");
  EXPECT_EQ(notifier_->Calls().back().index, 2);
}

TEST_F(EngineTest, RewrittenSectionRetiresTheMonitor) {
  WriteFileBytes(MonitorFile(), ServiceSection(0, "Demo Service", "1 minute(s)") +
                                    ServiceSection(1, "Demo Service", "1 minute(s)"));
  auto engine = Start();
  Pass(*engine);
  // The window removed monitor 0: the old section 1 is now section 0, and
  // section 1 holds a file monitor.
  WriteFileBytes(MonitorFile(), ServiceSection(0, "Demo Service", "1 minute(s)") +
                                    "[1]\r\nMonitoryType=FILE\r\nFilename=/tmp/x\r\n");
  IniFile::ClearCache();
  Pass(*engine);
  Pass(*engine);
  EXPECT_EQ(Read("1", "Status"), "<missing>");
  EXPECT_EQ(Read("1", "Filename"), "/tmp/x");
  EXPECT_NE(LogText().find("Monitor 1 (SERVICE) is no longer in the monitor file"), std::string::npos);
  EXPECT_EQ(engine->ChecksStarted(), 2 + 1 + 1);
}

// A kind whose test waits until the test lets it go, or throws.
struct Gate {
  std::mutex mutex;
  std::condition_variable wake;
  bool open = false;
  int entered = 0;
};

CheckKind TestKind(Gate* gate, bool throws) {
  CheckKind kind = ServiceCheck();
  kind.test = [gate, throws](CheckRun&) -> bool {
    if (throws) throw std::runtime_error("probe exploded");
    std::unique_lock lock(gate->mutex);
    ++gate->entered;
    gate->wake.notify_all();
    gate->wake.wait(lock, [gate] { return gate->open; });
    return true;
  };
  return kind;
}

// Each pass writes its own lines, in section order: for every monitor the
// worker's line and the line of its kind with the time of the pass, then the
// line of its checks' end.
TEST_F(EngineTest, EachPassWritesItsConsoleLinesOnce) {
  WriteFileBytes(MonitorFile(), ServiceSection(0, "Demo Service", "1 minute(s)") +
                                    ServiceSection(1, "Demo Service", "1 minute(s)"));
  std::ostringstream console;
  EngineOptions options;
  options.notifier = notifier_;
  options.reportDelay = std::chrono::milliseconds(0);
  options.console = &console;
  options.groupStatusWrites = true;
  Engine engine(options);
  engine.Initialize();
  const auto passText = [](const std::string& time) {
    return "\nProcessing worker thread...\nChecking service at " + time +
           "\n\nProcessing worker thread...\nChecking service at " + time + "\nPass ";
  };
  std::vector<std::string> passes;
  for (const char* time : {"12:00:00", "12:01:00"}) {
    console.str("");
    Pass(engine);
    passes.push_back(console.str());
    SCOPED_TRACE(time);
    EXPECT_EQ(passes.back().substr(0, passText(time).size()), passText(time));
    EXPECT_NE(passes.back().find("checks ended after", passText(time).size()), std::string::npos);
  }
  EXPECT_NE(passes[1].find("Pass 2 checks ended"), std::string::npos);
}

// The checks' own console lines (the drive check's "Status: OK" and
// "Status: Bad") go to the engine's console, ahead of the end of their
// pass, and nowhere without one.
TEST_F(EngineTest, CheckConsoleLinesGoToTheEnginesConsoleOnly) {
  WriteFileBytes(MonitorFile(), Section(0, "DRIVE", "Drive=C:\r\nFreeSpace=100\r\nSizeValue=Bytes\r\n") +
                                    Section(1, "DRIVE", "Drive=D:\r\nFreeSpace=100\r\nSizeValue=Bytes\r\n"));
  SetFreeSpaceProbe([](std::string_view path) {
    return std::optional<std::int64_t>(path.find("C$") != std::string_view::npos ? 1000 : 10);
  });
  // Whatever reaches the process's standard output meanwhile.
  std::ostringstream standardOutput;
  std::streambuf* const before = std::cout.rdbuf(standardOutput.rdbuf());
  struct Restore {
    std::streambuf* buffer;
    ~Restore() {
      std::cout.rdbuf(buffer);
      SetFreeSpaceProbe(nullptr);
    }
  } restore{before};

  auto silent = Start();
  Pass(*silent);
  EXPECT_EQ(Read("0", "Status"), "OK");
  silent.reset();

  std::ostringstream console;
  EngineOptions options;
  options.notifier = notifier_;
  options.reportDelay = std::chrono::milliseconds(0);
  options.console = &console;
  auto engine = std::make_unique<Engine>(options);
  engine->Initialize();
  Pass(*engine);
  engine.reset();
  const std::string text = console.str();
  const auto passEnd = text.find("Pass 1 checks ended");
  ASSERT_NE(passEnd, std::string::npos) << text;
  EXPECT_LT(text.find("\nStatus: OK\n"), passEnd) << text;
  EXPECT_LT(text.find("\nStatus: Bad\n"), passEnd) << text;
  EXPECT_EQ(standardOutput.str(), "") << "no engine here writes to the process's standard output";
}

// The console takes lines from many threads at once (the checks) while the
// engine writes its own text: every line arrives once and whole, and each
// thread's lines in the order it added them.
TEST(EngineConsole, LinesOfManyThreadsArriveOnceWholeAndInOrder) {
  std::ostringstream stream;
  EngineConsole console;
  console.SetStream(&stream);
  constexpr int kThreads = 8;
  constexpr int kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&console, t] {
      for (int i = 0; i < kLines; ++i) console.AddCheckLine("check " + std::to_string(t) + " line " + std::to_string(i));
    });
  for (int i = 0; i < 200; ++i) console.WriteLine("engine line " + std::to_string(i));
  for (auto& thread : threads) thread.join();
  console.Flush();

  std::istringstream lines(stream.str());
  std::vector<int> next(kThreads, 0);
  int engineLines = 0;
  for (std::string line; std::getline(lines, line);) {
    int t = 0, i = 0;
    if (std::sscanf(line.c_str(), "check %d line %d", &t, &i) == 2) {
      ASSERT_TRUE(t >= 0 && t < kThreads) << line;
      EXPECT_EQ(i, next[t]++) << line;
    } else {
      EXPECT_EQ(line, "engine line " + std::to_string(engineLines++));
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines) << "thread " << t;
  EXPECT_EQ(engineLines, 200);
}

TEST_F(EngineTest, BusyMonitorIsNotStartedTwice) {
  WriteFileBytes(MonitorFile(), ServiceSection(0, "Demo Service", "1 minute(s)"));
  Gate gate;
  const CheckKind kind = TestKind(&gate, false);
  auto engine = Start(nullptr, {&kind});
  engine->RunPass();
  {
    std::unique_lock lock(gate.mutex);
    gate.wake.wait(lock, [&] { return gate.entered == 1; });
  }
  engine->RunPass();
  engine->RunPass();
  EXPECT_EQ(engine->ChecksStarted(), 1);
  {
    std::lock_guard lock(gate.mutex);
    gate.open = true;
  }
  gate.wake.notify_all();
  ASSERT_TRUE(engine->WaitIdle(std::chrono::seconds(30)));
  engine->RunPass();
  ASSERT_TRUE(engine->WaitIdle(std::chrono::seconds(30)));
  EXPECT_EQ(engine->ChecksStarted(), 2);
}

TEST_F(EngineTest, ThrowingCheckLeavesTheEngineRunning) {
  WriteFileBytes(MonitorFile(), ServiceSection(0, "Demo Service", "1 minute(s)") +
                                    ServiceSection(1, "Demo Service", "1 minute(s)"));
  const CheckKind kind = TestKind(nullptr, true);
  auto engine = Start(nullptr, {&kind});
  Pass(*engine);
  Pass(*engine);
  EXPECT_EQ(engine->ChecksStarted(), 4);
  EXPECT_NE(LogText().find("Check of monitor 1 (SERVICE) ended: probe exploded"), std::string::npos) << LogText();
}

TEST_F(EngineTest, LogThatCannotBeWrittenNeverSuppressesTheNotice) {
  WriteFileBytes(MonitorFile(), ServiceSection(0, "Demo Service", "1 minute(s)"));
  services_->Script("demo", {ServiceStatus{kServiceStopped, 0, 0}});
  std::filesystem::remove_all(install_.File("Log"));
  notifier_->SetThrowOnActions(true);
  auto engine = Start();
  Pass(*engine);
  EXPECT_EQ(notifier_->Kinds(), (std::vector<std::string>{"actions", "failure"}));
  EXPECT_TRUE(engine->MonitorAt(0).ActionsDone);
  EXPECT_EQ(Read("0", "Status"), "Not running");
}

TEST_F(EngineTest, BadMonitorFilesNeverStopTheEngine) {
  const std::string files[] = {"", std::string("\0\xff\x01[\0]", 6), "[0]\r\nMonitoryType=SERV", "[0]\r\nDisplayName=x\r\n",
                               "[0]\r\nMonitoryType=SERVICE\r\nDisplayName=Demo Service\r\nCheckInterval=abc\r\n"
                               "[0Schedule]\r\n0=junk\r\n"};
  for (const std::string& bytes : files) {
    WriteFileBytes(MonitorFile(), bytes);
    IniFile::ClearCache();
    auto engine = Start();
    Pass(*engine);
    Pass(*engine);
  }
  EXPECT_EQ(Read("0", "Status"), "<missing>") << "a garbage schedule never matches";
}

TEST_F(EngineTest, FirstPassResetsAlertsAndNotified) {
  WriteFileBytes(MonitorFile(), ServiceSection(0, "Demo Service", "5 minute(s)") + "Alerts=9\r\nNotified=1\r\n" +
                                    "[1]\r\nMonitoryType=PRINTER\r\nAlerts=3\r\n");
  auto engine = Start();
  EXPECT_EQ(Read("0", "Notified"), "0");
  Pass(*engine);
  EXPECT_EQ(Read("0", "Alerts"), "0");
  EXPECT_EQ(Read("1", "Alerts"), "0");
  EXPECT_EQ(engine->ChecksStarted(), 1) << "printers are never checked";
}

TEST_F(EngineTest, OdbcCheckRecordsOfflineAndOk) {
  WriteFileBytes(MonitorFile(), "[0]\r\nMonitoryType=SQL\r\nUserDSN=Books\r\nCheckInterval=1 minute(s)\r\n"
                                "NotifiyBackups=1\r\nScheduleMonitoring=1\r\n[0Schedule]\r\n0=7, 00:00 - 23:59\r\n");
  bool up = false;
  const auto previous = SetOdbcConnectionTest([&up](std::string_view dsn, std::string_view, std::string_view) {
    return up && dsn == "Books";
  });
  auto engine = Start();
  Pass(*engine);
  EXPECT_EQ(Read("0", "Status"), "Offline");
  EXPECT_EQ(Temp("Alerts"), "1");
  EXPECT_NE(LogText().find("Cannot connect to the ODBC data source Books (Books)"), std::string::npos);
  EXPECT_EQ(notifier_->Kinds(), (std::vector<std::string>{"actions", "failure"}));
  EXPECT_EQ(notifier_->Calls()[1].className, "TSQLServerMon");
  up = true;
  Pass(*engine);
  Pass(*engine);
  EXPECT_EQ(Read("0", "Status"), "OK");
  EXPECT_EQ(notifier_->Kinds(), (std::vector<std::string>{"actions", "failure", "backok"}));
  EXPECT_EQ(DatabaseRows().front(), "127.0.0.1|Books|2|5");
  SetOdbcConnectionTest(previous);
}

// Checks run on a fixed set of threads: beyond them a check waits for a
// free one, and every monitor is still checked in the pass.
TEST_F(EngineTest, ChecksBeyondTheThreadsWaitForAFreeOne) {
  std::string sections;
  for (int i = 0; i < 12; ++i) sections += ServiceSection(i, "Demo Service", "1 minute(s)");
  WriteFileBytes(MonitorFile(), sections);
  std::atomic<int> running{0}, most{0}, tested{0};
  CheckKind kind = ServiceCheck();
  kind.test = [&](CheckRun&) {
    const int now = ++running;
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    --running;
    ++tested;
    return true;
  };
  SetPoolSizes(2, 2);
  auto engine = Start(nullptr, {&kind});
  Pass(*engine);
  EXPECT_EQ(tested.load(), 12);
  EXPECT_LE(most.load(), 2);
  EXPECT_EQ(Temp("Checks"), "12");
}

// A test that ends on another thread (a web page fetched among many) still
// runs the whole frame; one that cannot start ends its check, so the
// monitor is checked again in the next pass.
TEST_F(EngineTest, TestStartedElsewhereFinishesTheFrame) {
  WriteFileBytes(MonitorFile(), ServiceSection(0, "Demo Service", "1 minute(s)") +
                                    ServiceSection(1, "Demo Service", "1 minute(s)"));
  std::vector<std::thread> fetchers;
  std::mutex fetchersMutex;
  CheckKind kind = ServiceCheck();
  kind.startTest = [&](CheckRun& run, std::function<void(bool)> done) {
    if (run.Index() == 1) throw std::runtime_error("no fetch today");
    std::lock_guard lock(fetchersMutex);
    fetchers.emplace_back([done] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      done(false);
    });
  };
  auto engine = Start(nullptr, {&kind});
  Pass(*engine);
  Pass(*engine);
  for (auto& t : fetchers) t.join();
  EXPECT_EQ(Read("0", "Status"), "Not running");
  EXPECT_EQ(Read("0", "Alerts"), "2");
  EXPECT_EQ(engine->ChecksStarted(), 4);
  EXPECT_NE(LogText().find("Check of monitor 1 (SERVICE) ended: no fetch today"), std::string::npos) << LogText();
}

// With grouped writes and reads once per pass (as KorvaneEngine runs) a
// pass reads each section once; a changed interval or schedule still takes
// effect in the next pass.
TEST_F(EngineTest, ChangedSettingsTakeEffectWithReadsOncePerPass) {
  WriteFileBytes(MonitorFile(), ServiceSection(0, "Demo Service", "1 minute(s)"));
  auto engine = Start(nullptr, {}, true);
  const auto passes = [&](int count) {
    for (int p = 0; p < count; ++p) Pass(*engine);
    EXPECT_TRUE(engine->FlushStatusFiles());
    return Temp("Checks");
  };
  EXPECT_EQ(passes(2), "2");
  // Every third minute from now on: the next test re-arms the countdown.
  WriteFileBytes(MonitorFile(), ServiceSection(0, "Demo Service", "3 minute(s)"));
  EXPECT_EQ(passes(1), "3");
  EXPECT_EQ(passes(2), "3");
  EXPECT_EQ(passes(1), "4");
  // A schedule that is closed now: no further test.
  std::string closed = ServiceSection(0, "Demo Service", "1 minute(s)");
  closed.replace(closed.find("0=7, 00:00 - 23:59"), 18, "0=7, 00:00 - 00:01");
  WriteFileBytes(MonitorFile(), closed);
  EXPECT_EQ(passes(5), "4");
}

// Corrective actions run on the notice pool, not on a check thread: with one
// thread for local checks, a second failing monitor is still checked while
// the first one's actions take their time.
TEST_F(EngineTest, ACheckWaitingForItsActionsLetsOthersRun) {
  WriteFileBytes(MonitorFile(), ServiceSection(0, "Demo Service", "1 minute(s)") +
                                    ServiceSection(1, "Demo Service", "1 minute(s)"));
  struct SlowActions final : Notifier {
    std::mutex mutex;
    std::condition_variable wake;
    int entered = 0;
    std::vector<std::string> RunActions(const Notice&) override {
      std::unique_lock lock(mutex);
      ++entered;
      wake.notify_all();
      // Both checks are here at once, or the first one gives up waiting.
      wake.wait_for(lock, std::chrono::seconds(10), [this] { return entered == 2; });
      return {};
    }
    void SendFailureAlert(const Notice&, const std::vector<std::string>&) override {}
    void SendBackOkAlert(const Notice&) override {}
  };
  auto notifier = std::make_shared<SlowActions>();
  services_->Script("demo", {ServiceStatus{kServiceStopped, 0, 0}, ServiceStatus{kServiceStopped, 0, 0}});
  SetPoolSizes(1, 1);
  auto engine = Start(notifier);
  engine->RunPass();
  bool bothAtOnce = false;
  {
    std::unique_lock lock(notifier->mutex);
    bothAtOnce = notifier->wake.wait_for(lock, std::chrono::seconds(10), [&] { return notifier->entered == 2; });
  }
  ASSERT_TRUE(engine->WaitIdle(std::chrono::seconds(60)));
  EXPECT_TRUE(bothAtOnce);
  EXPECT_EQ(Read("1", "Alerts"), "1");
}

// A notifier that pauses before its actions as the engine's does, and
// records what it was asked, in order.
class PausingNotifier final : public Notifier {
 public:
  explicit PausingNotifier(std::chrono::milliseconds pause) : pause_(pause) {}
  std::chrono::milliseconds PauseBeforeActions() const override { return pause_; }
  std::vector<std::string> RunActions(const Notice& notice) override {
    Record("actions " + std::to_string(notice.index) + (notice.stop && notice.stop->Began() ? " (stopping)" : ""));
    if (onActions) onActions(notice);
    return {};
  }
  void SendFailureAlert(const Notice& notice, const std::vector<std::string>&) override {
    Record("alert " + std::to_string(notice.index));
  }
  void SendBackOkAlert(const Notice&) override {}
  void Record(const std::string& event) {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
  }
  std::vector<std::string> Events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::function<void(const Notice&)> onActions;

 private:
  std::chrono::milliseconds pause_;
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

// The pauses before corrective actions are timers of the engine's loop on
// the system clock: a failing check leaves its thread for the pause, so with
// one local thread the next monitor is tested while the first one's timer is
// pending, and a storm of failures makes no thread beyond the pools.
TEST_F(EngineTest, ThePauseBeforeActionsHoldsNoThread) {
  const ScopedClock realTime(SystemClock());
  constexpr int kMonitors = 40;
  std::string sections;
  for (int i = 0; i < kMonitors; ++i) sections += ServiceSection(i, "Demo Service", "1 minute(s)", false);
  WriteFileBytes(MonitorFile(), sections);
  auto notifier = std::make_shared<PausingNotifier>(std::chrono::milliseconds(500));
  CheckKind kind = ServiceCheck();
  kind.test = [&](CheckRun& run) {
    notifier->Record("test " + std::to_string(run.Index()) + " while " +
                     std::to_string(run.Engine().loop->TimerCount()) + " paused");
    return false;
  };
  SetPoolSizes(1, 1, 3, 1);
  auto engine = Start(notifier, {&kind});
  const int before = test::ThreadsOfThisProcess();
  engine->RunPass();
  int most = before;
  while (!engine->WaitIdle(std::chrono::milliseconds(5))) most = std::max(most, test::ThreadsOfThisProcess());
  const auto events = notifier->Events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0], "test 0 while 0 paused");
  EXPECT_EQ(events[1], "test 1 while 1 paused");
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const auto& e) { return e.rfind("alert", 0) == 0; }),
            kMonitors);
  EXPECT_EQ(Read("0", "Alerts"), "1");
  EXPECT_EQ(Read(std::to_string(kMonitors - 1), "Alerts"), "1");
  EXPECT_LE(most - before, 1 + 3) << "threads beyond the local and notice pools";
}

// A file check's sub-tests after a notice see the file as the notice's
// actions left it, also when the pause is the loop's timer.
TEST_F(EngineTest, ASubTestAfterANoticeSeesWhatItsActionsDid) {
  const ScopedClock realTime(SystemClock());
  const std::string file = install_.File("watched.log");
  WriteFileBytes(file, "x");
  WriteFileBytes(MonitorFile(), Section(0, "FILE",
                                        "Filename=" + file +
                                            "\r\nNotifyFileExists=1\r\nNotificationExtends=1\r\nExtSize=2\r\n"
                                            "ExtendValue=Bytes\r\n"));
  auto notifier = std::make_shared<PausingNotifier>(std::chrono::milliseconds(100));
  std::vector<int> kinds;
  notifier->onActions = [&](const Notice& notice) {
    kinds.push_back(notice.failureKind);
    if (notice.failureKind == kFileExists) WriteFileBytes(file, "grown");
  };
  auto engine = Start(notifier);
  Pass(*engine);
  EXPECT_EQ(kinds, (std::vector<int>{kFileExists, kFileLarger}));
  EXPECT_EQ(Read("0", "Alerts"), "2");
}

// A stop ends the pauses at once: the actions are told the stop has begun
// (the engine's skip every action then), the alert still goes and the
// check ends.
TEST_F(EngineTest, AStopEndsThePauseAndSkipsTheActions) {
  const ScopedClock realTime(SystemClock());
  WriteFileBytes(MonitorFile(), ServiceSection(0, "Demo Service", "1 minute(s)"));
  services_->Script("demo", {ServiceStatus{kServiceStopped, 0, 0}});
  auto notifier = std::make_shared<PausingNotifier>(std::chrono::minutes(10));
  auto engine = Start(notifier);
  engine->RunPass();
  EventLoop* loop = engine->State().loop;
  for (int i = 0; i < 2000 && loop->TimerCount() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(loop->TimerCount(), 1u);
  engine->Stop();
  ASSERT_TRUE(engine->WaitIdle(std::chrono::seconds(20)));
  EXPECT_EQ(notifier->Events(), (std::vector<std::string>{"actions 0 (stopping)", "alert 0"}));
  EXPECT_EQ(Read("0", "Alerts"), "1");
}

// A stop that cannot wait for every check says so in one line of bounded
// length: a handful of monitors by name, then how many more, and the time
// it really waited.
TEST_F(EngineTest, AStopNamesAHandfulOfTheChecksStillRunningAndCountsTheRest) {
  const ScopedClock realTime(SystemClock());
  constexpr int kStuck = 8;
  std::string sections;
  for (int i = 0; i < kStuck; ++i) sections += ServiceSection(i, "Demo Service", "1 minute(s)");
  WriteFileBytes(MonitorFile(), sections);
  std::mutex mutex;
  std::condition_variable wake;
  bool open = false;
  std::atomic<int> entered{0};
  CheckKind stuck = ServiceCheck();
  stuck.test = [&](CheckRun&) {
    ++entered;
    std::unique_lock lock(mutex);
    wake.wait_for(lock, std::chrono::seconds(60), [&] { return open; });
    return true;
  };
  auto engine = Start(nullptr, {&stuck});
  engine->RunPass();
  for (int i = 0; i < 4000 && entered < kStuck; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(entered.load(), kStuck);
  std::ostringstream errors;
  EXPECT_EQ(engine->Shutdown(errors), 1);
  {
    std::lock_guard lock(mutex);
    open = true;
  }
  wake.notify_all();
  ASSERT_TRUE(engine->WaitIdle(std::chrono::seconds(60)));
  const std::string line = errors.str();
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
  EXPECT_EQ(static_cast<int>(std::count(line.begin(), line.end(), '(')), static_cast<int>(kStopLineMonitors)) << line;
  EXPECT_NE(line.find("and " + std::to_string(kStuck - kStopLineMonitors) + " more"), std::string::npos) << line;
  EXPECT_NE(line.find("after 3."), std::string::npos) << "waited about the checks' bound: " << line;
}

// A test that ended elsewhere (a web page) finishes its frame on a lane of
// its own: a check that holds the only thread of the waiting checks does
// not hold it up.
TEST_F(EngineTest, AFinishingStepNeverWaitsBehindAWaitingCheck) {
  WriteFileBytes(MonitorFile(), ServiceSection(0, "Demo Service", "1 minute(s)") +
                                    Section(1, "WEBSITE", "URL=http://127.0.0.1:1/\r\nTimeOut=4\r\n"));
  std::mutex mutex;
  std::condition_variable wake;
  bool open = false;
  CheckKind blocking = ServiceCheck();
  blocking.waits = true;
  blocking.test = [&](CheckRun&) {
    std::unique_lock lock(mutex);
    wake.wait_for(lock, std::chrono::seconds(30), [&] { return open; });
    return true;
  };
  CheckKind web = WebSiteCheck();
  web.startTest = [](CheckRun&, std::function<void(bool)> done) { done(true); };
  SetPoolSizes(2, 1);
  auto engine = Start(nullptr, {&blocking, &web});
  engine->RunPass();
  bool finished = false;
  for (int i = 0; i < 2000 && !finished; ++i) {
    IniFile::ClearCache();
    finished = Read("1", "Status") == "OK";
    if (!finished) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  {
    std::lock_guard lock(mutex);
    open = true;
  }
  wake.notify_all();
  ASSERT_TRUE(engine->WaitIdle(std::chrono::seconds(60)));
  EXPECT_TRUE(finished) << "the web check's finishing step waited for the blocked check";
}

// The directory monitors of one folder (with one mask) share one kept
// listing, read once however many they are; a folder only counted keeps a
// count and no names; a change is seen by every monitor at its next check.
TEST_F(EngineTest, DirectoryMonitorsOfOneFolderShareOneKeptListing) {
  constexpr int kFiles = 300;
  const std::string listed = install_.File("listed"), counted = install_.File("counted");
  for (const std::string& dir : {listed, counted}) {
    std::filesystem::create_directories(dir);
    for (int i = 0; i < kFiles; ++i) WriteFileBytes(dir + "/" + std::to_string(i) + ".job", "");
    WriteFileBytes(dir + "/other.txt", "");
  }
  const auto made = std::chrono::system_clock::now();
  std::string monitors;
  int index = 0;
  const std::string count = "\r\nAlertFileCount=1\r\nFileFilter=*.job\r\nFileCount=" + std::to_string(kFiles) + "\r\n";
  for (int i = 0; i < 10; ++i) monitors += Section(index++, "DIRECTORY", "Directory=" + listed + count);
  for (int i = 0; i < 10; ++i)
    monitors += Section(index++, "DIRECTORY",
                        "Directory=" + listed +
                            "\r\nAlertFileAge=1\r\nFileFilter=*.job\r\nCheckFileAgeInMinutes=1\r\nFileAgeValue=1\r\n"
                            "UseTreshold=1\r\nTreshold=100000\r\n");
  for (int i = 0; i < 20; ++i) monitors += Section(index++, "DIRECTORY", "Directory=" + counted + count);
  WriteFileBytes(MonitorFile(), monitors);
  // A folder is kept once its times are settled.
  std::this_thread::sleep_until(made + FolderListingCache::kSettledFolderAge + std::chrono::milliseconds(200));

  // A kernel before 6.8 (or a file system without trusted folder times)
  // keeps no listing: every monitor reads, and the results are the same.
  FolderListingCache probe(kKeptListingBytes);
  for (int i = 0; i < 2; ++i) probe.Count(counted, "*.job", SearchEntries::NormalFiles);
  const bool keeps = probe.Reads() == 1;

  SetPoolSizes(2, 1);
  auto engine = Start(nullptr, {}, true);
  const FolderListingCache& cache = engine->State().folderListings;
  Pass(*engine);
  const std::uint64_t firstReads = cache.Reads();
  if (keeps) {
    EXPECT_LE(firstReads, 6u) << "each of 40 monitors read its folder";
    Pass(*engine);
    EXPECT_EQ(cache.Reads(), firstReads);
    EXPECT_EQ(cache.KeptListings(), 2u);
    // As much as one listing of the names and one count take, alone.
    FolderListingCache alone(kKeptListingBytes);
    alone.Names(listed, "*.job", SearchEntries::NormalFiles);
    alone.Count(counted, "*.job", SearchEntries::NormalFiles);
    EXPECT_EQ(cache.KeptBytes(), alone.KeptBytes());
  } else {
    EXPECT_EQ(cache.KeptListings(), 0u);
  }
  ASSERT_TRUE(engine->FlushStatusFiles());
  for (int i = 0; i < index; ++i) EXPECT_EQ(Read(std::to_string(i), "Status"), "OK") << "monitor " << i;

  WriteFileBytes(counted + "/late.job", "");
  WriteFileBytes(listed + "/late.job", "");
  Pass(*engine);
  ASSERT_TRUE(engine->FlushStatusFiles());
  for (int i = 0; i < index; ++i)
    EXPECT_EQ(Read(std::to_string(i), "Status"), i < 10 || i >= 20 ? "Failed" : "OK") << "monitor " << i;
}

// The baselines of the "changed" sub-tests are the owner's pending edits of
// "Temp.ini" like its counters: a pass of many such checks replaces the file
// only as the owner groups its writes (every byte the process wrote into ini
// files is the owner's), and each check reads back the baseline the last
// one left, across passes and across a restart of the engine.
TEST_F(EngineTest, ChangeBaselinesAreTheTempFileOwnersEditsAndOutliveARestart) {
  constexpr int kFiles = 24;
  const std::string dir = install_.File("watched");
  std::filesystem::create_directories(dir);
  auto file = [&](int i) { return dir + "/f" + std::to_string(i) + ".txt"; };
  std::string monitors;
  for (int i = 0; i < kFiles; ++i) {
    WriteFileBytes(file(i), "first " + std::to_string(i));
    monitors += Section(i, "FILE", "Filename=" + file(i) + "\r\nNotificationFileSize=1\r\n");
  }
  monitors += Section(kFiles, "DIRECTORY", "Directory=" + dir + "\r\nAlertChange=1\r\n");
  WriteFileBytes(MonitorFile(), monitors);
  // The monitors whose change was told, in section order.
  auto told = [&] {
    std::vector<int> indexes;
    for (const auto& call : notifier_->Calls())
      if (call.what == "failure") indexes.push_back(call.index);
    std::sort(indexes.begin(), indexes.end());
    notifier_->Clear();
    return indexes;
  };

  auto engine = Start(nullptr, {}, true);
  const std::uint64_t iniBytesBefore = IniFile::BytesWritten();
  const std::uint64_t ownerBytesBefore = engine->State().files.BytesWritten();
  Pass(*engine);  // first sight: every baseline taken, nothing told
  EXPECT_EQ(told(), std::vector<int>{});
  WriteFileBytes(file(3), "second, longer");
  WriteFileBytes(file(7), "second, longer");
  Pass(*engine);
  EXPECT_EQ(told(), (std::vector<int>{3, 7, kFiles}));
  Pass(*engine);  // the new baselines hold: nothing changed since
  EXPECT_EQ(told(), std::vector<int>{});
  ASSERT_TRUE(engine->FlushStatusFiles());
  EXPECT_EQ(IniFile::BytesWritten() - iniBytesBefore, engine->State().files.BytesWritten() - ownerBytesBefore)
      << "a baseline was written beside the owner";
  const IniDocument temp = IniDocument::Parse(ReadFileBytes(install_.File("Temp.ini")));
  EXPECT_EQ(temp.ReadString("3", "Hash", "").size(), 32u);
  std::uintmax_t folderSize = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) folderSize += entry.file_size();
  EXPECT_EQ(temp.ReadString(std::to_string(kFiles), "DirSize", ""), std::to_string(folderSize));
  engine.reset();  // everything it wrote is on disk (flushed above)

  // A new engine reads the baselines its predecessor left.
  engine = Start(nullptr, {}, true);
  WriteFileBytes(file(11), "third");
  Pass(*engine);
  EXPECT_EQ(told(), (std::vector<int>{11, kFiles}));
  Pass(*engine);
  EXPECT_EQ(told(), std::vector<int>{});
}

// Each engine has pools of its own, sized by its budget: two engines at once
// share no thread, and one engine's sizes never change the other's.
TEST_F(EngineTest, EachEngineHasPoolsOfItsOwnSize) {
  std::string sections;
  for (int i = 0; i < 3; ++i) sections += ServiceSection(i, "Demo Service", "1 minute(s)");
  WriteFileBytes(MonitorFile(), sections);
  // Three checks of the wide engine meet: all three run at once.
  std::mutex mutex;
  std::condition_variable wake;
  int entered = 0, metAll = 0;
  CheckKind meeting = ServiceCheck();
  meeting.waits = false;  // a local check
  meeting.test = [&](CheckRun&) {
    std::unique_lock lock(mutex);
    ++entered;
    wake.notify_all();
    if (wake.wait_for(lock, std::chrono::seconds(10), [&] { return entered >= 3; })) ++metAll;
    return true;
  };
  std::atomic<int> running{0}, most{0};
  CheckKind counting = ServiceCheck();
  counting.waits = false;
  counting.test = [&](CheckRun&) {
    const int now = ++running;
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    --running;
    return true;
  };
  SetPoolSizes(1, 1);
  auto narrow = Start(nullptr, {&counting});
  SetPoolSizes(3, 1);
  auto wide = Start(nullptr, {&meeting});
  Pass(*wide);
  Pass(*narrow);
  EXPECT_EQ(metAll, 3) << "the wide engine's three local threads did not run at once";
  EXPECT_EQ(most.load(), 1) << "the narrow engine ran more checks at once than its one local thread";
}

// The threads of an engine's pools end with the engine.
TEST_F(EngineTest, AnEngineEndsItsThreadsWithIt) {
  std::string sections;
  for (int i = 0; i < 8; ++i) sections += ServiceSection(i, "Demo Service", "1 minute(s)");
  WriteFileBytes(MonitorFile(), sections);
  CheckKind local = ServiceCheck();
  local.test = [](CheckRun&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return false;
  };
  // ThreadSanitizer's runtime starts a thread of its own at the process's
  // first thread, and keeps it: one thread made and ended first counts it in.
  std::thread([] {}).join();
  const int before = ThreadsOfThisProcess();
  {
    SetPoolSizes(3, 3, 3, 3);
    auto engine = Start(nullptr, {&local});
    Pass(*engine);
    Pass(*engine);
    EXPECT_GT(ThreadsOfThisProcess(), before);
  }
  // A joined thread may still be listed for a moment.
  int after = ThreadsOfThisProcess();
  for (int i = 0; i < 2000 && after != before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    after = ThreadsOfThisProcess();
  }
  EXPECT_EQ(after, before);
}

// An engine that reads the registry once per pass keeps what it read to
// itself: the rest of the process reads the store as it is now.
TEST_F(EngineTest, AnEngineLeavesTheProcessRegistryAlone) {
  WriteFileBytes(MonitorFile(), ServiceSection(0, "Demo Service", "1 minute(s)"));
  const auto before = Registry();
  auto engine = Start(nullptr, {}, true);
  Pass(*engine);
  EXPECT_EQ(Registry(), before);
  // Another program names another monitor file after the pass read it.
  install_.SetValue("MonFile", install_.File("moved.ini"));
  EXPECT_EQ(GetMonitorFileName(), install_.File("moved.ini"));
}

// A store that counts the reads the rest of the process makes of it.
class CountingRegistry final : public RegistryStore {
 public:
  explicit CountingRegistry(std::shared_ptr<RegistryStore> store) : store_(std::move(store)) {}
  bool KeyExists(RegRoot root, std::string_view key) override {
    ++reads;
    return store_->KeyExists(root, key);
  }
  void CreateKey(RegRoot root, std::string_view key) override { store_->CreateKey(root, key); }
  std::optional<RegValue> ReadValue(RegRoot root, std::string_view key, std::string_view name) override {
    ++reads;
    return store_->ReadValue(root, key, name);
  }
  void WriteValue(RegRoot root, std::string_view key, std::string_view name, const RegValue& value) override {
    store_->WriteValue(root, key, name, value);
  }
  bool DeleteValue(RegRoot root, std::string_view key, std::string_view name) override {
    return store_->DeleteValue(root, key, name);
  }
  std::vector<std::string> ValueNames(RegRoot root, std::string_view key) override {
    return store_->ValueNames(root, key);
  }
  std::atomic<int> reads{0};

 private:
  std::shared_ptr<RegistryStore> store_;
};

// The checks of an engine that reads the registry once per pass read it
// through the engine, not the process's store: a pass of a hundred checks,
// half of them failing (log lines, notices), reads that store a fixed few
// times.
TEST_F(EngineTest, ChecksReadTheRegistryThroughTheirPass) {
  constexpr int kMonitors = 100;
  std::string sections;
  for (int i = 0; i < kMonitors; ++i) sections += ServiceSection(i, "Demo Service", "1 minute(s)");
  WriteFileBytes(MonitorFile(), sections);
  SetGeneral("EnableDBLogging", "0");
  CheckKind kind = ServiceCheck();
  kind.test = [](CheckRun& run) { return run.Index() % 2 == 0; };
  auto counting = std::make_shared<CountingRegistry>(Registry());
  const ScopedRegistry scope(counting);
  auto engine = Start(nullptr, {&kind}, true);
  Pass(*engine);
  counting->reads = 0;
  Pass(*engine);
  EXPECT_LT(counting->reads.load(), kMonitors / 2);
  EXPECT_NE(LogText().find("Demo Service"), std::string::npos) << "no failure was logged";
}

// The script checks of such an engine take their time limit from the pass,
// and their log lines and catch-all lines go through the engine's registry:
// a pass of many script checks, half of them failing with a reason, reads
// the process's store a fixed few times.
TEST_F(EngineTest, ScriptChecksReadTheirSettingsThroughTheirPass) {
  constexpr int kMonitors = 100;
  const std::string host = install_.File("host.sh");
  WriteFileBytes(host, "#!/bin/sh\ncase \"$1\" in *bad*) echo 'ERROR: broken' ;; *) echo PASS ;; esac\n");
  ASSERT_EQ(::chmod(host.c_str(), 0700), 0);
  const std::string previousHost = SetScriptHostProgram(host);
  std::string sections;
  for (int i = 0; i < kMonitors; ++i) {
    const std::string script = install_.File(std::string(i % 2 ? "bad" : "good") + std::to_string(i) + ".js");
    WriteFileBytes(script, "");
    sections += Section(i, "SCRIPT", "ScriptFile=" + script + "\r\n");
  }
  WriteFileBytes(MonitorFile(), sections);
  SetGeneral("EnableDBLogging", "0");
  auto counting = std::make_shared<CountingRegistry>(Registry());
  const ScopedRegistry scope(counting);
  auto engine = Start(nullptr, {&ScriptCheck()}, true);
  Pass(*engine);
  counting->reads = 0;
  Pass(*engine);
  SetScriptHostProgram(previousHost);
  EXPECT_LT(counting->reads.load(), kMonitors / 2);
  EXPECT_NE(LogText().find("Script " + install_.File("bad1.js") + " of monitor 1: broken"), std::string::npos)
      << LogText();
}

TEST(CheckBudget, EverythingAtOnceFindsItsDescriptors) {
  std::vector<std::size_t> limits;
  for (std::size_t limit = kLeastBudgetOpenFiles; limit <= 300; ++limit) limits.push_back(limit);
  for (const std::size_t limit : {std::size_t{1024}, std::size_t{4096}, std::size_t{1} << 20}) limits.push_back(limit);
  std::vector<std::pair<std::size_t, unsigned>> cases;
  for (const unsigned processors : {1u, 4u, 8u, 12u, 16u, 64u, 256u})
    for (const std::size_t limit : limits) cases.emplace_back(limit, processors);
  for (const auto& [limit, processors] : cases) {
    SCOPED_TRACE(processors);
    const CheckBudget b = CheckBudgetFor(limit, processors);
    EXPECT_GE(b.localThreads, 2u) << limit;
    EXPECT_GE(b.waitingThreads, 4u) << limit;
    EXPECT_GE(b.noticeThreads, kLeastNoticeThreads) << limit;
    EXPECT_GE(b.webFetches, 1u) << limit;
    EXPECT_GE(b.hostTests, 1u) << limit;
    EXPECT_GE(b.checkPrograms, 1u) << limit;
    EXPECT_LE(b.checkPrograms, kMostCheckPrograms) << limit;
    // The engine's own files keep their reserve.
    EXPECT_GE(b.reservedDescriptors, kLeastReservedDescriptors) << limit;
    // The pools counted as grown to their ceilings, as when every thread
    // is blocked.
    EXPECT_GE(b.waitingThreadCeiling, b.waitingThreads) << limit;
    EXPECT_GE(b.noticeThreadCeiling, b.noticeThreads) << limit;
    EXPECT_GE(b.noticeWaits, 1u) << limit;
    EXPECT_LE(kLocalCheckDescriptors * b.localThreads + kWaitingCheckDescriptors * b.waitingThreadCeiling +
                  kWebFetchDescriptors * b.webFetches + kHostTestDescriptors * b.hostTests +
                  kNoticeDescriptors * b.noticeThreadCeiling + kNoticeWaitDescriptors * b.noticeWaits +
                  kCheckProgramDescriptors * b.checkPrograms + b.reservedDescriptors,
              limit)
        << limit;
    // The floors of the loop's work come before local threads beyond a
    // few processors' worth.
    if (limit >= kLeastOpenFiles && processors <= 8) {
      EXPECT_GE(b.hostTests, kLeastHostTests) << limit;
      EXPECT_GE(b.webFetches, kLeastWebFetches) << limit;
    }
    // However many descriptors, the pools and the engine's few threads of
    // its own (worker, loop, fetcher, writers, report, signals) stay under 64
    // plus one per processor; host tests, their lookups and their LDAP binds
    // wait on the loop.
    EXPECT_LT(8 + b.localThreads + b.waitingThreads + b.noticeThreads + b.finishingThreads,
              64u + std::max(1u, processors))
        << limit;
    // Grown to their ceilings while blocked, with their two watchers, they
    // stay within 256 on up to 64 processors.
    if (processors <= 64) {
      EXPECT_LE(10 + b.localThreads + b.waitingThreadCeiling + b.noticeThreadCeiling + b.finishingThreads, 256u)
          << limit;
    }
  }
  EXPECT_EQ(CheckBudgetFor(std::size_t{1} << 20, 32).localThreads, 8u);
  EXPECT_EQ(CheckBudgetFor(std::size_t{1} << 20, 8).checkPrograms, kMostCheckPrograms);
  EXPECT_GE(CheckBudgetFor(1024, 8).checkPrograms, kLeastCheckPrograms) << "the usual soft limit";
  EXPECT_EQ(CheckBudgetFor(std::size_t{1} << 20, 8).reservedDescriptors, kReservedDescriptors);
}

TEST(CheckKinds, EveryRowServesAMonitorClass) {
  for (const CheckKind* kind : CheckKinds()) {
    auto monitor = CreateMonitor(kind->typeWord);
    ASSERT_TRUE(monitor) << kind->typeWord;
    EXPECT_EQ(FindCheckKind(kind->typeWord), kind);
    EXPECT_TRUE(kind->test || kind->run) << kind->typeWord;
    EXPECT_TRUE(kind->details) << kind->typeWord;
  }
  EXPECT_EQ(FindCheckKind("PRINTER"), nullptr);
  EXPECT_EQ(FindCheckKind("ZUNOMAILLOOP"), nullptr);
  EXPECT_EQ(FindCheckKind("service"), nullptr) << "type words match exactly";
}

TEST(CheckKinds, ConsoleLinesNameTheKindBeforeTheTime) {
  // clang-format off
  const std::vector<std::pair<std::string_view, std::string_view>> lines = {
      {"TServiceMon",   "Checking service at "},
      {"TSQLServerMon", "Checking ODBC data source at "},
      {"THostMon",      "Checking host at "},
      {"TISDNMon",      "Checking ISDN controller at "},
      {"TProcessMon",   "Checking process at "},
      {"TDriveMon",     "Checking drive at "},
      {"TFileMon",      "Checking file at "},
      {"TWebSiteMon",   "Checking website at "},
      {"TUserGroupMon", "Checking User/Group at "},
      {"TEventLogMon",  "Checking eventlog at "},
      {"TDirectoryMon", "Checking directory at "},
      {"TScriptMon",    "Checking script at "},
  };
  // clang-format on
  ASSERT_EQ(CheckKinds().size(), lines.size());
  for (const auto& [className, text] : lines) {
    const CheckKind* found = nullptr;
    for (const CheckKind* kind : CheckKinds())
      if (kind->className == className) found = kind;
    ASSERT_NE(found, nullptr) << className;
    EXPECT_EQ(found->consoleText, text) << className;
  }
}

TEST(PassPeriod, ReadFromTheRegistry) {
  Installation install;
  EXPECT_EQ(ReadPassPeriod(), kDefaultPassPeriod);
  install.SetValue("PassPeriod", "250");
  EXPECT_EQ(ReadPassPeriod(), std::chrono::milliseconds(250));
  install.SetValue("PassPeriod", "soon");
  EXPECT_EQ(ReadPassPeriod(), kDefaultPassPeriod);
  install.SetValue("PassPeriod", "0");
  EXPECT_EQ(ReadPassPeriod(), kDefaultPassPeriod);
}

}  // namespace
}  // namespace korvane::test
