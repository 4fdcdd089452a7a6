// The script check: the script's CheckFunction() decides, in the script host
// with its time limit; every error fails the check with a line saying why.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine_fixture.h"
#include "korvane/engine/check_programs.h"

namespace korvane::test {
namespace {

class ScriptCheckTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    previousHost_ = SetScriptHostProgram(KORVANE_SCRIPT_HOST);
  }
  void TearDown() override {
    SetScriptHostProgram(previousHost_);
    EngineFixture::TearDown();
  }
  std::string ScriptFile() const { return install_.File("check.js"); }
  void WriteMonitor(const std::string& scriptFile) {
    WriteFileBytes(MonitorFile(), Section(0, "SCRIPT", "ScriptFile=" + scriptFile +
                                                           "\r\nComputername=box\r\nNotifiyBackups=1\r\n"));
  }
  std::string previousHost_;
};

TEST_F(ScriptCheckTest, TheResultOfCheckFunctionDecides) {
  struct Case {
    const char* script;
    bool passes;
    const char* reason;  // in the log when the script failed for more than its result
  };
  const std::vector<Case> cases = {
      {"function CheckFunction() { return true; }", true, nullptr},
      {"function CheckFunction() { return false; }", false, nullptr},
      {"function CheckFunction() { return 0; }", false, nullptr},
      {"function CheckFunction() { return 7; }", true, nullptr},
      {"function CheckFunction() { return ''; }", false, nullptr},
      {"function CheckFunction() { return 'TRUE'; }", true, nullptr},
      {"function CheckFunction() { return 'False'; }", false, nullptr},
      {"function CheckFunction() { }", false, nullptr},  // undefined: an empty value
      {"function CheckFunction() { return {}; }", false, "which is no Boolean"},
      {"function CheckFunction() { return 'maybe'; }", false, "\"maybe\", which is no Boolean"},
      {"function CheckFunction( { return true; }", false, "SyntaxError"},
      {"var x = 1;", false, "defines no function CheckFunction"},
      {"function CheckFunction() { throw new Error('disk on fire'); }", false, "disk on fire"},
      {"function f(n) { return f(n + 1) + 1; } function CheckFunction() { return f(0); }", false, "RangeError"},
      {"function CheckFunction() { var a = []; for (var i = 0;; i++) a.push([i, i, i, i]); }", false,
       "alloc failed"},
      {"function CheckFunction() { return true; }\x01\xff\xfe", false, "SyntaxError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    WriteFileBytes(ScriptFile(), c.script);
    WriteMonitor(ScriptFile());
    WriteFileBytes(install_.File("Log/Kv_LogFile.log"), "");
    auto engine = Start();
    Pass(*engine);
    EXPECT_EQ(Read("0", "Status"), c.passes ? "OK" : "Failed");
    if (c.reason) {
      EXPECT_NE(LogText().find(c.reason), std::string::npos) << LogText();
    } else if (!c.passes) {
      EXPECT_EQ(LogText().find("Script "), std::string::npos) << "a false result is no error: " << LogText();
    }
  }
}

TEST_F(ScriptCheckTest, FailureAndBackToNormalFollowTheFrame) {
  WriteFileBytes(ScriptFile(), "function CheckFunction() { return false; }");
  WriteMonitor(ScriptFile());
  auto engine = Start();
  Pass(*engine);
  EXPECT_EQ(Read("0", "Status"), "Failed");
  EXPECT_EQ(Read("0", "Alerts"), "1");
  EXPECT_EQ(Temp("Alerts"), "1");
  EXPECT_NE(LogText().find("The check script " + ScriptFile() + " reported a failure"), std::string::npos)
      << LogText();
  EXPECT_EQ(notifier_->Kinds(), (std::vector<std::string>{"actions", "failure"}));
  EXPECT_EQ(notifier_->Calls()[0].className, "TScriptMon");

  WriteFileBytes(ScriptFile(), "function CheckFunction() { return 1; }");
  Pass(*engine);
  EXPECT_EQ(Read("0", "Status"), "OK");
  EXPECT_EQ(notifier_->Kinds(), (std::vector<std::string>{"actions", "failure", "backok"}));
  EXPECT_EQ(DatabaseRows(), (std::vector<std::string>{"127.0.0.1|" + ScriptFile() + "|2|8",
                                                      "127.0.0.1|" + ScriptFile() + "|1|8"}));
}

TEST_F(ScriptCheckTest, MissingFileFailsAndEmptyNameIsNotTested) {
  WriteMonitor(install_.File("nowhere.js"));
  auto engine = Start();
  Pass(*engine);
  EXPECT_EQ(Read("0", "Status"), "Failed");
  EXPECT_NE(LogText().find("the script file does not exist"), std::string::npos);

  WriteMonitor("");
  auto idle = Start();
  Pass(*idle);
  EXPECT_EQ(Read("0", "Status"), "<missing>");
}

TEST_F(ScriptCheckTest, EndlessScriptIsStoppedAtTheTimeLimit) {
  SetGeneral("ScriptTimeLimit", "1");
  WriteFileBytes(ScriptFile(), "function CheckFunction() { for (;;) {} }");
  WriteMonitor(ScriptFile());
  auto engine = Start();
  Pass(*engine);
  EXPECT_EQ(Read("0", "Status"), "Failed");
  EXPECT_NE(LogText().find("did not return within 1 s and was stopped"), std::string::npos) << LogText();
  EXPECT_EQ(notifier_->Kinds(), (std::vector<std::string>{"actions", "failure"}));
}

TEST_F(ScriptCheckTest, MissingScriptHostFailsWithALine) {
  SetScriptHostProgram(install_.File("no-host"));
  WriteFileBytes(ScriptFile(), "function CheckFunction() { return true; }");
  WriteMonitor(ScriptFile());
  auto engine = Start();
  Pass(*engine);
  EXPECT_EQ(Read("0", "Status"), "Failed");
  EXPECT_NE(LogText().find("cannot be started"), std::string::npos) << LogText();
}

// Scripts that run to their time limit hold up only their own monitors: a
// quick script monitor (last in the file, so behind all of them) is checked
// in every pass meanwhile, and the hung scripts hold no thread each. A
// stand-in script host sleeps for a hung script (until the engine ends it at
// its limit) and passes any other at once.
TEST_F(ScriptCheckTest, ScriptsAtTheirLimitHoldUpNoOtherMonitor) {
  const std::string host = install_.File("host.sh");
  WriteFileBytes(host, "#!/bin/sh\ncase \"$1\" in *hung*) exec sleep 600;; esac\necho PASS\n");
  ::chmod(host.c_str(), 0755);
  SetScriptHostProgram(host);
  SetGeneral("ScriptTimeLimit", "2");
  constexpr int kHung = 40;
  std::string sections;
  for (int i = 0; i < kHung; ++i) {
    const std::string script = install_.File("hung" + std::to_string(i) + ".js");
    WriteFileBytes(script, "");
    sections += Section(i, "SCRIPT", "ScriptFile=" + script + "\r\n");
  }
  const std::string quick = install_.File("quick.js");
  WriteFileBytes(quick, "");
  sections += Section(kHung, "SCRIPT", "ScriptFile=" + quick + "\r\n");
  WriteFileBytes(MonitorFile(), sections);

  const int threadsBefore = ThreadsOfThisProcess();
  int threadsMost = threadsBefore;
  auto engine = Start();
  // Some 4 s of passes, 250 ms apart: the hung scripts run through two
  // limits meanwhile.
  constexpr int kPasses = 16;
  for (int pass = 0; pass < kPasses; ++pass) {
    engine->RunPass();
    for (int look = 0; look < 10; ++look) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      threadsMost = std::max(threadsMost, ThreadsOfThisProcess());
    }
    clock_.Advance(std::chrono::minutes(1));
    IniFile::ClearCache();
  }
  ASSERT_TRUE(engine->WaitIdle(std::chrono::seconds(30)));
  int quickChecks = 0, hungFailures = 0;
  for (const std::string& row : DatabaseRows()) {
    quickChecks += row == "127.0.0.1|" + quick + "|1|8";
    hungFailures += row.find("hung") != std::string::npos && row.ends_with("|2|8");
  }
  // Checked in every pass where its check of the pass before has ended (on
  // a loaded machine a check may outlast 250 ms); behind the hung scripts it
  // would be checked about once per their limit, 2 times in 16 passes.
  EXPECT_GE(quickChecks, kPasses / 2) << "the quick monitor missed passes";
  EXPECT_GE(hungFailures, kHung) << "every hung script failed at its limit";
  EXPECT_NE(LogText().find("did not return within 2 s and was stopped"), std::string::npos);
  // The small engine's pools (2 local, 2 notice, 2 finishing threads and
  // the waiting ones, made as work needs them), its loop and worker: the
  // hung scripts add none.
  EXPECT_LE(threadsMost - threadsBefore, 12) << "threads at most: " << threadsMost;
}

TEST(CheckProgramLimits, ReadFromTheSettingsWithADefaultOf60Seconds) {
  Installation install;
  EXPECT_EQ(ReadCheckProgramLimits(*Registry()).script, std::chrono::seconds(60));
  WriteFileBytes(install.File("Korvane.ini"), "[General]\r\nScriptTimeLimit=5\r\nIsdnProbeTimeLimit=0\r\n");
  IniFile::ClearCache();
  const CheckProgramLimits limits = ReadCheckProgramLimits(*Registry());
  EXPECT_EQ(limits.script, std::chrono::seconds(5));
  EXPECT_EQ(limits.isdnProbe, std::chrono::seconds(60)) << "below 1: the default";
}

}  // namespace
}  // namespace korvane::test
