// The ISDN check: a stand-in probe answers for the controllers; the first
// line of its output is its result, its exit code counts only without one.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "engine_fixture.h"
#include "korvane/config/monitors.h"
#include "korvane/engine/check_programs.h"

namespace korvane::test {
namespace {

TEST(IsdnControllerMask, SetsOneBitPerChosenController) {
  struct Case {
    std::vector<int> controllers;
    std::int32_t mask;
  };
  const std::vector<Case> cases = {{{}, 0}, {{1, 3}, 5}, {{10}, 512}, {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 1023}};
  for (const Case& c : cases) {
    TISDNMon m;
    bool* flags[] = {&m.CheckController1, &m.CheckController2, &m.CheckController3, &m.CheckController4,
                     &m.CheckController5, &m.CheckController6, &m.CheckController7, &m.CheckController8,
                     &m.CheckController9, &m.CheckController10};
    // Controller numbers are 1-based, so controller k sets the flag at index k-1 and, going by the
    // expected masks, bit k-1: {1, 3} gives 1 + 4 = 5, {10} gives 1 << 9 = 512, and all ten give
    // 1023.
    for (int k : c.controllers) *flags[k - 1] = true;
    EXPECT_EQ(IsdnControllerMask(m), c.mask) << c.mask;
  }
}

class IsdnCheckTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    // SetIsdnProbeProgram returns the path it replaces; keeping it lets TearDown put it back, so
    // tests outside this fixture see the probe path they had before.
    previousProbe_ = SetIsdnProbeProgram(Probe());
  }
  void TearDown() override {
    SetIsdnProbeProgram(previousProbe_);
    EngineFixture::TearDown();
  }
  std::string Probe() const { return install_.File("KorvaneIsdnProbe/KorvaneIsdnProbe"); }
  // A stand-in probe: a shell script that records its arguments.
  void WriteProbe(const std::string& body) {
    std::filesystem::create_directories(install_.File("KorvaneIsdnProbe"));
    // The script writes its arguments to probe-args before it runs the body, so the file always
    // holds the arguments of the latest probe run.
    WriteFileBytes(Probe(), "#!/bin/sh\necho \"$@\" > \"" + install_.File("probe-args") + "\"\n" + body + "\n");
    ::chmod(Probe().c_str(), 0755);
  }
  void WriteMonitor(const std::vector<int>& controllers) {
    // Each key ends in CRLF to match the monitor file format; NotifiyBackups is spelled as the
    // engine reads it.
    std::string keys = "NotifiyBackups=1\r\n";
    for (int k : controllers) keys += "CheckController" + std::to_string(k) + "=1\r\n";
    WriteFileBytes(MonitorFile(), Section(0, "ISDN", keys));
  }
  // Each call starts a fresh engine, so no state from an earlier case's pass carries into the
  // next.
  std::string StatusAfterOnePass() {
    auto engine = Start();
    Pass(*engine);
    return Read("0", "Status");
  }
  std::string previousProbe_;
};

TEST_F(IsdnCheckTest, PassesWhenTheProbeReportsTheMask) {
  struct Case {
    const char* probe;
    std::vector<int> controllers;
    const char* status;
  };
  // The first output line is compared with the mask of the chosen controllers: "echo 4" against
  // {1, 3} (mask 5) fails, while "exit 3" with no output matches {1, 2} (mask 3) but not {1, 3}.
  const std::vector<Case> cases = {
      {"echo 5", {1, 3}, "OK"},
      {"echo 4", {1, 3}, "Error"},
      {"echo 512; exit 7", {10}, "OK"},       // the output wins over the exit code
      {"exit 3", {1, 2}, "OK"},               // no output: the exit code is the result
      {"exit 3", {1, 3}, "Error"},
      {"echo lots", {1}, "Error"},
      {"kill -9 $$", {}, "Error"},            // ended by a signal: no result
      {"echo 1023", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, "OK"},  // beyond the 8 bits of an exit code
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.probe);
    WriteProbe(c.probe);
    WriteMonitor(c.controllers);
    EXPECT_EQ(StatusAfterOnePass(), c.status);
  }
  // Only the last case's run is left in the file: all ten controllers, so the probe was called
  // with "/auto" and mask 1023.
  EXPECT_EQ(ReadFileBytes(install_.File("probe-args")), "/auto 1023\n");
}

TEST_F(IsdnCheckTest, FailureFollowsTheFrameAndPassReportsBackToNormal) {
  WriteProbe("echo 0");
  WriteMonitor({2});
  auto engine = Start();
  Pass(*engine);
  EXPECT_EQ(Read("0", "Status"), "Error");
  EXPECT_EQ(Read("0", "Alerts"), "1");
  EXPECT_EQ(Temp("Alerts"), "1");
  EXPECT_NE(LogText().find("ISDN Controller error"), std::string::npos);
  // A failing pass sends the actions notice first, then the failure notice, both for the TISDNMon
  // class.
  EXPECT_EQ(notifier_->Kinds(), (std::vector<std::string>{"actions", "failure"}));
  EXPECT_EQ(notifier_->Calls()[0].className, "TISDNMon");
  // "echo 2" now equals the mask of controller 2, so the next pass is back to normal and adds a
  // backok notice.
  WriteProbe("echo 2");
  Pass(*engine);
  EXPECT_EQ(Read("0", "Status"), "OK");
  EXPECT_EQ(notifier_->Kinds(), (std::vector<std::string>{"actions", "failure", "backok"}));
  EXPECT_TRUE(DatabaseRows().empty());
}

// No probe has been written here, so the check passes only when the mask is 0.
TEST_F(IsdnCheckTest, MissingProbePassesOnlyWithoutControllers) {
  WriteMonitor({});
  EXPECT_EQ(StatusAfterOnePass(), "OK");
  WriteMonitor({1});
  EXPECT_EQ(StatusAfterOnePass(), "Error");
}

TEST_F(IsdnCheckTest, HangingProbeIsEndedAndFails) {
  SetGeneral("IsdnProbeTimeLimit", "1");
  // exec replaces the shell with sleep, so the process that must be ended within the 1 s limit is
  // sleep itself.
  WriteProbe("exec sleep 60");
  WriteMonitor({});
  EXPECT_EQ(StatusAfterOnePass(), "Error");
  EXPECT_NE(LogText().find("did not end within 1 s and was ended"), std::string::npos) << LogText();
}

}  // namespace
}  // namespace korvane::test
