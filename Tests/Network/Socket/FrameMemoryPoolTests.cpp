// The bound on memory held by frames still arriving: taking, giving back, giving up the stalest.
#include "Network/Socket/FrameMemoryPool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Network {
namespace {

TEST(FrameMemoryPool, AccountsTakeWhatTheirFramesGrowByAndGiveItAllBack) {
    FrameMemoryPool pool(100);
    auto a = pool.Open({});
    auto b = pool.Open({});
    EXPECT_TRUE(a->Grow(30));
    EXPECT_TRUE(a->Grow(30));
    EXPECT_TRUE(b->Grow(40));
    EXPECT_EQ(pool.Used(), 100u);
    a->Release();
    EXPECT_EQ(a->Held(), 0u);
    EXPECT_EQ(pool.Used(), 40u);
    b.reset();  // a connection that ends gives back what its frame held
    EXPECT_EQ(pool.Used(), 0u);
    // A frame that alone would hold more than the pool never fits.
    EXPECT_FALSE(a->Grow(101));
    EXPECT_EQ(pool.Used(), 0u);
}

TEST(FrameMemoryPool, AFullPoolGivesUpTheFramesThatWaitedLongestUntilTheGrowthFits) {
    FrameMemoryPool pool(100);
    std::vector<std::string> givenUp;
    auto oldest = pool.Open([&] { givenUp.push_back("oldest"); });
    auto middle = pool.Open([&] { givenUp.push_back("middle"); });
    auto newest = pool.Open([&] { givenUp.push_back("newest"); });
    auto idle = pool.Open([&] { givenUp.push_back("idle"); });  // holds nothing: never given up
    auto sender = pool.Open([&] { givenUp.push_back("sender"); });
    ASSERT_TRUE(oldest->Grow(30));
    ASSERT_TRUE(middle->Grow(30));
    ASSERT_TRUE(sender->Grow(10));
    ASSERT_TRUE(newest->Grow(20));
    ASSERT_TRUE(middle->Grow(5));  // middle grew again: now fresher than oldest

    // 95 used; 40 more needs 35 back: oldest (30), then sender's own older growth does not
    // count against it, so the next stalest other, newest (20).
    EXPECT_TRUE(sender->Grow(40));
    EXPECT_EQ(givenUp, (std::vector<std::string>{"oldest", "newest"}));
    EXPECT_EQ(oldest->Held(), 0u);
    EXPECT_EQ(newest->Held(), 0u);
    EXPECT_EQ(middle->Held(), 35u);
    EXPECT_EQ(sender->Held(), 50u);
    EXPECT_EQ(pool.Used(), 85u);

    // A given-up frame cannot grow any more; its connection ends.
    EXPECT_FALSE(oldest->Grow(1));
    oldest->Release();
    EXPECT_EQ(pool.Used(), 85u);
}

}  // namespace
}  // namespace Network
