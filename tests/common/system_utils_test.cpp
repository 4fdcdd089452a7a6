/*
 * Checks the system helpers: starting programs and scripts with or without waiting, either on the
 * calling thread or as a task on an EventLoop; splitting and quoting parameters; free disk space
 * for drive and share paths; process lists; the process performance object; machine shutdown; the
 * script interpreter path; and Delay. Real programs run from temporary folders, written by
 * WriteScript, and RunOnLoop waits for a loop task's result through a promise. The process table,
 * machine control and clock are swapped through their scoped setters, so each test sees only its
 * own entries and the shutdown tests only record calls.
 */
#include "korvane/common/system_utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "child_process.h"
#include "korvane/common/paths.h"
#include "korvane/common/perf_data.h"
#include "korvane/platform/clock.h"
#include "korvane/platform/disk_space.h"
#include "korvane/platform/event_loop.h"
#include "korvane/platform/loop_task.h"
#include "korvane/platform/machine_control.h"
#include "korvane/platform/process.h"
#include "korvane/platform/process_table.h"
#include "manual_clock.h"
#include "test_support.h"

namespace korvane {
namespace {

// The "#!/bin/sh" line is put in front unless interpreterLine is false, and the mode 0755 or 0644
// gives or denies the execute bit.
void WriteScript(const std::string& path, std::string_view body, bool executable = true,
                 bool interpreterLine = true) {
  test::WriteFileBytes(path, std::string(interpreterLine ? "#!/bin/sh\n" : "") + std::string(body));
  ::chmod(path.c_str(), executable ? 0755 : 0644);
}

// Waits until a detached program has written `path` (at most 30 s).
bool AppearsSoon(const std::string& path) {
  // 3000 tries 10 ms apart make the 30 s bound.
  for (int i = 0; i < 3000; ++i) {
    if (test::FileExists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

struct LoopProgram {
  bool started = false;
  bool resumedOnLoop = false;
};

// RunProgramOnLoop started from this thread, awaited here.
LoopProgram RunOnLoop(EventLoop& loop, const std::string& file, bool wait, const std::string& parameters = "",
                      std::chrono::milliseconds waitLimit = kRunProgramWaitLimit, ProgramGroup* group = nullptr) {
  // The promise is shared with the completion callback, which hands over whether the program
  // started and whether the callback ran on the loop's thread.
  auto ended = std::make_shared<std::promise<LoopProgram>>();
  auto result = ended->get_future();
  StartTask<bool>(RunProgramOnLoop(loop, file, parameters, false, wait, kShowNormal, waitLimit, group),
                  [ended, &loop](bool started) { ended->set_value({started, loop.InLoopThread()}); });
  // After 60 s without an answer, the result is a default LoopProgram with both flags false.
  if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return {};
  return result.get();
}

// Waits until the child has exec'd `name`.
void WaitForName(pid_t pid, const std::string& name) {
  // Up to 3000 reads 1 ms apart; if the name never shows, it returns quietly and leaves the later
  // checks to fail.
  for (int i = 0; i < 3000; ++i) {
    const auto entry = ProcProcessTable().Read(pid);
    if (entry && entry->name == name) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Programs without an extension, .exe in any case and .sh scripts are started, while a missing
// file or another extension such as .txt starts nothing; a script without the execute bit or
// without an interpreter line still runs through /bin/sh. Each case runs through RunProgram and
// again through RunProgramOnLoop.
TEST(RunProgram, StartsOnlyExistingProgramsAndScripts) {
  test::TempDir dir;
  const std::string marker = dir.File("ran");
  struct Case {
    std::string file;
    bool executable;
    bool expected;
    bool runs;
    std::string why;
    bool interpreterLine = true;
  };
  const std::vector<Case> cases = {
      {"missing", true, false, false, "a missing file starts nothing"},
      {"tool.txt", true, false, false, "an unknown extension starts nothing"},
      {"tool", true, true, true, "a program without extension"},
      {"TOOL.EXE", true, true, true, "an .exe program, extension in any case"},
      {"fix.sh", true, true, true, "an executable script"},
      {"plain.sh", false, true, true, "a script without the execute bit runs through /bin/sh"},
      {"bare.sh", true, true, true, "an executable script without an interpreter line runs through /bin/sh", false},
  };
  EventLoop loop;
  for (const bool onLoop : {false, true}) {
    SCOPED_TRACE(onLoop ? "RunProgramOnLoop" : "RunProgram");
    for (const auto& c : cases) {
      // The previous case's marker is removed so that only this case's run can create it.
      std::remove(marker.c_str());
      // The "missing" case never gets a file.
      if (c.file != "missing")
        WriteScript(dir.File(c.file), "echo > '" + marker + "'\n", c.executable, c.interpreterLine);
      const bool started = onLoop ? RunOnLoop(loop, dir.File(c.file), true).started
                                  : RunProgram(dir.File(c.file), "", false, true, kShowNormal);
      EXPECT_EQ(started, c.expected) << c.why;
      EXPECT_EQ(test::FileExists(marker), c.runs) << c.why;
    }
  }
}

// A program waited for on the loop holds no thread: the task comes back on
// the loop's thread once the program has ended, or been ended at its wait
// limit; one not waited for is started detached and the task ends on the
// starting thread. Under a group that refuses, nothing starts.
TEST(RunProgramOnLoop, WaitsOnTheLoopWithinItsLimit) {
  test::TempDir dir;
  EventLoop loop;
  // The script writes "out" by a relative path, which lands in dir because a script runs in its
  // own folder.
  WriteScript(dir.File("slow.sh"), "sleep 0.2; echo \"$1\" > out\n");
  const LoopProgram slow = RunOnLoop(loop, dir.File("slow.sh"), true, "done");
  EXPECT_TRUE(slow.started && slow.resumedOnLoop);
  EXPECT_EQ(test::ReadFileBytes(dir.File("out")), "done\n") << "it came back once the program had ended";

  // exec makes the sleep the started process itself, so ending it at the 100 ms limit ends the
  // wait.
  WriteScript(dir.File("hangs"), "exec sleep 300\n");
  const auto begun = std::chrono::steady_clock::now();
  const LoopProgram hangs = RunOnLoop(loop, dir.File("hangs"), true, "", std::chrono::milliseconds(100));
  EXPECT_TRUE(hangs.started && hangs.resumedOnLoop);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(30)) << "ended at its limit";

  WriteScript(dir.File("later.sh"), "echo \"$1\" > '" + dir.File("later") + "'\n");
  // Not waited for, the task ends on the starting thread, so resumedOnLoop stays false and the
  // output appears later.
  const LoopProgram later = RunOnLoop(loop, dir.File("later.sh"), false, "given");
  EXPECT_TRUE(later.started);
  EXPECT_FALSE(later.resumedOnLoop);
  ASSERT_TRUE(AppearsSoon(dir.File("later")));

  ProgramGroup group;
  // Under a refusing group, neither the waited nor the detached start happens, and the callback
  // does not run on the loop.
  group.Refuse();
  for (const bool wait : {true, false}) {
    const LoopProgram refused = RunOnLoop(loop, dir.File("slow.sh"), wait, "", kRunProgramWaitLimit, &group);
    EXPECT_FALSE(refused.started) << wait;
    EXPECT_FALSE(refused.resumedOnLoop) << wait;
  }
}

// The script sleeps, writes and exits with 3; RunProgram still returns true, and only after the
// file is written.
TEST(RunProgram, WaitsAndCountsAStartedProgramWhateverItsExitCode) {
  test::TempDir dir;
  WriteScript(dir.File("fails"), "sleep 0.2; echo done > '" + dir.File("out") + "'; exit 3\n");
  EXPECT_TRUE(RunProgram(dir.File("fails"), "", false, true, kShowNormal));
  EXPECT_EQ(test::ReadFileBytes(dir.File("out")), "done\n") << "returned only after the program ended";
}

// Parameters are split like a command line and passed without a shell: "two words" stays one
// argument, \"q\" becomes "q" with its quotes, and $(touch pwned); becomes two plain words, so no
// pwned file appears; pwd shows that the script runs in its own folder.
TEST(RunProgram, AScriptRunsInItsOwnFolderWithItsParameters) {
  test::TempDir dir;
  ::mkdir(dir.File("scripts").c_str(), 0755);
  WriteScript(dir.File("scripts/report.sh"), "pwd > out; for a in \"$@\"; do echo \"[$a]\" >> out; done\n");
  EXPECT_TRUE(RunProgram(dir.File("scripts/report.sh"), "one \"two words\" \\\"q\\\" $(touch pwned);", false,
                         true, kShowNormal));
  EXPECT_EQ(test::ReadFileBytes(dir.File("scripts/out")),
            dir.File("scripts") + "\n[one]\n[two words]\n[\"q\"]\n[$(touch]\n[pwned);]\n");
  EXPECT_FALSE(test::FileExists(dir.File("scripts/pwned"))) << "no shell saw the parameters";
}

TEST(RunProgram, WithoutWaitingTheProgramRunsOnItsOwn) {
  test::TempDir dir;
  WriteScript(dir.File("later.sh"), "echo \"$1\" > '" + dir.File("out") + "'\n");
  // With no skip and no wait, RunProgram returns true once the program has started, and the file
  // is written later.
  EXPECT_TRUE(RunProgram(dir.File("later.sh"), "given", false, false, kShowNormal));
  ASSERT_TRUE(AppearsSoon(dir.File("out")));
}

// The running child is named "sleep"; with the skip flag set, a script named "SLEEP" in another
// folder counts as already running, so RunProgram returns true without running it, while with the
// flag cleared it runs.
TEST(RunProgram, SkipsAProgramThatRunsAlreadyWhateverTheCase) {
  test::ChildProcess child({"sleep", "300"});
  ASSERT_GT(child.Pid(), 0);
  WaitForName(child.Pid(), "sleep");
  test::TempDir dir;
  WriteScript(dir.File("SLEEP"), "echo > '" + dir.File("ran") + "'\n");
  EXPECT_TRUE(RunProgram(dir.File("SLEEP"), "", true, true, kShowNormal));
  EXPECT_FALSE(test::FileExists(dir.File("ran")));
  EXPECT_TRUE(RunProgram(dir.File("SLEEP"), "", false, true, kShowNormal));
  EXPECT_TRUE(test::FileExists(dir.File("ran")));
}

// A name without a folder is not looked up in PATH, so "sleep" is not found.
TEST(RunProgram, ANameWithoutFolderIsNeverSearchedInPath) {
  EXPECT_FALSE(RunProgram("sleep", "1", false, true, kShowNormal));
}

// A program ended at its 100 ms limit still counts as started.
TEST(RunProgram, AProgramThatOutlivesTheWaitLimitIsEnded) {
  test::TempDir dir;
  WriteScript(dir.File("hangs"), "exec sleep 300\n");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(RunProgram(dir.File("hangs"), "", false, true, kShowNormal, std::chrono::milliseconds(100)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

// Runs of blanks separate arguments and vanish at the ends; quotes group and may sit inside a
// word, as "pre\"fix mid\"post" shows; \" gives a literal quote; an empty quoted pair is one empty
// argument. QuoteParameter must give text that SplitParameters turns back into exactly that one
// argument, even for blanks, quotes, shell characters and empty text.
TEST(SplitParameters, BlanksSeparateQuotesGroup) {
  struct Case {
    std::string text;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"  a   b  ", {"a", "b"}},
      {"\"two words\" x", {"two words", "x"}},
      {"\"\"", {""}},
      {"a\\\"b", {"a\"b"}},
      {"pre\"fix mid\"post", {"prefix midpost"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitParameters(c.text), c.expected) << c.text;
  for (const std::string argument : {"plain", "with blank", "with \"quotes\"", "$(id); rm", ""})
    EXPECT_EQ(SplitParameters(QuoteParameter(argument)), std::vector<std::string>{argument}) << argument;
}

TEST(GetDiskFreeBytes, AdminShareDriveAndMountPointAgree) {
  test::Installation installation;
  // Other builds write to the same volume: take the two readings until they
  // meet.
  bool same = false;
  for (int i = 0; i < 50 && !same; ++i) {
    const auto share = GetDiskFreeBytes("\\\\127.0.0.1\\C$");
    const auto root = GetDiskFreeBytes("/");
    ASSERT_TRUE(share && root);
    EXPECT_GT(*root, 0);
    same = *share == *root;
  }
  EXPECT_TRUE(same);
}

// D maps through kDriveTableKey to an existing folder and E to a relative path, while C without an
// entry is "/". E's share is unreadable, as are an unmapped letter, another computer, a share
// without $, a missing folder, empty text and a relative path.
TEST(GetDiskFreeBytes, SaysWhenThePathCannotBeRead) {
  test::Installation installation;
  test::TempDir mounted;
  installation.SetValue(kDriveTableKey, "D", mounted.Path());
  installation.SetValue(kDriveTableKey, "E", "relative/folder");
  struct Case {
    std::string path;
    bool readable;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"\\\\127.0.0.1\\D$", true, "a letter of the drive table"},
      {"\\\\localhost\\d$\\", true, "letters in either case, a trailing separator"},
      {"D:\\", true, "a drive path"},
      {"C:", true, "C is / without a table entry"},
      {"\\\\127.0.0.1\\Q$", false, "an unmapped letter"},
      {"\\\\127.0.0.1\\E$", false, "a table value that is no mount point"},
      {"\\\\fileserver\\C$", false, "another computer"},
      {"\\\\127.0.0.1\\C", false, "not an administrative share"},
      {"/no/such/folder", false, "a missing folder"},
      {"", false, "nothing"},
      {"relative", false, "a relative path"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetDiskFreeBytes(c.path).has_value(), c.readable) << c.why;
}

// Builds an entry with only pid and name set, which is all the process table fake needs here.
ProcessEntry Process(pid_t pid, std::string name) {
  ProcessEntry entry;
  entry.pid = pid;
  entry.name = std::move(name);
  return entry;
}

TEST(GetProcessList, AppendsNamesWithoutExtensionAndNeverPidZero) {
  auto table = std::make_shared<FakeProcessTable>();
  table->SetProcesses({Process(0, "idle"), Process(7, "python3.11"), Process(9, "sshd"), Process(11, ".hidden")});
  ScopedProcessTable scope(table);
  std::vector<ProcessListItem> list{{"kept", 1}};
  ASSERT_TRUE(GetProcessList("127.0.0.1", list));
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].name, "kept");
  EXPECT_EQ(list[1].name, "python3");
  EXPECT_EQ(list[1].pid, 7u);
  EXPECT_EQ(list[2].name, "sshd");
  EXPECT_EQ(list[3].name, ".hidden");
}

// Another computer, with or without leading backslashes, and an unreadable table both give false
// and leave the list as it was; IsProcessRunning then reports false too.
TEST(GetProcessList, LeavesTheListAndSaysSoWhenItCannotRead) {
  auto table = std::make_shared<FakeProcessTable>();
  table->SetProcesses({Process(7, "sshd")});
  ScopedProcessTable scope(table);
  std::vector<ProcessListItem> list{{"kept", 1}};
  EXPECT_FALSE(GetProcessList("fileserver", list)) << "another computer";
  EXPECT_FALSE(GetProcessList("\\\\fileserver", list));
  table->SetUnreadable("no /proc");
  EXPECT_FALSE(GetProcessList("", list)) << "an unreadable /proc";
  EXPECT_FALSE(IsProcessRunning("sshd"));
  EXPECT_EQ(list.size(), 1u);
}

// A real sleep child is looked for by pid in the real process table.
TEST(GetProcessList, FindsAChildOfThisTestInTheRealList) {
  test::ChildProcess child({"sleep", "300"});
  ASSERT_GT(child.Pid(), 0);
  WaitForName(child.Pid(), "sleep");
  std::vector<ProcessListItem> list;
  ASSERT_TRUE(GetProcessList("", list));
  const auto found = std::find_if(list.begin(), list.end(), [&](const auto& item) {
    return item.pid == static_cast<std::uint32_t>(child.Pid());
  });
  ASSERT_NE(found, list.end());
  EXPECT_EQ(found->name, "sleep");
  EXPECT_TRUE(IsProcessRunning("/usr/bin/SLEEP")) << "the folder is dropped and case does not count";
  // A path ending in a separator has no program name and matches nothing.
  EXPECT_FALSE(IsProcessRunning("/usr/bin/"));
}

// For the local process object, each process is one instance with a single counter, its pid under
// kPerfProcessIdCounter, and Refresh replaces the earlier read; another object number is read but
// has no instances, and a remote machine is not read at all.
TEST(TPerfObject, ServesTheProcessObjectOfTheLocalMachineOnly) {
  auto table = std::make_shared<FakeProcessTable>();
  table->SetProcesses({Process(7, "sshd")});
  ScopedProcessTable scope(table);
  TPerfObject processes("", kPerfProcessObject);
  ASSERT_TRUE(processes.WasRead());
  ASSERT_EQ(processes.Count(), 1);
  ASSERT_EQ(processes.Instances(0).counters.size(), 1u);
  EXPECT_EQ(processes.Instances(0).counters[0].titleIndex, kPerfProcessIdCounter);
  EXPECT_EQ(processes.Instances(0).counters[0].value, 7u);

  table->SetProcesses({Process(8, "cron"), Process(9, "cron")});
  processes.Refresh();
  EXPECT_EQ(processes.Count(), 2) << "the previous read is gone";

  EXPECT_EQ(TPerfObject("", 238).Count(), 0) << "other objects have no instances";
  EXPECT_TRUE(TPerfObject("", 238).WasRead());
  TPerfObject remote("\\\\fileserver", kPerfProcessObject);
  EXPECT_EQ(remote.Count(), 0);
  EXPECT_FALSE(remote.WasRead());
}

TEST(ShutdownWindows, TheDoubleIsInPlaceInEveryTestProgram) {
  // The shutdown tests below rely on the recording control being installed, so no request reaches
  // the real machine.
  EXPECT_NE(dynamic_cast<RecordingMachineControl*>(MachineControl().get()), nullptr);
}

// Reboot, shutdown or power off, and log off map to three calls, and the force flags are dropped;
// the shutdown privilege is enabled before and disabled after each request. SetMachineControl
// returns the previous control, which is put back after each case.
TEST(ShutdownWindows, MapsTheFlagsAndIsNeverForced) {
  struct Case {
    std::uint32_t flags;
    std::string call;
  };
  const std::vector<Case> cases = {
      {kExitReboot, "shutdown reboot"},
      {kExitReboot | kExitForce, "shutdown reboot"},
      {kExitShutdown, "shutdown poweroff"},
      {kExitPowerOff | kExitForceIfHung, "shutdown poweroff"},
      {kExitLogOff, "shutdown logoff"},
      {kExitLogOff | kExitForce, "shutdown logoff"},
  };
  for (const auto& c : cases) {
    auto control = std::make_shared<RecordingMachineControl>();
    const auto previous = SetMachineControl(control);
    EXPECT_TRUE(ShutdownWindows(c.flags));
    SetMachineControl(previous);
    EXPECT_EQ(control->Calls(), (std::vector<std::string>{"enable SeShutdownPrivilege", c.call,
                                                          "disable SeShutdownPrivilege"}))
        << c.flags;
  }
}

// Without the privilege, ShutdownWindows returns false after the enable attempt and asks for no
// shutdown; with the privilege but a refused request, it returns false too.
TEST(ShutdownWindows, ARefusedPrivilegeOrRequestIsFalse) {
  auto control = std::make_shared<RecordingMachineControl>();
  const auto previous = SetMachineControl(control);
  control->SetHeldPrivileges({});
  EXPECT_FALSE(ShutdownWindows(kExitReboot));
  EXPECT_EQ(control->Calls(), std::vector<std::string>{"enable SeShutdownPrivilege"}) << "no shutdown asked";
  EXPECT_FALSE(EnablePrivilege("SeShutdownPrivilege", true));

  control->SetHeldPrivileges({"SeShutdownPrivilege"});
  control->SetShutdownAccepted(false);
  EXPECT_FALSE(ShutdownWindows(kExitShutdown));
  SetMachineControl(previous);
}

// The ScriptHost value picks the interpreter; without it, /bin/sh is used.
TEST(GetWScriptPath, TheConfiguredInterpreterElseTheShell) {
  test::Installation installation;
  EXPECT_EQ(GetWScriptPath(), "/bin/sh");
  installation.SetValue("ScriptHost", "/usr/bin/bash");
  EXPECT_EQ(GetWScriptPath(), "/usr/bin/bash");
}

// Delay counts milliseconds on the clock installed by ScopedClock, so the manual clock moves by
// exactly the amount asked: 2500 and then 65535 give 68035 ms in all.
TEST(Delay, SleepsOnTheSuitesClock) {
  test::ManualClock clock;
  ScopedClock scope(clock);
  const auto before = clock.SteadyNow();
  Delay(2500);
  EXPECT_EQ(clock.SteadyNow() - before, std::chrono::milliseconds(2500));
  Delay(65535);
  EXPECT_EQ(clock.SteadyNow() - before, std::chrono::milliseconds(2500 + 65535));
}

}  // namespace
}  // namespace korvane
