// The name-only process listing.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "korvane/platform/process_table.h"

namespace korvane::test {
namespace {

// ListNames leaves openFiles and residentKb at -1, but name and startTime match the full listing.
TEST(ProcessListing, NamesOnlyFindsThisProcessWithoutItsDetails) {
  ProcProcessTable table;
  // Both listings are taken while this process is running, so it must appear in each.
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
  // The full listing counts at least one open descriptor for this process.
  EXPECT_GT(fullSelf->openFiles, 0) << "the full listing still counts open files";
}

}  // namespace
}  // namespace korvane::test
