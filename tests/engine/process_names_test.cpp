// The listing of process names that the process checks of a pass share.

#include "korvane/engine/process_names.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace korvane::test {
namespace {

std::vector<std::string> Names(const ProcessListing& listing) {
  std::vector<std::string> names;
  for (const auto& p : listing.processes) names.push_back(p.name);
  return names;
}

TEST(SharedProcessNames, AListingIsReusedOnlyWithinItsTimeAndForItsTable) {
  auto fake = std::make_shared<FakeProcessTable>();
  ScopedProcessTable scope(fake);
  fake->SetProcesses({{1, "first", 'S', 1, -1, -1}});
  SharedProcessNames shared;

  // No reuse time (the default): every call lists anew.
  shared.SetReuse(std::chrono::milliseconds(0));
  EXPECT_EQ(Names(shared.Get()), std::vector<std::string>{"first"});
  fake->SetProcesses({{2, "second", 'S', 1, -1, -1}});
  EXPECT_EQ(Names(shared.Get()), std::vector<std::string>{"second"});

  // Reused within the reuse time...
  shared.SetReuse(std::chrono::hours(1));
  EXPECT_EQ(Names(shared.Get()), std::vector<std::string>{"second"});
  fake->SetProcesses({{3, "third", 'S', 1, -1, -1}});
  EXPECT_EQ(Names(shared.Get()), std::vector<std::string>{"second"});
  // ...but never across a change of table,
  auto other = std::make_shared<FakeProcessTable>();
  other->SetProcesses({{4, "other", 'S', 1, -1, -1}});
  {
    ScopedProcessTable inner(other);
    EXPECT_EQ(Names(shared.Get()), std::vector<std::string>{"other"});
  }
  // nor after the reuse time is set again, and a failed listing is passed on.
  shared.SetReuse(std::chrono::hours(1));
  fake->SetUnreadable("no /proc");
  const ProcessListing failed = shared.Get();
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.error, "no /proc");
}

}  // namespace
}  // namespace korvane::test
