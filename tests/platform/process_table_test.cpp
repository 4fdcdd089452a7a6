/*
 * Tests ProcProcessTable against the live /proc and against a folder that does not exist, along
 * with the ProcessNameFrom rule it uses for names. A sleeping child is found by pid and name in a
 * listing sorted by pid, and it is killed only through an entry whose start time still matches.
 * Zombies and pids below one are treated as not running. Read returns a single process, and an
 * unreadable root gives a failed listing whose error names the folder.
 */
#include "korvane/platform/process_table.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "child_process.h"

namespace korvane {
namespace {

// A linear search of the listing; it returns nullptr when the pid is absent.
const ProcessEntry* Find(const ProcessListing& listing, pid_t pid) {
  for (const auto& p : listing.processes)
    if (p.pid == pid) return &p;
  return nullptr;
}

TEST(ProcessNameFrom, FollowsTheOneNamingRule) {
  struct Case {
    std::string_view exe, argv0, comm, expected, why;
  };
  // The cases follow the precedence order: the executable's base name, then argv[0]'s base name,
  // then comm, then "?". A " (deleted)" suffix is stripped from the executable path.
  const Case cases[] = {
      {"/usr/bin/python3.11", "python3", "python3", "python3.11", "the executable's base name comes first"},
      {"/opt/tool (deleted)", "", "tool", "tool", "a replaced executable keeps its name"},
      {"", "/usr/sbin/sshd", "sshd", "sshd", "argv[0]'s base name when the link is unreadable"},
      {"", "", "kworker/0:1", "kworker/0:1", "comm for kernel threads"},
      {"", "dir/", "cron", "cron", "an argv[0] ending in a slash has no base name"},
      {"", "", "", "?", "a name is never empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(ProcessNameFrom(c.exe, c.argv0, c.comm), c.expected) << c.why;
}

TEST(ProcProcessTable, ListsAChildByPidAndNameAndEndsOnlyIt) {
  test::ChildProcess child({"sleep", "300"});
  ASSERT_GT(child.Pid(), 0);
  ProcProcessTable table;
  // The child has exec'd once its name reads "sleep".
  const ProcessEntry* entry = nullptr;
  ProcessListing listing;
  // The loop retries up to 3000 times, 1 ms apart, because until exec the forked child still
  // carries the parent's name.
  for (int i = 0; i < 3000; ++i) {
    listing = table.List();
    ASSERT_TRUE(listing.ok) << listing.error;
    entry = Find(listing, child.Pid());
    if (entry && entry->name == "sleep") break;
    usleep(1000);
  }
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->name, "sleep");
  EXPECT_GT(entry->residentKb, 0);
  EXPECT_GE(entry->openFiles, 0);
  EXPECT_TRUE(std::is_sorted(listing.processes.begin(), listing.processes.end(),
                             [](const auto& a, const auto& b) { return a.pid < b.pid; }));
  // Pid 0 never appears in the listing.
  EXPECT_EQ(Find(listing, 0), nullptr);

  // A stale entry (the pid now names another start) is never signalled.
  ProcessEntry stale = *entry;
  // Kill compares startTime with the process's current start time. Even a difference of one is
  // treated as another process, so it returns NotFound and sends no signal.
  stale.startTime += 1;
  EXPECT_EQ(table.Kill(stale).result, KillResult::NotFound);
  EXPECT_EQ(::kill(child.Pid(), 0), 0) << "the child still runs";

  EXPECT_EQ(table.Kill(*entry).result, KillResult::Killed);
  const int status = child.Reap();
  ASSERT_TRUE(WIFSIGNALED(status));
  // The status from reaping shows that Kill used SIGKILL.
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST(ProcProcessTable, ZombiesAreNotRunning) {
  test::ChildProcess child({"true"});
  ASSERT_GT(child.Pid(), 0);
  // The child has exited but has not yet been reaped, and both List and Read skip it.
  ASSERT_TRUE(child.WaitUntilZombie());
  ProcProcessTable table;
  EXPECT_EQ(Find(table.List(), child.Pid()), nullptr);
  EXPECT_FALSE(table.Read(child.Pid()).has_value());
}

TEST(ProcProcessTable, PidsBelowOneAreNeverSignalled) {
  ProcProcessTable table;
  // For kill(), 0 and -1 would mean the caller's process group or every process it may signal.
  // Kill refuses both, and any negative pid, before signalling.
  for (const pid_t pid : {0, -1, -5}) {
    ProcessEntry entry;
    entry.pid = pid;
    EXPECT_EQ(table.Kill(entry).result, KillResult::NotFound) << pid;
  }
}

TEST(ProcProcessTable, AnUnreadableFolderIsAFailedListing) {
  ProcProcessTable table("/no/such/proc");
  const auto listing = table.List();
  EXPECT_FALSE(listing.ok);
  // The error text includes the path that could not be read.
  EXPECT_NE(listing.error.find("/no/such/proc"), std::string::npos);
}

TEST(ProcProcessTable, ItsOwnProcessShowsDescriptorsAndMemory) {
  const auto self = ProcProcessTable().Read(::getpid());
  ASSERT_TRUE(self.has_value());
  // Standard input, output and error alone account for three descriptors.
  EXPECT_GE(self->openFiles, 3);
  EXPECT_GT(self->residentKb, 0);
  EXPECT_GT(self->startTime, 0u);
}

}  // namespace
}  // namespace korvane
