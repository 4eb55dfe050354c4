// Tests of the Annex-B start-code scan and splitting.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VideoBackend/Bitstream/AnnexB.h"
#include "VideoBackend/Bitstream/Failure.h"

namespace VideoBackend::videoNegotiation {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies each unit out of its view, so the result can be compared by content and does not depend
// on the input staying alive.
std::vector<Bytes> split(const Bytes& input) {
    std::vector<Bytes> units;
    for (const ByteView unit : splitAnnexB(input)) {
        units.emplace_back(unit.begin(), unit.end());
    }
    return units;
}

// Tells acceptance from refusal. A refusal must also carry the expected reason; an exception of
// another type is not caught and fails the calling test.
bool splits(const Bytes& input) {
    try {
        splitAnnexB(input);
        return true;
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.reason, "unexpected_format");
        return false;
    }
}

TEST(AnnexBTest, StartCodeLength) {
    struct Case {
        Bytes bytes;
        std::size_t pos;
        std::size_t length;
    };
    // The code must begin exactly at the position. Five bytes 0 0 0 0 1 give 0 at position 0,
    // since the 1 comes too late, while 0 0 0 1 gives 4 at position 0 and 3 at position 1.
    // Positions at or past the end give 0.
    const Case cases[] = {
        {{0, 0, 1}, 0, 3}, {{0, 0, 0, 1}, 0, 4}, {{0, 0, 0, 1}, 1, 3},    {{0, 0, 0}, 0, 0},
        {{0, 0}, 0, 0},    {{0, 0, 2}, 0, 0},    {{0, 0, 0, 0, 1}, 0, 0}, {{9, 0, 0, 1}, 1, 3},
        {{0, 0, 1}, 3, 0}, {{0, 0, 1}, 99, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(startCodeLength(c.bytes, c.pos), c.length) << "at " << c.pos << " of " << c.bytes.size();
    }
}

TEST(AnnexBTest, SplitsUnitsAndDropsTrailingZeros) {
    const Bytes input{0, 0, 0, 1,    0x40, 0x01, 0xAA,              // 4-byte start code
                      0, 0, 1, 0x42, 0x01, 0x00, 0x00, 0x03, 0x01,  // 3-byte; an escaped 00 00 01 stays
                      0, 0, 0,                                      // trailing zeros, dropped
                      0, 0, 1, 0x44, 0x01, 0,    0};
    EXPECT_EQ(split(input),
              (std::vector<Bytes>{{0x40, 0x01, 0xAA}, {0x42, 0x01, 0x00, 0x00, 0x03, 0x01}, {0x44, 0x01}}));

    // Units that end up empty are refused too: in the last entry the second unit holds only zeros,
    // and nothing is left once trailing zeros are dropped.
    const struct {
        const char* name;
        Bytes input;
    } refused[] = {
        {"empty", {}},
        {"no leading start code", {0x40, 0x01, 0, 0, 1, 0x42}},
        {"garbage before the start code", {7, 0, 0, 1, 0x42}},
        {"two start codes in a row", {0, 0, 1, 0, 0, 1, 0x42}},
        {"a start code alone", {0, 0, 0, 1}},
        {"a unit of zeros", {0, 0, 1, 0x42, 0, 0, 1, 0, 0, 0}},
    };
    for (const auto& c : refused) {
        EXPECT_FALSE(splits(c.input)) << c.name;
    }
}

TEST(AnnexBTest, UnitAndSizeLimits) {
    Bytes units;
    for (std::size_t i = 0; i < kMaxNalUnits; ++i) {
        units.insert(units.end(), {0, 0, 1, 0x02, 0x01});
    }
    // The count is written out, so changing the constant also fails here. One unit more is
    // refused.
    EXPECT_EQ(splitAnnexB(units).size(), 8192u);
    units.insert(units.end(), {0, 0, 1, 0x02, 0x01});
    EXPECT_FALSE(splits(units));

    // The limit covers the whole input, start code included: 33,554,432 bytes less the 4-byte code
    // leave a unit of 33,554,428. One more byte is refused.
    Bytes largest{0, 0, 0, 1};
    largest.resize(33'554'432, 0x5A);
    const std::vector<ByteView> one = splitAnnexB(largest);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].size(), 33'554'428u);
    largest.push_back(0x5A);
    EXPECT_FALSE(splits(largest));
}

}  // namespace
}  // namespace VideoBackend::videoNegotiation
