/*
 * Appends values of 16, 32 and 64 bits to one buffer, compares the bytes, then loads each value
 * back from its offset: 0, 2, 6 and 14.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Bitstream/BigEndian.h"

namespace Bitstream {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(BigEndian, AppendsAndLoadsEveryWidth) {
    Bytes bytes;
    AppendU16BigEndian(bytes, 0x1234);
    AppendU32BigEndian(bytes, 0x89ABCDEF);
    // Swapped 32-bit halves would show here, as the two 3s would move inward.
    AppendU64BigEndian(bytes, 0x0300000000000003ULL);
    AppendU64BigEndian(bytes, 0xFEDCBA9876543210ULL);
    EXPECT_EQ(bytes, (Bytes{0x12, 0x34, 0x89, 0xAB, 0xCD, 0xEF, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03,
                            0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10}));
    EXPECT_EQ(LoadU16BigEndian(bytes.data()), 0x1234);
    EXPECT_EQ(LoadU32BigEndian(bytes.data() + 2), 0x89ABCDEFu);
    EXPECT_EQ(LoadU64BigEndian(bytes.data() + 6), 0x0300000000000003ULL);
    EXPECT_EQ(LoadU64BigEndian(bytes.data() + 14), 0xFEDCBA9876543210ULL);
    // With all bits set, a sign extension while loading would change the result.
    const Bytes high{0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(LoadU16BigEndian(high.data()), 0xFFFF);
    EXPECT_EQ(LoadU32BigEndian(high.data()), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace Bitstream
