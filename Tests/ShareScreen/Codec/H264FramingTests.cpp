/*
 * Checks the conversions between the two framings of H.264 units, start codes (Annex-B) and length
 * prefixes, and the building of an avcC record. The tables feed short hand-written buffers to a
 * parser and compare whole outputs; some rows also pin down what is left in the outputs after a
 * failure. SCOPED_TRACE names the row in a failure message. The last test uses an encoded stream
 * instead: it converts each access unit and expects libavcodec to decode both framings to the same
 * pictures. The tests hold no common state in this code, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "ShareScreen/Codec/Parsing/H264Framing.h"
#include "Support/Video/BitstreamBuilder.h"
#include "Support/Video/VideoTestStreams.h"

namespace ShareScreen {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the range from data to data + size into a vector, so units compare by content and a
// mismatch is printed byte by byte.
Bytes unitBytes(const NaluView& unit) {
    return Bytes(unit.data, unit.data + unit.size);
}

// A code is reported at its earliest zero: in AA 00 00 00 01 that is position 1 with length 4, not
// the three-byte code at 2. With AA 00 00 00 a test for the fourth byte at index 1 would need
// index 4, one past the end, so the length check must come before the read.
TEST(H264Framing, FindStartCodeNeverReadsAFourByteCodePastTheEnd) {
    const struct {
        const char* name;
        Bytes bytes;
        // From offset 1 the code at 0 no longer counts, and the one at 3 is found; positions stay
        // relative to the buffer start, not to the offset.
        std::size_t from;
        bool found;
        std::size_t position;
        std::size_t length;
        // Differs from found only in the last row: a search from 7 in three bytes fails, while the
        // buffer as a whole does hold a code.
        bool anywhere;  // HasStartCode
    } cases[] = {
        {"three-byte code", {0x00, 0x00, 0x01}, 0, true, 0, 3, true},
        {"four-byte code", {0x00, 0x00, 0x00, 0x01}, 0, true, 0, 4, true},
        {"four-byte code after a byte", {0xAA, 0x00, 0x00, 0x00, 0x01}, 0, true, 1, 4, true},
        {"three zeros at the end", {0xAA, 0x00, 0x00, 0x00}, 0, false, 0, 0, false},
        {"two bytes", {0x00, 0x00}, 0, false, 0, 0, false},
        {"search from an offset", {0x00, 0x00, 0x01, 0x00, 0x00, 0x01}, 1, true, 3, 3, true},
        {"offset past the end", {0x00, 0x00, 0x01}, 7, false, 0, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An exact-size heap copy, so a read past the end is caught by the sanitizer build.
        const Bytes bytes(c.bytes);
        std::size_t position = 0;
        std::size_t length = 0;
        EXPECT_EQ(FindStartCode(bytes.data(), bytes.size(), c.from, position, length), c.found);
        // Position and length are compared only on success; the test fixes no values for them
        // after a failed search.
        if (c.found) {
            EXPECT_EQ(position, c.position);
            EXPECT_EQ(length, c.length);
        }
        EXPECT_EQ(HasStartCode(bytes), c.anywhere);
    }
    // A null pointer with a size of 4 must give false without a read, so the size alone cannot be
    // the guard.
    EXPECT_FALSE(HasStartCode(nullptr, 4));
}

// An H.264 unit cannot end in a zero byte, so zeros before the next code or the buffer's end are
// padding and are cut. In the row of zeros only, the four-byte code starts at index 4, which
// leaves the single zero at index 3 as a unit; cut to nothing, it is skipped like the empty one.
TEST(H264Framing, SplitAnnexBCutsTrailingZerosSkipsEmptyUnitsAndIgnoresLeadingBytes) {
    const struct {
        const char* name;
        Bytes bytes;
        std::vector<Bytes> units;
    } cases[] = {
        {"SPS and PPS with trailing zeros",
         {0x00, 0x00, 0x00, 0x01, 0x67, 0x4D, 0x00, 0x00, 0x01, 0x68, 0xEE, 0x00, 0x00},
         {{0x67, 0x4D}, {0x68, 0xEE}}},
        {"bytes before the first start code", {0x11, 0x22, 0x00, 0x00, 0x01, 0x65, 0x88}, {{0x65, 0x88}}},
        {"empty unit between codes", {0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0x41, 0x9A}, {{0x41, 0x9A}}},
        {"unit of zeros only", {0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0x41}, {{0x41}}},
        {"zero inside a unit stays", {0x00, 0x00, 0x01, 0x06, 0x00, 0x05, 0x00}, {{0x06, 0x00, 0x05}}},
        {"start code alone", {0x00, 0x00, 0x01}, {}},
        {"no start code", {0x67, 0x4D, 0x00, 0x28}, {}},
        {"empty", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes bytes(c.bytes);
        const std::vector<NaluView> units = SplitAnnexB(bytes.data(), bytes.size());
        std::vector<Bytes> got;
        for (const NaluView& unit : units) {
            got.push_back(unitBytes(unit));
            // The unit type is the low five bits of the first byte, so 0x67 gives 7 and 0x41 gives
            // 1. Reading data[0] relies on SplitAnnexB returning no empty unit.
            EXPECT_EQ(unit.type, unit.data[0] & 0x1F);
        }
        EXPECT_EQ(got, c.units);
    }
    const Bytes spsPps{0x00, 0x00, 0x00, 0x01, 0x67, 0x4D, 0x00, 0x00, 0x01, 0x68, 0xEE, 0x00, 0x00};
    const std::vector<NaluView> units = SplitAnnexB(spsPps.data(), spsPps.size());
    EXPECT_TRUE(ContainsNalType(units, 7));
    EXPECT_TRUE(ContainsNalType(units, 8));
    // Type 5 would need a first byte such as 0x65; this stream holds just 0x67 and 0x68.
    EXPECT_FALSE(ContainsNalType(units, 5));
    EXPECT_TRUE(SplitAnnexB(nullptr, 12).empty());
}

// Each length must be at least 1 and fit in what is left, and the last unit must end at the
// buffer's end. With three spare bytes the first unit converts, then no 4-byte length can be read,
// so the call fails. The length 0xFFFFFFFF catches an end position computed in 32 bits, which
// would wrap round to a small value.
TEST(H264Framing, LengthPrefixedUnitsMustFillTheBufferExactly) {
    const Bytes oneUnit{0x00, 0x00, 0x00, 0x01, 0x65, 0x88};
    const struct {
        const char* name;
        Bytes bytes;
        // Sizes 4, 2 and 1 are accepted. Size 3 is refused even though its row would frame
        // exactly: 00 00 02, then two bytes.
        std::size_t lengthSize;
        bool ok;
        Bytes appended;  // also on failure: the converter appends as it goes
    } cases[] = {
        {"4-byte lengths", {0x00, 0x00, 0x00, 0x02, 0x65, 0x88}, 4, true, oneUnit},
        {"2-byte lengths, two units", {0x00, 0x01, 0x67, 0x00, 0x02, 0x65, 0x88}, 2, true,
         {0x00, 0x00, 0x00, 0x01, 0x67, 0x00, 0x00, 0x00, 0x01, 0x65, 0x88}},
        {"1-byte lengths", {0x02, 0x65, 0x88}, 1, true, oneUnit},
        {"3 spare bytes after the last unit", {0x00, 0x00, 0x00, 0x02, 0x65, 0x88, 0x01, 0x02, 0x03}, 4, false,
         oneUnit},
        {"a length of 0", {0x00, 0x00, 0x00, 0x00, 0x65}, 4, false, {}},
        {"a unit past the end", {0x00, 0x00, 0x00, 0x03, 0x65, 0x88}, 4, false, {}},
        {"the largest length", {0xFF, 0xFF, 0xFF, 0xFF, 0x65, 0x88}, 4, false, {}},
        {"length size 3", {0x00, 0x00, 0x02, 0x65, 0x88}, 3, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes bytes(c.bytes);
        Bytes out;
        EXPECT_EQ(LengthPrefixedToAnnexB(out, bytes.data(), bytes.size(), c.lengthSize), c.ok);
        // Compared on failure too: a caller that gets false may hold units converted before the
        // bad one.
        EXPECT_EQ(out, c.appended);
    }
}

// 2-byte length 0x0141 and one unit of 321 bytes; read with 1-byte lengths the same bytes
// are twenty units, so only the order of the attempts decides.
Bytes twoByteAndOneByteFramed() {
    // Read as a 4-byte length, 01 41 10 41 is over 21 million, so that attempt fails on these 323
    // bytes and the 2-byte one comes next.
    Bytes bytes{0x01, 0x41};
    // The sizes must add up to 0x0141 = 321: 18 units of 1 + 16 bytes make 306, and the last one
    // adds 1 + 14. Changing one count breaks the 2-byte reading.
    for (int unit = 0; unit < 18; ++unit) {
        bytes.push_back(16);
        bytes.insert(bytes.end(), 16, 0x41);
    }
    bytes.push_back(14);
    bytes.insert(bytes.end(), 14, 0x41);
    return bytes;
}

// Input with a start code is copied unchanged, three-byte codes included; length-prefixed input
// gets four-byte codes. In the row without framing each attempt runs past the end: even the 1-byte
// length, 0x65, asks for 101 bytes out of three.
TEST(H264Framing, NormalizeToAnnexBTakesStartCodesAsTheyAreThenTriesLengthsFourTwoOne) {
    const Bytes annexB{0x00, 0x00, 0x01, 0x65, 0x88};
    // A 4-byte length of 256 holds 00 00 01: the buffer counts as Annex-B.
    Bytes length256{0x00, 0x00, 0x01, 0x00};
    // With 256 bytes behind it the 4-byte length fits exactly too, so this row shows that the
    // start code check goes before the length attempts.
    length256.insert(length256.end(), 256, 0x41);
    const Bytes mixed = twoByteAndOneByteFramed();
    // The start code in place of the 2-byte length (built in place: GCC 12 misreads an insert
    // behind a 4-byte initializer list as out of bounds).
    Bytes mixedAsTwoByte(mixed.size() + 2, 0x00);
    mixedAsTwoByte[3] = 0x01;
    // Two length bytes give way to four start code bytes, so the 321 unit bytes move from index 2
    // to index 4 and the buffer grows from 323 to 325.
    std::copy(mixed.begin() + 2, mixed.end(), mixedAsTwoByte.begin() + 4);
    const struct {
        const char* name;
        Bytes bytes;
        bool ok;
        bool startCode;
        bool lengthPrefixed;
        Bytes out;
    } cases[] = {
        {"Annex-B", annexB, true, true, false, annexB},
        {"length field holding 00 00 01", length256, true, true, false, length256},
        {"4-byte lengths", {0x00, 0x00, 0x00, 0x02, 0x65, 0x88}, true, false, true,
         {0x00, 0x00, 0x00, 0x01, 0x65, 0x88}},
        {"2-byte before 1-byte", mixed, true, false, true, mixedAsTwoByte},
        {"1-byte lengths", {0x02, 0x65, 0x88}, true, false, true, {0x00, 0x00, 0x00, 0x01, 0x65, 0x88}},
        {"no framing", {0x65, 0x88, 0x84, 0x00}, false, false, false, {}},
        {"empty", {}, false, false, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out{0xEE};  // cleared first
        // Both flags start as the opposite of what is expected, so a path that forgets to write
        // one, also on failure, makes the row fail.
        bool startCode = !c.startCode;
        bool lengthPrefixed = !c.lengthPrefixed;
        EXPECT_EQ(NormalizeToAnnexB(c.bytes.data(), c.bytes.size(), out, startCode, lengthPrefixed), c.ok);
        EXPECT_EQ(startCode, c.startCode);
        EXPECT_EQ(lengthPrefixed, c.lengthPrefixed);
        EXPECT_EQ(out, c.out);
    }
}

TEST(H264Framing, BigEndianHelpersRoundTrip) {
    Bytes bytes;
    AppendU16BigEndian(bytes, 0x1234);
    AppendU32BigEndian(bytes, 0x89ABCDEF);
    AppendStartCode(bytes);
    EXPECT_EQ(bytes, (Bytes{0x12, 0x34, 0x89, 0xAB, 0xCD, 0xEF, 0x00, 0x00, 0x00, 0x01}));
    EXPECT_EQ(LoadU16BigEndian(bytes.data()), 0x1234);
    // The value starts at offset 2, which is no multiple of 4, and its top bit is set, so the load
    // must cope with an unaligned address and must not go wrong on the sign.
    EXPECT_EQ(LoadU32BigEndian(bytes.data() + 2), 0x89ABCDEFu);
}

// SPS and PPS go into the record and the other units, SEI included, stay in order behind 4-byte
// lengths. The first SPS and the first PPS win: a later short SPS neither replaces the good one
// nor makes the call fail.
TEST(H264Framing, BuildAvccSplitsParameterSetsFromTheUnits) {
    const Bytes sps{0x67, 0x4D, 0x40, 0x28, 0x95};
    const Bytes pps{0x68, 0xEE, 0x3C, 0x80};
    const Bytes idr{0x65, 0x88, 0x84};
    const Bytes sei{0x06, 0x05, 0x01};
    // Bytes 1 to 3 repeat the profile, compatibility and level bytes of the SPS. The low two bits
    // of 0xFF hold the length size minus one, so 4, and the low five bits of 0xE1 the count of one
    // SPS. A 16-bit length precedes each set.
    const Bytes record{0x01, 0x4D, 0x40, 0x28, 0xFF, 0xE1, 0x00, 0x05, 0x67, 0x4D, 0x40, 0x28, 0x95,
                       0x01, 0x00, 0x04, 0x68, 0xEE, 0x3C, 0x80};
    // Three bytes end before the level at index 3, so no record can be made from this SPS.
    const Bytes shortSps{0x67, 0x4D, 0x40};
    const struct {
        const char* name;
        Bytes input;
        // Decides whether a missing record is a failure: the lone IDR passes with false and fails
        // with true, yet its unit and size are delivered both times. Input without units fails
        // even with false.
        bool requireConfig;
        bool ok;
        Bytes lengthPrefixed;
        Bytes avcC;
        // One entry for each unit kept, counting its bytes without the four of the length.
        std::vector<std::uint32_t> sizes;
    } cases[] = {
        {"key frame", TestSupport::annexB({sps, pps, sei, idr}), true, true,
         {0x00, 0x00, 0x00, 0x03, 0x06, 0x05, 0x01, 0x00, 0x00, 0x00, 0x03, 0x65, 0x88, 0x84}, record, {3, 3}},
        {"second SPS and PPS dropped", TestSupport::annexB({sps, pps, shortSps, pps, idr}), true, true,
         {0x00, 0x00, 0x00, 0x03, 0x65, 0x88, 0x84}, record, {3}},
        {"IDR without parameter sets", TestSupport::annexB({idr}), false, true, {0x00, 0x00, 0x00, 0x03, 0x65, 0x88, 0x84}, {},
         {3}},
        {"IDR without parameter sets, record required", TestSupport::annexB({idr}), true, false,
         {0x00, 0x00, 0x00, 0x03, 0x65, 0x88, 0x84}, {}, {3}},
        {"SPS too short for a level", TestSupport::annexB({shortSps, pps, idr}), true, false,
         {0x00, 0x00, 0x00, 0x03, 0x65, 0x88, 0x84}, {}, {3}},
        {"no units", {0x65, 0x88}, false, false, {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes lengthPrefixed;
        Bytes avcC;
        std::vector<std::uint32_t> sizes;
        EXPECT_EQ(BuildAvcc(c.input.data(), c.input.size(), lengthPrefixed, avcC, sizes, c.requireConfig), c.ok);
        EXPECT_EQ(lengthPrefixed, c.lengthPrefixed);
        EXPECT_EQ(avcC, c.avcC);
        EXPECT_EQ(sizes, c.sizes);
    }
}

TEST(H264Framing, BuildAvccOutputDecodesInLibavcodecLikeTheAnnexBStream) {
    TestSupport::StreamOptions options;
    options.codec = "h264";
    options.preset = "superfast";
    options.profile = "main";
    options.frames = 6;
    // Makes picture 3 a key frame as well, so the stream has a second entry point after the first
    // picture.
    options.forceKeyFrames = {3};
    options.params = "threads=1";
    const std::vector<Bytes> stream = TestSupport::encodeStream(options);
    Bytes avcC;
    std::vector<Bytes> lengthPrefixed;
    for (const Bytes& accessUnit : stream) {
        Bytes units;
        Bytes record;
        std::vector<std::uint32_t> sizes;
        // No record is required here, because pictures between key frames may come without
        // parameter sets.
        ASSERT_TRUE(BuildAvcc(accessUnit.data(), accessUnit.size(), units, record, sizes, false));
        // Keeps the first record and ignores later ones, which holds only while the whole stream
        // uses the same parameter sets.
        if (avcC.empty()) {
            avcC = record;
        }
        lengthPrefixed.push_back(units);
    }
    // The converted units carry no SPS or PPS, so the decoder depends on this record for them.
    ASSERT_FALSE(avcC.empty());
    const auto expected = TestSupport::decodeStream("h264", stream);
    const auto decoded = TestSupport::decodeStream("h264", lengthPrefixed, avcC);
    // The counts must match before the loop, which indexes both lists by the size of one.
    ASSERT_EQ(decoded.size(), stream.size());
    ASSERT_EQ(decoded.size(), expected.size());
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        EXPECT_EQ(decoded[i].planes, expected[i].planes) << "picture " << i;
    }
}

}  // namespace
}  // namespace ShareScreen
