// The shared library itself, on real processes of this machine. Processes
// are only ever ended by the pid of a child of this test.

#include "korvane/wmi/korvane_wmi.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "child_process.h"
#include "korvane/platform/process_table.h"

namespace korvane {
namespace {

TEST(KorvaneWmi, ListsAndEndsAChildOfThisTestByPid) {
  test::ChildProcess child({"sleep", "300"});
  ASSERT_GT(child.Pid(), 0);
  // Wait until the child has exec'd and reads as "sleep".
  for (int i = 0; i < 3000; ++i) {
    const auto entry = ProcProcessTable().Read(child.Pid());
    if (entry && entry->name == "sleep") break;
    usleep(1000);
  }
  std::vector<std::string> list{"kept"};
  ListProcesses(nullptr, "", "", &list);
  ASSERT_GT(list.size(), 2u);
  EXPECT_EQ(list.front(), "kept") << "entries already in the list stay";
  EXPECT_NE(std::find(list.begin(), list.end(), "sleep"), list.end());

  TerminateProcess("", "", "", std::to_string(child.Pid()).c_str());
  const int status = child.Reap();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);

  // Ending it again finds nothing, which is no error.
  EXPECT_NO_THROW(TerminateProcess("", "", "", "0"));
  EXPECT_NO_THROW(TerminateProcess("127.0.0.1", "", "", "-5"));
}

TEST(KorvaneWmi, AnotherComputerRaisesAClearError) {
  std::vector<std::string> list;
  try {
    ListProcesses("fileserver", "admin", "secret", &list);
    FAIL() << "no error";
  } catch (const wmi::WmiError& error) {
    EXPECT_NE(std::string(error.what()).find("not supported"), std::string::npos);
  }
  EXPECT_THROW(TerminateProcess("fileserver", "", "", "1234"), std::runtime_error);
  EXPECT_TRUE(list.empty());
  EXPECT_THROW(ListProcesses("", "", "", nullptr), wmi::WmiError);
}

}  // namespace
}  // namespace korvane
