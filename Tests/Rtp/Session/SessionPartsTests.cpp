// RTP timestamps and the pictures kept before the peer is ready.
#include <gtest/gtest.h>

#include "Rtp/Session/RtpTimestamps.h"
#include "Rtp/Assembly/StartupPictures.h"

namespace Share {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

TEST(RtpTimestamps, FollowThe90kHzClockFromTheOffset) {
    RtpTimestamps timestamps(1000);
    EXPECT_EQ(timestamps.Next(milliseconds(0)), 1000u);
    EXPECT_EQ(timestamps.Next(milliseconds(1000)), 91000u);
    EXPECT_EQ(timestamps.Next(milliseconds(1500)), 136000u);
}

TEST(RtpTimestamps, StrictlyIncreaseWhenTheClockDoesNot) {
    struct Case {
        uint32_t offset;
        std::vector<microseconds> times;
        std::vector<uint32_t> expected;
    };
    const std::vector<Case> cases = {
        // Held clock: each picture one tick after the one before.
        {500, {microseconds(0), microseconds(0), microseconds(0)}, {500, 501, 502}},
        // Two pictures within one tick (11 µs), then the clock catches up.
        {0, {microseconds(100), microseconds(105), microseconds(1000)}, {9, 10, 90}},
        // The clock overtaken by earlier +1 steps is not allowed to go back.
        {0, {microseconds(0), microseconds(0), microseconds(0), microseconds(12)}, {0, 1, 2, 3}},
        // Across the 32-bit wrap, in serial order.
        {0xFFFFFFFEu, {microseconds(0), microseconds(0), microseconds(0), microseconds(0)},
         {0xFFFFFFFEu, 0xFFFFFFFFu, 0u, 1u}},
    };
    for (const auto& c : cases) {
        RtpTimestamps timestamps(c.offset);
        std::vector<uint32_t> got;
        for (const auto time : c.times) got.push_back(timestamps.Next(time));
        EXPECT_EQ(got, c.expected) << "offset " << c.offset;
    }
}

std::vector<uint8_t> Picture(std::size_t size, uint8_t tag) { return std::vector<uint8_t>(size, tag); }

TEST(StartupPictures, KeepOnlyTheRunFromTheLatestRandomAccessPicture) {
    StartupPictures held;
    auto delta = Picture(10, 1);
    EXPECT_FALSE(held.Offer(delta, false));  // nothing to decode it against
    auto key1 = Picture(10, 2), delta1 = Picture(20, 3), key2 = Picture(30, 4), delta2 = Picture(40, 5);
    EXPECT_TRUE(held.Offer(key1, true));
    EXPECT_TRUE(held.Offer(delta1, false));
    EXPECT_TRUE(held.Offer(key2, true));
    EXPECT_TRUE(held.Offer(delta2, false));
    EXPECT_EQ(held.Count(), 2u);
    EXPECT_EQ(held.Bytes(), 70u);
    const auto taken = held.TakeAll();
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].bytes, Picture(30, 4));
    EXPECT_TRUE(taken[0].randomAccess);
    EXPECT_EQ(taken[1].bytes, Picture(40, 5));
    EXPECT_FALSE(taken[1].randomAccess);
    EXPECT_EQ(held.Count(), 0u);
    EXPECT_EQ(held.Bytes(), 0u);
}

TEST(StartupPictures, APictureOverALimitDropsTheRun) {
    struct Case {
        const char* name;
        std::size_t keyBytes;
        std::size_t deltas;  // after the key picture
        std::size_t deltaBytes;
        std::size_t expectedHeld;
    };
    const std::size_t sixteen = 16 * 1024 * 1024;
    const std::vector<Case> cases = {
        {"32 pictures fit", 10, 31, 10, 32},
        {"the 33rd drops all", 10, 32, 10, 0},
        {"exactly 32 MiB fits", sixteen, 1, sixteen, 2},
        {"over 32 MiB drops all", 10, 2, sixteen, 0},
    };
    for (const auto& c : cases) {
        StartupPictures held;
        auto key = Picture(c.keyBytes, 1);
        ASSERT_TRUE(held.Offer(key, true)) << c.name;
        for (std::size_t i = 0; i < c.deltas; ++i) {
            auto delta = Picture(c.deltaBytes, 2);
            held.Offer(delta, false);
        }
        EXPECT_EQ(held.Count(), c.expectedHeld) << c.name;
        if (c.expectedHeld == 0) {
            // Nothing is taken again until the next random-access picture.
            auto more = Picture(1, 3);
            EXPECT_FALSE(held.Offer(more, false)) << c.name;
            EXPECT_EQ(held.Bytes(), 0u) << c.name;
        }
    }
}

}  // namespace
}  // namespace Share
