// The name-only process listing and the listing the engine's process checks
// share.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "korvane/platform/process_table.h"

namespace korvane::test {
namespace {

std::vector<std::string> Names(const ProcessListing& listing) {
  std::vector<std::string> names;
  for (const auto& p : listing.processes) names.push_back(p.name);
  return names;
}

TEST(ProcessListing, NamesOnlyFindsThisProcessWithoutItsDetails) {
  ProcProcessTable table;
  const ProcessListing full = table.List();
  const ProcessListing names = table.ListNames();
  ASSERT_TRUE(names.ok);
  const auto self = std::find_if(names.processes.begin(), names.processes.end(),
                                 [](const ProcessEntry& p) { return p.pid == ::getpid(); });
  ASSERT_NE(self, names.processes.end());
  EXPECT_EQ(self->openFiles, -1);
  EXPECT_EQ(self->residentKb, -1);
  const auto fullSelf = std::find_if(full.processes.begin(), full.processes.end(),
                                     [](const ProcessEntry& p) { return p.pid == ::getpid(); });
  ASSERT_NE(fullSelf, full.processes.end());
  EXPECT_EQ(self->name, fullSelf->name);
  EXPECT_EQ(self->startTime, fullSelf->startTime);
  EXPECT_GT(fullSelf->openFiles, 0) << "the full listing still counts open files";
}

TEST(ProcessListing, SharedListingIsReusedOnlyWithinItsTimeAndForItsTable) {
  auto fake = std::make_shared<FakeProcessTable>();
  ScopedProcessTable scope(fake);
  fake->SetProcesses({{1, "first", 'S', 1, -1, -1}});

  // No reuse time (the default): every call lists anew.
  SetProcessListingReuse(std::chrono::milliseconds(0));
  EXPECT_EQ(Names(SharedProcessNames()), std::vector<std::string>{"first"});
  fake->SetProcesses({{2, "second", 'S', 1, -1, -1}});
  EXPECT_EQ(Names(SharedProcessNames()), std::vector<std::string>{"second"});

  // Reused within the reuse time...
  SetProcessListingReuse(std::chrono::hours(1));
  EXPECT_EQ(Names(SharedProcessNames()), std::vector<std::string>{"second"});
  fake->SetProcesses({{3, "third", 'S', 1, -1, -1}});
  EXPECT_EQ(Names(SharedProcessNames()), std::vector<std::string>{"second"});
  // ...but never across a change of table,
  auto other = std::make_shared<FakeProcessTable>();
  other->SetProcesses({{4, "other", 'S', 1, -1, -1}});
  {
    ScopedProcessTable inner(other);
    EXPECT_EQ(Names(SharedProcessNames()), std::vector<std::string>{"other"});
  }
  // nor after the reuse time is set again, and a failed listing is passed on.
  SetProcessListingReuse(std::chrono::hours(1));
  fake->SetUnreadable("no /proc");
  const ProcessListing failed = SharedProcessNames();
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.error, "no /proc");
  SetProcessListingReuse(std::chrono::milliseconds(0));
}

}  // namespace
}  // namespace korvane::test
