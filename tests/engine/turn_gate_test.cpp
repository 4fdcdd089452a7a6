// The gate that bounds work under way at once (host tests, check programs).

#include "korvane/engine/turn_gate.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace korvane {
namespace {

// Turns go in the order they came (a later one waits behind those
// waiting), never more at once than the most; a larger most gives waiting
// ones their turn at once, and the stop refuses those waiting and every
// later one while held turns stay held.
TEST(TurnGate, GivesTurnsInOrderWithinTheMostAndRefusesAfterStop) {
  TurnGate gate;
  gate.SetMost(2);
  std::vector<std::string> events;
  const auto enter = [&](int i) {
    // A move-only turn, as a host test's job is.
    gate.Enter([&events, owned = std::make_unique<int>(i)](bool admitted) {
      events.push_back((admitted ? "+" : "-") + std::to_string(*owned));
    });
  };
  for (int i = 0; i < 5; ++i) enter(i);
  EXPECT_EQ(events, (std::vector<std::string>{"+0", "+1"}));
  EXPECT_EQ(gate.Held(), 2u);
  EXPECT_EQ(gate.Waiting(), 3u);
  gate.Leave();
  enter(5);
  gate.Leave();
  EXPECT_EQ(events, (std::vector<std::string>{"+0", "+1", "+2", "+3"}));
  gate.SetMost(3);
  EXPECT_EQ(events.back(), "+4");
  gate.Stop();
  enter(6);
  EXPECT_EQ(events, (std::vector<std::string>{"+0", "+1", "+2", "+3", "+4", "-5", "-6"}));
  EXPECT_EQ(gate.Held(), 3u) << "held turns stay held until their Leave";
  EXPECT_EQ(gate.Waiting(), 0u);
}

// Work that ends within its own turn (a program that could not start) gives
// it back at once; a long run of such work neither nests nor stalls.
TEST(TurnGate, WorkThatEndsWithinItsTurnGivesItBack) {
  TurnGate gate;
  gate.SetMost(1);
  int blocked = 0, quick = 0;
  gate.Enter([&](bool) { ++blocked; });  // holds the one turn
  for (int i = 0; i < 100000; ++i)
    gate.Enter([&](bool admitted) {
      quick += admitted;
      gate.Leave();
    });
  EXPECT_EQ(quick, 0);
  gate.Leave();
  EXPECT_EQ(quick, 100000);
  EXPECT_EQ(gate.Held(), 0u);
}

}  // namespace
}  // namespace korvane
