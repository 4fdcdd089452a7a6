/*
 * Checks the process-ending and process-listing rules against a FakeProcessTable instead of real
 * processes. The fixture fills the table with five processes, and the tests then read back which
 * pids the fake was asked to signal through Kills(). The fake can also be told what a signal
 * returns (SetKillOutcome) or that the list cannot be read (SetUnreadable), which drives the error
 * paths. IsProcessIdText is tested apart, on texts alone.
 */
#include "korvane/wmi/process_library.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace korvane::wmi {
namespace {

// Sets only the pid and the name; every other field of ProcessEntry keeps its default.
ProcessEntry Process(pid_t pid, std::string name) {
  ProcessEntry entry;
  entry.pid = pid;
  entry.name = std::move(name);
  return entry;
}

class ProcessLibrary : public ::testing::Test {
 protected:
  // Five entries chosen for the cases below: two "notepad" at 42 and 77 (duplicates), "Notepad" at
  // 1234 (case), and "-1" at 90 (a name that looks like a pid).
  void SetUp() override {
    table_.SetProcesses({Process(1, "systemd"), Process(42, "notepad"), Process(77, "notepad"),
                         Process(90, "-1"), Process(1234, "Notepad")});
  }
  FakeProcessTable table_;
};

TEST_F(ProcessLibrary, EndsTheFirstMatchOnlyByPidTextOrWholeName) {
  struct Case {
    std::string process;
    std::vector<pid_t> kills;
    std::string why;
  };
  // Each case gives the text to match and the pids that must be signalled; an empty list means
  // nothing may be signalled.
  const std::vector<Case> cases = {
      {"42", {42}, "a pid"},
      {"notepad", {42}, "the first of two same-named processes only"},
      {"Notepad", {1234}, "names compare with regard to case"},
      {"-1", {90}, "\"-1\" is a name"},
      {"0", {}, "pid 0 is never listed"},
      {"-5", {}, "a negative pid matches nothing"},
      {"0042", {}, "a pid compares as text"},
      {"", {}, "an empty text matches nothing"},
      {"note", {}, "the whole name must match"},
      {"notepad; kill -9 1", {}, "shell characters are plain text"},
      {"\"notepad\"", {}, "quotes are plain text"},
      {"../notepad", {}, "a path is plain text"},
      {"99999999999", {}, "a number beyond 32 bits is a name"},
      {std::string(4000, 'n'), {}, "a long text"},
  };
  // Each case gets a fresh table copied from the fixture's list, so the kills of one case never
  // show up in the Kills() of the next.
  for (const auto& c : cases) {
    FakeProcessTable table;
    table.SetProcesses(table_.List().processes);
    const WmiOutcome outcome = TerminateMatchingProcess(table, "", c.process);
    // Every case is expected to report ok, even the ones that match nothing: finding no process is
    // not an error.
    EXPECT_TRUE(outcome.ok) << c.why << ": " << outcome.error;
    EXPECT_EQ(table.Kills(), c.kills) << c.why;
  }
}

TEST_F(ProcessLibrary, ReportsRefusedAndFailedSignals) {
  // Denied maps to the fixed text "Access denied", while Failed passes the errno through strerror.
  table_.SetKillOutcome({KillResult::Denied, EPERM});
  WmiOutcome outcome = TerminateMatchingProcess(table_, "", "42");
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.error, "Access denied");

  table_.SetKillOutcome({KillResult::Failed, EINVAL});
  outcome = TerminateMatchingProcess(table_, "", "42");
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.error, std::strerror(EINVAL));

  // A process that ended between listing and signal counts as not found.
  table_.SetKillOutcome({KillResult::NotFound, 0});
  EXPECT_TRUE(TerminateMatchingProcess(table_, "", "42").ok);
}

// The remote machine is refused before anything is listed or signalled, and its name appears in
// the error text.
TEST_F(ProcessLibrary, AnotherComputerIsNotSupportedAndSignalsNothing) {
  const WmiOutcome outcome = TerminateMatchingProcess(table_, "fileserver", "42");
  EXPECT_FALSE(outcome.ok);
  EXPECT_NE(outcome.error.find("not supported"), std::string::npos);
  EXPECT_NE(outcome.error.find("fileserver"), std::string::npos);
  EXPECT_TRUE(table_.Kills().empty());

  std::vector<std::string> list{"kept"};
  // The C++ literal is two backslashes followed by the name; the prefixed form is refused too, and
  // the list keeps its entry.
  EXPECT_FALSE(ListProcessNames(table_, "\\\\fileserver", list).ok);
  EXPECT_EQ(list, std::vector<std::string>{"kept"});
}

TEST_F(ProcessLibrary, ListAppendsNamesInPidOrder) {
  std::vector<std::string> list{"kept"};
  for (const std::string machine : {"", "127.0.0.1", "localhost"}) {
    list = {"kept"};
    ASSERT_TRUE(ListProcessNames(table_, machine, list).ok) << machine;
    EXPECT_EQ(list, (std::vector<std::string>{"kept", "systemd", "notepad", "notepad", "-1", "Notepad"}));
  }
  // Once the table is unreadable, listing leaves the list as it was, and ending a process fails as
  // well because it has no list to match against.
  table_.SetUnreadable("The process list cannot be read: /proc");
  list = {"kept"};
  const auto outcome = ListProcessNames(table_, "", list);
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.error, "The process list cannot be read: /proc");
  EXPECT_EQ(list, std::vector<std::string>{"kept"});
  EXPECT_FALSE(TerminateMatchingProcess(table_, "", "42").ok);
}

TEST(IsProcessIdText, DecimalTextsOtherThanMinusOne) {
  // "-1" is rejected because it is read as a name, and "2147483648" because it is one past the
  // largest 32-bit int.
  for (const char* text : {"0", "42", "-5", "+7", "2147483647"}) EXPECT_TRUE(IsProcessIdText(text)) << text;
  for (const char* text : {"-1", "", "-", "4x", " 4", "0x10", "2147483648", "notepad"})
    EXPECT_FALSE(IsProcessIdText(text)) << text;
}

}  // namespace
}  // namespace korvane::wmi
