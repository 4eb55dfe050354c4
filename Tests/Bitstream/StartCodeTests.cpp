/*
 * Tests finding 00 00 01 and 00 00 00 01 in a byte sequence: the length of a code at a given
 * position, and the search for the next code from an offset. The two search functions run over the
 * same table, so they must agree on where a code begins, and offsets at or past the end must count
 * as nothing found.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Bitstream/StartCode.h"

namespace Bitstream {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(StartCode, LengthAtAPosition) {
    // The code has to begin exactly at the position. Four zeros and a 1 give 0 at position 0,
    // because a code takes at most three zeros.
    const struct {
        Bytes bytes;
        std::size_t position;
        std::size_t length;
    } cases[] = {
        {{0, 0, 1}, 0, 3},       {{0, 0, 0, 1}, 0, 4},    {{0, 0, 0, 1}, 1, 3}, {{0, 0, 0}, 0, 0},
        {{0, 0}, 0, 0},          {{0, 0, 2}, 0, 0},       {{0, 0, 0, 0, 1}, 0, 0}, {{9, 0, 0, 1}, 1, 3},
        {{0, 0, 1}, 3, 0},       {{0, 0, 1}, 99, 0},      {{}, 0, 0},
    };
    for (const auto& c : cases) {
        // An exact-size heap copy, so a read past the end is caught by the sanitizer build.
        const Bytes bytes(c.bytes);
        EXPECT_EQ(StartCodeLength(bytes, c.position), c.length) << "at " << c.position << " of " << bytes.size();
    }
}

// The cases of every scanner this one replaced: the wire marker's, the byte-stream
// framing's and the backend's splitter.
TEST(StartCode, NextAndFindNeverReadPastTheEnd) {
    // A found code takes in a third zero where there is one, and earlier zeros belong to the data
    // before it. In 42 00 00 00 00 00 01 44 the code is at 3 with length 4, and the zeros at 1 and
    // 2 stay outside.
    const struct {
        const char* name;
        Bytes bytes;
        std::size_t from;
        bool found;
        std::size_t position;
        std::size_t length;
    } cases[] = {
        {"three-byte code", {0x00, 0x00, 0x01}, 0, true, 0, 3},
        {"four-byte code", {0x00, 0x00, 0x00, 0x01}, 0, true, 0, 4},
        {"four-byte code after a byte", {0xAA, 0x00, 0x00, 0x00, 0x01}, 0, true, 1, 4},
        {"four zeros then 01: the last three zeros and the one", {0x00, 0x00, 0x00, 0x00, 0x01}, 0, true, 1, 4},
        {"three zeros at the end", {0xAA, 0x00, 0x00, 0x00}, 0, false, 0, 0},
        {"two bytes", {0x00, 0x00}, 0, false, 0, 0},
        {"empty", {}, 0, false, 0, 0},
        {"search from an offset", {0x00, 0x00, 0x01, 0x00, 0x00, 0x01}, 1, true, 3, 3},
        {"from inside a four-byte code finds its three-byte tail", {0x00, 0x00, 0x00, 0x01}, 1, true, 1, 3},
        {"offset past the end", {0x00, 0x00, 0x01}, 7, false, 0, 0},
        {"a 01 without two zeros is skipped", {0x01, 0x00, 0x01, 0x00, 0x00, 0x01, 0x65}, 0, true, 3, 3},
        {"escaped 00 00 03 01 is no code", {0x00, 0x00, 0x03, 0x01, 0x00}, 0, false, 0, 0},
        {"zeros in a unit then a code", {0x42, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x44}, 0, true, 3, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes bytes(c.bytes);
        // A value that no case expects, to show that a failed search leaves the position
        // untouched.
        std::size_t position = 77;
        std::size_t length = 77;
        EXPECT_EQ(FindStartCode(bytes, c.from, position, length), c.found);
        // Returns the size when nothing is found, so a caller can use the result directly as the
        // end of the last unit.
        EXPECT_EQ(NextStartCode(bytes, c.from), c.found ? c.position : bytes.size());
        if (c.found) {
            EXPECT_EQ(position, c.position);
            EXPECT_EQ(length, c.length);
        } else {
            EXPECT_EQ(position, 77u);
        }
    }
}

}  // namespace
}  // namespace Bitstream
