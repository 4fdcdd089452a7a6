// The watchdog on a process-table double, and its /proc reading on a real
// child.

#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <sstream>

#include "scripted_service_backend.h"
#include "child.h"
#include "korvane/common/paths.h"
#include "korvane/common/service_control.h"
#include "korvane/platform/clock.h"
#include "korvane/platform/service_backend.h"
#include "korvane/service/sentry.h"
#include "manual_clock.h"
#include "test_support.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;

// Processes by pid with their open descriptors and resident memory.
class FakeProbe : public FakeProcessTable {
 public:
  struct Proc {
    std::string name;
    std::int64_t fds = 0;
    std::int64_t rssKB = 0;
  };
  std::map<pid_t, Proc> procs;

  // Lists the processes in pid order, since the map is ordered, and always reports the listing as
  // ok.
  ProcessListing List() override {
    ProcessListing out;
    out.ok = true;
    for (const auto& [pid, p] : procs) {
      ProcessEntry e;
      e.pid = pid;
      e.name = p.name;
      e.openFiles = static_cast<int>(p.fds);
      e.residentKb = p.rssKB;
      out.processes.push_back(e);
    }
    return out;
  }
};

// Limit stores an integer registry value. Cycle builds a new Sentry each time, so no state carries
// between cycles; its restart callback counts calls and reports success.
class SentryCycle : public ::testing::Test {
 public:
  void Limit(const std::string& name, std::int64_t value) {
    inst_.Registry().WriteValue(RegRoot::LocalMachine, kKorvaneKey, name, RegValue::Integer(value));
  }
  SentryCycleResult Cycle() {
    Sentry sentry(probe_, [this] { ++restarts_; return true; }, out_);
    return sentry.Cycle();
  }

  test::Installation inst_;
  FakeProbe probe_;
  std::ostringstream out_;
  int restarts_ = 0;
};

TEST_F(SentryCycle, RestartsOnlyAboveALimit) {
  struct Case {
    const char* why;
    std::int64_t fds, rssKB;
    int restarts;
  };
  // The limits are exclusive: a value equal to the limit passes and one above it restarts.
  // Descriptors and memory are judged separately, so both over the limit gives two restarts in one
  // cycle.
  const std::vector<Case> cases = {
      {"1001 descriptors against 1000", 1001, 100, 1},
      {"exactly 1000 descriptors", 1000, 100, 0},
      {"51200 KB against 51199", 10, 51200, 1},
      {"exactly 51199 KB", 10, 51199, 0},
      {"both above: two restarts in one cycle", 2000, 60000, 2},
  };
  Limit("HandleMax", 1000);
  Limit("MemoryMax", 51199);
  for (const auto& c : cases) {
    probe_.procs = {{1, {"init"}}, {4711, {"KorvaneEngine", c.fds, c.rssKB}}};
    restarts_ = 0;
    const auto r = Cycle();
    EXPECT_TRUE(r.ok) << c.why;
    EXPECT_EQ(r.restarts, c.restarts) << c.why;
    EXPECT_EQ(restarts_, c.restarts) << c.why;
  }
  // The first 29 characters of the output are the cycle's banner, newline, "Processing worker
  // thread..." and newline.
  EXPECT_EQ(out_.str().substr(0, 29), "\nProcessing worker thread...\n");
}

TEST_F(SentryCycle, MeasuresTheFirstEngineAndNothingWithoutOne) {
  Limit("HandleMax", 1000);
  Limit("MemoryMax", 1000);
  probe_.procs = {{10, {"bash", 5000, 5000}}};
  EXPECT_EQ(Cycle().restarts, 0) << "no engine: no restart";
  // Names are compared ignoring case and the lowest pid wins. Pid 20, within its limits, is
  // measured, and pid 30, far over them, is ignored.
  probe_.procs = {{10, {"bash", 5000, 5000}}, {20, {"korvaneengine", 1, 1}}, {30, {"KorvaneEngine", 5000, 5000}}};
  EXPECT_EQ(Cycle().restarts, 0) << "the lowest pid of that name, in any case, is the one measured";
}

TEST_F(SentryCycle, NamesAMissingOrBadLimit) {
  struct Case {
    const char* why;
    std::function<void(SentryCycle&)> set;
    const char* named;
  };
  const std::vector<Case> cases = {
      {"no HandleMax", [](SentryCycle& t) { t.Limit("MemoryMax", 10); }, "HandleMax is missing"},
      {"no MemoryMax", [](SentryCycle& t) { t.Limit("HandleMax", 10); }, "MemoryMax is missing"},
      {"HandleMax -1", [](SentryCycle& t) { t.Limit("HandleMax", -1); }, "HandleMax is out of range"},
      {"MemoryMax abc",
       [](SentryCycle& t) {
         t.Limit("HandleMax", 10);
         t.inst_.SetValue("MemoryMax", "abc");
       },
       "MemoryMax is not a number"},
      {"MemoryMax above 32 bits",
       [](SentryCycle& t) {
         t.Limit("HandleMax", 10);
         // 1 << 32 is 4294967296, one above the largest 32-bit unsigned value.
         t.Limit("MemoryMax", 1LL << 32);
       },
       "MemoryMax is out of range"},
  };
  for (const auto& c : cases) {
    // Both limits are deleted first, so each case starts from none and sets only what it names.
    for (const char* name : {"HandleMax", "MemoryMax"}) inst_.Registry().DeleteValue(RegRoot::LocalMachine, kKorvaneKey, name);
    c.set(*this);
    // The manual clock keeps Run from waiting out real periods.
    test::ManualClock clock;
    ScopedClock scope(clock);
    std::ostringstream err;
    Sentry sentry(probe_, [] { return true; }, out_);
    // With a missing or bad limit, Run returns 1 and names the problem on the error stream.
    EXPECT_EQ(sentry.Run(kSentryPeriod, err), 1) << c.why;
    EXPECT_NE(err.str().find(c.named), std::string::npos) << c.why << ": " << err.str();
  }
}

TEST_F(SentryCycle, AcceptsADecimalStringLimit) {
  // A decimal string limit is read like an integer one: 1001 descriptors against "1000" gives one
  // restart.
  inst_.SetValue("HandleMax", "1000");
  Limit("MemoryMax", 1000);
  probe_.procs = {{4711, {"KorvaneEngine", 1001, 1}}};
  EXPECT_EQ(Cycle().restarts, 1);
}

TEST(SentryRestart, StartsOnlyWhenTheStopSucceeded) {
  auto services = std::make_shared<ScriptedServiceBackend>();
  services->AddService("KvMon", "Korvane Monitoring", kServiceRunning);
  ScopedServiceBackend scope(services);
  // A refused stop must keep RestartServiceAndWait from calling start at all.
  services->SetStopAnswer("KvMon", ServiceControlResult{false, ServiceStatus{kServiceRunning, 0, 0}, "refused"});
  EXPECT_FALSE(RestartServiceAndWait("KvMon", ""));
  for (const auto& call : services->Calls()) EXPECT_NE(call, "start KvMon");

  // With the scripted answer removed, the stop succeeds and a "start KvMon" call must follow.
  services->SetStopAnswer("KvMon", std::nullopt);
  services->ClearCalls();
  EXPECT_TRUE(RestartServiceAndWait("KvMon", ""));
  const auto calls = services->Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "start KvMon"), calls.end());
}

TEST(ProcessTableOnProc, ReadsAChildNamedKorvaneEngine) {
  test::TempDir dir;
  const std::string mark = dir.File("mark");
  // The child opens the number of files given in its environment and then creates the mark file.
  // Waiting for the mark makes sure the count is read after the files are open.
  test::Child engine({KORVANE_STANDIN_ENGINE}, {"KORVANE_STANDIN_OPEN_FILES=20", "KORVANE_STANDIN_MARK=" + mark});
  ASSERT_TRUE(test::WaitFor([&] { return test::FileExists(mark); }));
  ProcProcessTable table;
  const auto entry = table.Read(engine.Pid());
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->name, "KorvaneEngine");
  // The bounds 20 to 40 allow for the descriptors the child has besides the 20 it opens.
  EXPECT_GE(entry->openFiles, 20);
  EXPECT_LT(entry->openFiles, 40);
  EXPECT_GT(entry->residentKb, 0);
  engine.Signal(SIGKILL);
  ASSERT_TRUE(engine.Wait(20s));
  // Once the child has been killed and reaped, reading its pid finds no entry.
  EXPECT_FALSE(table.Read(engine.Pid()));
}

}  // namespace
}  // namespace korvane
