// Clock offsets and round trips from exchanges, as a table of cases.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "Protocol/Timing/TimeSync.h"

namespace {

using ShareScreen::ComputeTimeSyncSample;
using ShareScreen::TimeSyncSample;
using ShareScreen::TimeSyncSampleSet;

// 2^63 - 1, the largest timestamp accepted; kMax + 1 in the table is the first one refused.
constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

struct ExchangeCase {
    const char* name;
    // t0 and t3 are the requester's send and receive times, t1 and t2 the peer's receive and send
    // times, each pair on its own clock. That is why t3 < t0 and t2 < t1 are refused, while t1 <
    // t0 is normal.
    std::uint64_t t0, t1, t2, t3;
    bool accepted;
    std::int64_t offsetUs;
    std::uint64_t roundTripUs;
};

void PrintTo(const ExchangeCase& testCase, std::ostream* out) { *out << testCase.name; }

class ComputeTimeSyncSampleTest : public ::testing::TestWithParam<ExchangeCase> {};

TEST_P(ComputeTimeSyncSampleTest, GivesOffsetAndRoundTripOrRefuses) {
    const auto& c = GetParam();
    TimeSyncSample out{123, 456};  // must be overwritten in every case
    EXPECT_EQ(ComputeTimeSyncSample(c.t0, c.t1, c.t2, c.t3, out), c.accepted);
    EXPECT_EQ(out.offsetUs, c.offsetUs);
    EXPECT_EQ(out.roundTripUs, c.roundTripUs);
}

// The offset is ((t1 - t0) + (t2 - t3)) / 2 and the round trip (t3 - t0) - (t2 - t1). PeerBehind:
// (-500 - 600) / 2 = -550 and 200 - 100 = 100. Halves go toward zero, so sums of 1 and -1 both
// give 0. PeerHeldLongerThanExchange would give 50 - 51 = -1 and is refused, with both outputs
// zero. In LargestPositive the sum is 2 * kMax, beyond the signed 64-bit range, though its half
// fits.
INSTANTIATE_TEST_SUITE_P(
    Cases, ComputeTimeSyncSampleTest,
    ::testing::Values(
        ExchangeCase{"PeerBehind", 1000, 500, 600, 1200, true, -550, 100},
        ExchangeCase{"PeerAhead", 1000, 5010, 5020, 1040, true, 3995, 30},
        ExchangeCase{"PositiveHalfTowardZero", 0, 1, 1, 1, true, 0, 1},
        ExchangeCase{"NegativeHalfTowardZero", 0, 0, 0, 1, true, 0, 1},
        ExchangeCase{"BothNegativeOddSum", 10, 0, 0, 11, true, -10, 1},  // (-10 + -11) / 2
        ExchangeCase{"ProcessingTookTheWholeExchange", 100, 7, 57, 150, true, -93, 0},
        ExchangeCase{"AnswerBeforeRequest", 200, 0, 0, 199, false, 0, 0},
        ExchangeCase{"PeerAnsweredBeforeReceiving", 0, 10, 9, 20, false, 0, 0},
        ExchangeCase{"PeerHeldLongerThanExchange", 100, 0, 51, 150, false, 0, 0},
        ExchangeCase{"T0Is2To63", kMax + 1, kMax + 1, kMax + 1, kMax + 1, false, 0, 0},
        ExchangeCase{"T1Is2To63", 0, kMax + 1, kMax + 1, 5, false, 0, 0},
        ExchangeCase{"T3IsMaxU64", 0, 0, 0, std::numeric_limits<std::uint64_t>::max(), false, 0, 0},
        // Extremes of the accepted range: the halves must not overflow.
        ExchangeCase{"LargestPositive", 0, kMax, kMax, 0, true, std::numeric_limits<std::int64_t>::max(), 0},
        ExchangeCase{"LargestNegative", kMax, 0, 0, kMax, true, -std::numeric_limits<std::int64_t>::max(), 0},
        ExchangeCase{"NearPlus2To62", 0, kMax, kMax, kMax, true, (std::int64_t{1} << 62) - 1, kMax},
        ExchangeCase{"NearMinus2To62", 0, 0, 0, kMax, true, -((std::int64_t{1} << 62) - 1), kMax}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TimeSyncSample Sample(std::int64_t offsetUs, std::uint64_t roundTripUs) { return {offsetUs, roundTripUs}; }

TEST(TimeSyncSampleSet, KeepsTheFirstOfTheSmallestRoundTripsUntilComplete) {
    TimeSyncSampleSet set(5);
    TimeSyncSample best{9, 9};
    // With nothing stored Best fails and also clears its output, so the 9s must be gone.
    EXPECT_FALSE(set.Best(best));
    EXPECT_EQ(best.offsetUs, 0);
    EXPECT_EQ(best.roundTripUs, 0U);

    EXPECT_TRUE(set.Add(Sample(10, 300)));
    EXPECT_TRUE(set.Add(Sample(20, 100)));
    EXPECT_TRUE(set.Add(Sample(30, 100)));  // equal round trip: the earlier stays
    EXPECT_TRUE(set.Add(Sample(40, 200)));
    EXPECT_FALSE(set.IsComplete());
    EXPECT_TRUE(set.Add(Sample(50, 400)));
    EXPECT_TRUE(set.IsComplete());

    // Its round trip of 1 would win if it were stored, so Best still giving offset 20 proves the
    // refusal.
    EXPECT_FALSE(set.Add(Sample(60, 1)));  // sixth: refused, nothing changes
    EXPECT_EQ(set.Count(), 5U);
    ASSERT_TRUE(set.Best(best));
    EXPECT_EQ(best.offsetUs, 20);
    EXPECT_EQ(best.roundTripUs, 100U);

    set.Reset();
    EXPECT_EQ(set.Count(), 0U);
    EXPECT_FALSE(set.IsComplete());
    EXPECT_FALSE(set.Best(best));
    EXPECT_EQ(best.offsetUs, 0);
    EXPECT_TRUE(set.Add(Sample(70, 500)));  // maxSamples survives the reset
    ASSERT_TRUE(set.Best(best));
    // 500 is worse than the 100 seen before the reset, so getting 70 back shows that the old best
    // was dropped too.
    EXPECT_EQ(best.offsetUs, 70);
}

TEST(TimeSyncSampleSet, WithoutRoomNeverAcceptsAndIsNeverComplete) {
    TimeSyncSampleSet set(0);
    // Count and capacity are both 0 here, so completeness cannot be just their equality.
    EXPECT_FALSE(set.IsComplete());
    EXPECT_FALSE(set.Add(Sample(1, 1)));
    EXPECT_FALSE(set.IsComplete());
    EXPECT_EQ(set.Count(), 0U);
    TimeSyncSample best;
    EXPECT_FALSE(set.Best(best));
}

}  // namespace
