/*
 * Checks a reader that takes the most significant bit first, through fixed-width reads, flags,
 * skips and Exp-Golomb codes. Return value, result and position are checked together, because a
 * failed read must leave the position where it was. The longer codes are written as bit strings,
 * which a helper packs into bytes.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Bitstream/BitReader.h"

namespace Bitstream {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Bits given as a string of '0' and '1' (other characters ignored), padded with zeros to
// a whole byte.
Bytes Bits(const char* text) {
    Bytes bytes;
    unsigned count = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c != '0' && *c != '1') continue;
        // A byte is added only when a bit needs it, so an empty text gives no bytes. "010" becomes
        // the single byte 0x40, and its five padding bits can be read as zeros.
        if (count % 8 == 0) bytes.push_back(0);
        if (*c == '1') bytes.back() |= static_cast<std::uint8_t>(0x80 >> (count % 8));
        ++count;
    }
    return bytes;
}

TEST(BitReader, ReadBitsTakesUpToThirtyTwoBitsAndAFailedReadMovesNothing) {
    const Bytes bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xA5};
    BitReader reader(bytes);
    std::uint32_t value = 0;
    // 40 bits are there, so this is refused for its width and not for lack of data.
    EXPECT_FALSE(reader.ReadBits(33, value));
    ASSERT_TRUE(reader.ReadBits(32, value));
    EXPECT_EQ(value, 0xFFFFFFFFu);
    // Only the 8 bits of 0xA5, 10100101, are left. The reads below take them as 101 and 00101.
    EXPECT_FALSE(reader.ReadBits(9, value));
    EXPECT_EQ(reader.Position(), 32u);
    ASSERT_TRUE(reader.ReadBits(3, value));
    EXPECT_EQ(value, 0b101u);
    ASSERT_TRUE(reader.ReadBits(0, value));
    EXPECT_EQ(value, 0u);
    EXPECT_FALSE(reader.SkipBits(6));
    EXPECT_EQ(reader.Position(), 35u);
    ASSERT_TRUE(reader.ReadBits(5, value));
    EXPECT_EQ(value, 0b00101u);
    bool bit = true;
    EXPECT_FALSE(reader.ReadFlag(bit));
    EXPECT_TRUE(reader.SkipBits(0));

    BitReader skipping(bytes);
    // Skips four bits into 0xA5, where the next bit is 0.
    ASSERT_TRUE(skipping.SkipBits(36));
    ASSERT_TRUE(skipping.ReadFlag(bit));
    EXPECT_FALSE(bit);
}

// Both old readers' limits: the H.264 summary reader takes 31 leading zeros, the backend's
// parsers 30.
TEST(BitReader, ExpGolombCodesWithinTheLeadingZeroLimit) {
    // A code of n zeros, a 1 and n suffix bits has the value 2^n - 1 + suffix. 00111 has n = 2 and
    // suffix 3, so 3 + 3 = 6; with 31 zeros and a suffix of ones it is 0xFFFFFFFE, the largest
    // that the limit of 31 allows.
    const struct {
        const char* name;
        Bytes bits;
        unsigned maxZeros;
        bool ok;
        std::uint32_t value;
    } cases[] = {
        {"1 is 0", Bits("1"), 31, true, 0},
        {"010 is 1", Bits("010"), 31, true, 1},
        {"00111 is 6", Bits("00111"), 31, true, 6},
        {"31 zeros, 1, 31 ones", Bits("0000000000000000000000000000000 1 1111111111111111111111111111111"), 31, true,
         0xFFFFFFFEu},
        {"31 zeros over a limit of 30", Bits("0000000000000000000000000000000 1 1111111111111111111111111111111"),
         30, false, 0},
        {"30 zeros within a limit of 30", Bits("000000000000000000000000000000 1 000000000000000000000000000001"), 30,
         true, 0x40000000u},
        {"32 zeros", Bits("00000000000000000000000000000000 1 00000000000000000000000000000000"), 31, false, 0},
        {"a limit above 31 is 31", Bits("00000000000000000000000000000000 1 00000000000000000000000000000000"), 40,
         false, 0},
        {"suffix cut short", Bits("00000001"), 31, false, 0},
        {"no bits", Bytes{}, 31, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BitReader reader(c.bits);
        std::uint32_t value = 12345;
        EXPECT_EQ(reader.ReadUe(value, c.maxZeros), c.ok);
        if (c.ok) {
            EXPECT_EQ(value, c.value);
        } else {
            // The zeros already counted must be given back when the code turns out to be too long
            // or cut short.
            EXPECT_EQ(reader.Position(), 0u);
        }
    }
    // Signed codes map the unsigned value k to (k + 1) / 2 when k is odd and to -(k / 2) when it
    // is even. 00100 is k = 3 and gives 2.
    const struct {
        Bytes bits;
        std::int64_t value;
    } signedCases[] = {
        {Bits("1"), 0},
        {Bits("010"), 1},
        {Bits("011"), -1},
        {Bits("00100"), 2},
        {Bits("0000000000000000000000000000000 1 1111111111111111111111111111110"), 0x7FFFFFFF},
        {Bits("0000000000000000000000000000000 1 1111111111111111111111111111111"), -0x7FFFFFFF},
    };
    for (const auto& c : signedCases) {
        SCOPED_TRACE(c.value);
        BitReader reader(c.bits);
        std::int64_t value = 0;
        ASSERT_TRUE(reader.ReadSe(value));
        EXPECT_EQ(value, c.value);
    }
}

TEST(BitReader, SkipsEmulationPreventionOnlyWhenAsked) {
    // 00 00 03 01: with skipping the RBSP is 00 00 01, and the position counts RBSP bits.
    const Bytes payload{0x00, 0x00, 0x03, 0x01, 0x00, 0x00, 0x03};
    BitReader rbsp(payload, true);
    std::uint32_t value = 0;
    ASSERT_TRUE(rbsp.ReadBits(24, value));
    EXPECT_EQ(value, 0x000001u);
    EXPECT_EQ(rbsp.Position(), 24u);
    // The RBSP is 00 00 01 00 00, so these are its last 16 bits.
    ASSERT_TRUE(rbsp.ReadBits(16, value));
    EXPECT_EQ(value, 0u);
    EXPECT_FALSE(rbsp.ReadBits(1, value));  // the last 03 is skipped, so nothing is left

    BitReader raw(payload, false);
    ASSERT_TRUE(raw.ReadBits(32, value));
    EXPECT_EQ(value, 0x00000301u);
    ASSERT_TRUE(raw.ReadBits(24, value));
    EXPECT_EQ(value, 0x000003u);
}

}  // namespace
}  // namespace Bitstream
