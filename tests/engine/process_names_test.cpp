// The listing of process names that the process checks of a pass share.

#include "korvane/engine/process_names.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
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

// A table whose listing waits until the test lets it go, and counts the
// listings taken.
class HeldProcessTable : public FakeProcessTable {
 public:
  ProcessListing ListNames() override {
    std::unique_lock lock(mutex_);
    ++listings_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    lock.unlock();
    return List();
  }
  bool WaitForListings(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return listings_ >= count; });
  }
  void Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  void Hold() {
    std::lock_guard lock(mutex_);
    released_ = false;
  }
  int Listings() {
    std::lock_guard lock(mutex_);
    return listings_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int listings_ = 0;
  bool released_ = false;
};

TEST(SharedProcessNames, AWalkHoldsNoLockAndCallersMeanwhileShareIt) {
  auto held = std::make_shared<HeldProcessTable>();
  ScopedProcessTable scope(held);
  held->SetProcesses({{1, "first", 'S', 1, -1, -1}});
  SharedProcessNames shared;
  shared.SetReuse(std::chrono::hours(1));

  // A caller that comes during a walk gets that walk's listing.
  auto walker = std::async(std::launch::async, [&] { return Names(shared.Get()); });
  ASSERT_TRUE(held->WaitForListings(1));
  auto sharer = std::async(std::launch::async, [&] { return Names(shared.Get()); });
  held->Release();
  EXPECT_EQ(walker.get(), std::vector<std::string>{"first"});
  EXPECT_EQ(sharer.get(), std::vector<std::string>{"first"});
  EXPECT_EQ(held->Listings(), 1);

  // The walk holds no lock: the reuse time can be set while it runs, and
  // the walk's listing then serves only its own caller.
  held->Hold();
  held->SetProcesses({{2, "second", 'S', 1, -1, -1}});
  shared.SetReuse(std::chrono::hours(1));
  auto second = std::async(std::launch::async, [&] { return Names(shared.Get()); });
  ASSERT_TRUE(held->WaitForListings(2));
  auto setter = std::async(std::launch::async, [&] { shared.SetReuse(std::chrono::hours(2)); });
  const bool setDuringWalk = setter.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  held->Release();
  EXPECT_TRUE(setDuringWalk);
  setter.get();
  EXPECT_EQ(second.get(), std::vector<std::string>{"second"});
  EXPECT_EQ(Names(shared.Get()), std::vector<std::string>{"second"});
  EXPECT_EQ(held->Listings(), 3);
}

}  // namespace
}  // namespace korvane::test
