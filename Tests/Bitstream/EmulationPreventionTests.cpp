/*
 * Tests removing and inserting the 03 bytes that keep start-code patterns out of a payload, as
 * H.264 and HEVC do. Removal has its own table of edge cases, and the insertion table is run in
 * both directions, so the two functions must undo each other.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Bitstream/EmulationPrevention.h"

namespace Bitstream {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(EmulationPrevention, RemovesOnlyTheBytesBehindTwoZeros) {
    // A removed 03 sets the zero count back to none. In 00 00 03 00 03 the second 03 therefore
    // follows just one zero and stays.
    const struct {
        const char* name;
        Bytes payload;
        Bytes rbsp;
    } cases[] = {
        {"none", {0x42, 0x01, 0x03}, {0x42, 0x01, 0x03}},
        {"one, and one at the end", {0x00, 0x00, 0x03, 0x01, 0x00, 0x00, 0x03}, {0x00, 0x00, 0x01, 0x00, 0x00}},
        {"a 03 after a removed one stays", {0x00, 0x00, 0x03, 0x03}, {0x00, 0x00, 0x03}},
        {"three zeros then 03", {0x00, 0x00, 0x00, 0x03, 0x02}, {0x00, 0x00, 0x00, 0x02}},
        {"zeros across a removed byte do not count", {0x00, 0x00, 0x03, 0x00, 0x03}, {0x00, 0x00, 0x00, 0x03}},
        {"two in a row", {0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00}, {0x00, 0x00, 0x00, 0x00, 0x00}},
        {"03 at index 1", {0x00, 0x03, 0x00}, {0x00, 0x03, 0x00}},
        {"empty", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RemoveEmulationPrevention(c.payload), c.rbsp);
    }
    const Bytes escaped{0x00, 0x00, 0x03};
    EXPECT_FALSE(IsEmulationPreventionByte(escaped, 1));
    EXPECT_TRUE(IsEmulationPreventionByte(escaped, 2));
    // An index at the end of the data gives false and must not be read.
    EXPECT_FALSE(IsEmulationPreventionByte(escaped, 3));
}

TEST(EmulationPrevention, AppliedBytesRemoveBackToTheRbsp) {
    const struct {
        const char* name;
        Bytes rbsp;
        Bytes payload;
    } cases[] = {
        {"zeros before 00..03", {0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x02, 0x00, 0x00, 0x03},
         {0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x01, 0x00, 0x00, 0x03, 0x02, 0x00, 0x00, 0x03, 0x03}},
        {"zeros before 04 need nothing", {0x00, 0x00, 0x04}, {0x00, 0x00, 0x04}},
        {"trailing zeros stay", {0x80, 0x00, 0x00}, {0x80, 0x00, 0x00}},
        {"empty", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The output starts with one byte, so the function has to append behind existing content;
        // the comparison leaves that byte out.
        Bytes out{0xAA};
        AppendEmulationPrevented(out, c.rbsp);
        EXPECT_EQ(Bytes(out.begin() + 1, out.end()), c.payload);
        EXPECT_EQ(RemoveEmulationPrevention(c.payload), c.rbsp);
    }
}

}  // namespace
}  // namespace Bitstream
