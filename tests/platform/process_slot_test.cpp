#include "korvane/platform/process_slot.h"

#include <gtest/gtest.h>

#include <memory>

namespace korvane {
namespace {

struct Counted {
  explicit Counted(int v) : value(v) {}
  int value;
};

TEST(ProcessSlot, HandsOutWhatWasSetAndKeepsAReplacedOneForItsHolder) {
  ProcessSlot<Counted> slot;
  EXPECT_FALSE(slot.Get());
  EXPECT_EQ(slot.Peek(), nullptr);

  int made = 0;
  auto make = [&] {
    ++made;
    return std::make_shared<Counted>(1);
  };
  const auto first = slot.GetOrSet(make);
  EXPECT_EQ(slot.GetOrSet(make), first);
  EXPECT_EQ(made, 1) << "the default is made once and kept";
  EXPECT_EQ(slot.Peek(), first.get());

  // A thread that holds the first one keeps it while a test replaces it.
  std::weak_ptr<Counted> watch = first;
  auto held = slot.Get();
  EXPECT_EQ(slot.Exchange(std::make_shared<Counted>(2)), first);
  EXPECT_EQ(slot.Peek()->value, 2);
  EXPECT_FALSE(watch.expired());
  held.reset();
  EXPECT_FALSE(watch.expired()) << "`first` still holds it";

  EXPECT_EQ(slot.Exchange(nullptr)->value, 2);
  EXPECT_EQ(slot.Peek(), nullptr);
}

TEST(ProcessSlot, BorrowsAnInstanceWithoutOwningIt) {
  ProcessSlot<const Counted> slot;
  // On the stack: were the slot to delete it, the sanitizer build would say so.
  const Counted mine(7);
  EXPECT_FALSE(slot.Exchange(ProcessSlot<const Counted>::Borrow(&mine)));
  EXPECT_EQ(slot.Peek(), &mine);
  EXPECT_EQ(slot.Get().get(), &mine);
  EXPECT_EQ(slot.GetOrSet([] { return std::make_shared<const Counted>(0); }).get(), &mine);
  EXPECT_EQ(slot.Exchange(ProcessSlot<const Counted>::Borrow(nullptr)).get(), &mine);
  EXPECT_EQ(slot.Peek(), nullptr);
  EXPECT_FALSE(slot.Get());
}

}  // namespace
}  // namespace korvane
