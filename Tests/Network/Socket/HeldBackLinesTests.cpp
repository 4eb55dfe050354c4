// The lines about a connection kept back until a share makes them its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Network/Socket/HeldBackLines.h"

namespace Network {
namespace {

using namespace std::chrono_literals;

// Feeds HeldBackLines finished log lines with made-up time points and checks what Take returns:
// the lines in the order they were kept, each with its wait written in ahead of the line end.
// Because the time is passed in rather than read from a clock, the waits are exact.
std::string Line(int i) { return "[Pondrell Screen][ShareManager] step " + std::to_string(i) + "\r\n"; }

TEST(HeldBackLinesTest, TakeGivesTheLinesKeptOldestFirstWithHowLongEachWaitedOnce) {
    HeldBackLines held;
    const HeldBackLines::Clock::time_point start{};
    held.Keep(Line(1), start);
    held.Keep(Line(2), start + 250ms);
    EXPECT_EQ(held.Take(start + 1s), (std::vector<std::string>{
                                         "[Pondrell Screen][ShareManager] step 1 heldBackMs=1000\r\n",
                                         "[Pondrell Screen][ShareManager] step 2 heldBackMs=750\r\n"}));
    // The first Take emptied the store, so a line is never handed out twice.
    EXPECT_TRUE(held.Take(start + 2s).empty());
}

TEST(HeldBackLinesTest, OnlyTheLastOnesAreKeptAndTheOthersCounted) {
    HeldBackLines held;
    const HeldBackLines::Clock::time_point start{};
    const int kept = static_cast<int>(HeldBackLines::kKept);
    // Three more than fit: steps 0, 1 and 2 are pushed out, which leaves step 3 as the oldest.
    for (int i = 0; i < kept + 3; ++i) held.Keep(Line(i), start);
    const std::vector<std::string> taken = held.Take(start);
    // The one extra line is the count of those dropped, which comes first.
    ASSERT_EQ(taken.size(), HeldBackLines::kKept + 1);
    EXPECT_EQ(taken.front(), "[Pondrell Screen][ShareManager] lines held back and not kept count=3\r\n");
    EXPECT_EQ(taken[1], "[Pondrell Screen][ShareManager] step 3 heldBackMs=0\r\n");
    EXPECT_EQ(taken.back(),
              "[Pondrell Screen][ShareManager] step " + std::to_string(kept + 2) + " heldBackMs=0\r\n");
}

}  // namespace
}  // namespace Network
