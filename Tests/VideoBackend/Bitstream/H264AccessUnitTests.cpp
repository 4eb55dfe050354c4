// Tests of normalising H.264 access units.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "VideoBackend/Bitstream/H264AccessUnit.h"

namespace VideoBackend::windows::video {
namespace {

using Bytes = std::vector<std::uint8_t>;

// NAL units, header byte first.
const Bytes kSps{0x67, 0x4D, 0x40, 0x34, 0xAB};
// The low five bits of an H.264 header byte are the NAL type: 0x68 & 0x1F is 8, a PPS, where the
// 0x67 of kSps gives 7.
const Bytes kPps{0x68, 0xEE, 0x3C, 0x80};
// IDR slice: first_mb_in_slice 0 ("1"), slice_type 7 ("0001000").
const Bytes kIdr{0x65, 0x88, 0x84, 0x21};
// Non-IDR slices: slice_type 5 (P), 6 and 1 (B).
const Bytes kP5{0x41, 0x98, 0x42};
// 0x9E is 1 00111 10 in bits: a lone 1 for first_mb_in_slice 0, then 00111, which reads as 3 + 3 =
// 6.
const Bytes kB6{0x41, 0x9E, 0x42};
// 0xA0 starts with 1 010, so slice_type is 1. The header 0x01 has the same NAL type 1 as 0x41, but
// with nal_ref_idc 0.
const Bytes kB1{0x01, 0xA0, 0x42};
// slice_type 10 ("0001011") is out of range.
const Bytes kSliceType10{0x41, 0x8B, 0x80};
// first_mb_in_slice with 22 leading zeros, suffix all ones, then slice_type 1 (B). The
// RBSP 00 00 03 FF FF FA needs an emulation-prevention 0x03; read without removing it,
// slice_type would come out as P.
const Bytes kEscapedB{0x01, 0x00, 0x00, 0x03, 0x03, 0xFF, 0xFF, 0xFA};
// first_mb_in_slice with exactly 30 leading zeros, then slice_type 0.
const Bytes kThirtyZeros{0x65, 0x00, 0x00, 0x00, 0x02, 0xFF, 0xFF, 0xFF, 0xFC};
// A 31st leading zero.
const Bytes kThirtyOneZeros{0x65, 0x00, 0x00, 0x00, 0x00, 0x80};
// Type 9 (0x09 & 0x1F), an access unit delimiter: it must be copied to the output without counting
// as a picture.
const Bytes kAud{0x09, 0xF0};
const Bytes kSei{0x06, 0x05, 0x01, 0x80};

// Joins NAL units in Annex-B form, each behind its own start code. The int is the length of that
// start code: 4 puts an extra zero in front of 00 00 01, any other value gives the 3-byte form.
Bytes annexB(std::initializer_list<std::pair<int, Bytes>> units) {
    Bytes out;
    for (const auto& [startCode, nal] : units) {
        if (startCode == 4) {
            out.push_back(0);
        }
        out.insert(out.end(), {0, 0, 1});
        out.insert(out.end(), nal.begin(), nal.end());
    }
    return out;
}

// Joins NAL units behind 4-byte big-endian lengths instead of start codes; the five bytes of kSps
// are preceded by 00 00 00 05.
Bytes lengthPrefixed(std::initializer_list<Bytes> units) {
    Bytes out;
    for (const Bytes& nal : units) {
        const auto size = static_cast<std::uint32_t>(nal.size());
        out.insert(out.end(), {static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
                               static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)});
        out.insert(out.end(), nal.begin(), nal.end());
    }
    return out;
}

// Every NAL unit behind the 4-byte start code, as the normaliser writes it.
Bytes normalized(std::initializer_list<Bytes> units) {
    Bytes out;
    for (const Bytes& nal : units) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), nal.begin(), nal.end());
    }
    return out;
}

// Expected picture flags of one case, in the order in which the table rows list them.
struct Flags {
    bool keyFrame;
    bool hasPicture;
    bool hasBSlices;
};

// One accepted input with the whole expected output. parameterSets is non-empty just where the
// unit has both an SPS and a PPS, since one without the other is no usable set.
struct GoodCase {
    const char* name;
    Bytes input;
    Bytes data;
    Bytes parameterSets;
    Flags flags;
};

// One refused input and the exact exception text, so a case that fails for a different reason than
// intended is noticed.
struct BadCase {
    const char* name;
    Bytes input;
    const char* error;
};

// Turns the exception into its text. An accepted input gives "", which matches no expected
// message, and an exception of another type leaves the function and fails the test.
std::string errorOf(const Bytes& input) {
    try {
        normalizeH264AccessUnit(input);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "";
}

Bytes withTrailingZeros() {
    Bytes in = annexB({{4, kAud}});
    // With the next 3-byte start code these make five zeros before the 1. None of them may end up
    // at the end of the delimiter in the output.
    in.insert(in.end(), {0, 0, 0});
    const Bytes rest = annexB({{3, kP5}});
    in.insert(in.end(), rest.begin(), rest.end());
    // Zeros at the very end have no start code after them, so they have to be dropped by a
    // different condition than those between two units.
    in.insert(in.end(), {0, 0});
    return in;
}

Bytes withTruncatedLength() {
    Bytes in = lengthPrefixed({kIdr});
    // The first unit takes 4 + 4 bytes and parses; the three bytes left over cannot hold another
    // 4-byte length.
    in.insert(in.end(), {0, 0, 0});
    return in;
}

// Runs accepted inputs in both framings. The first two rows hold the same three units and share
// their expected values, which shows that the input framing leaves no trace in the output.
TEST(NormalizeH264AccessUnitTest, FramingAndFlags) {
    const Bytes keyData = normalized({kSps, kPps, kIdr});
    const Bytes keySets = normalized({kSps, kPps});
    // clang-format off
    const GoodCase cases[] = {
        {"mixed 3- and 4-byte start codes", annexB({{4, kSps}, {3, kPps}, {3, kIdr}}), keyData, keySets,
         {true, true, false}},
        {"same units length-prefixed", lengthPrefixed({kSps, kPps, kIdr}), keyData, keySets, {true, true, false}},
        {"trailing zeros dropped", withTrailingZeros(), normalized({kAud, kP5}), {}, {false, true, false}},
        {"SPS alone: no parameter sets", annexB({{4, kSps}}), normalized({kSps}), {}, {false, false, false}},
        {"PPS without SPS", lengthPrefixed({kPps, kSei, kP5}), normalized({kPps, kSei, kP5}), {},
         {false, true, false}},
        {"slice_type 6 is B", annexB({{4, kB6}}), normalized({kB6}), {}, {false, true, true}},
        {"slice_type 1 is B", annexB({{4, kP5}, {4, kB1}}), normalized({kP5, kB1}), {}, {false, true, true}},
        {"emulation prevention removed", annexB({{4, kEscapedB}}), normalized({kEscapedB}), {}, {false, true, true}},
        {"30 leading zeros", annexB({{4, kThirtyZeros}}), normalized({kThirtyZeros}), {}, {true, true, false}},
    };
    // clang-format on
    for (const GoodCase& c : cases) {
        SCOPED_TRACE(c.name);
        const AccessUnit unit = normalizeH264AccessUnit(c.input);
        EXPECT_EQ(unit.data, c.data);
        EXPECT_EQ(unit.parameterSets, c.parameterSets);
        EXPECT_EQ(unit.keyFrame, c.flags.keyFrame);
        EXPECT_EQ(unit.hasPicture, c.flags.hasPicture);
        EXPECT_EQ(unit.hasBSlices, c.flags.hasBSlices);
        // For H.264 the NAL type of the picture is not reported: it stays -1 even in the rows that
        // have a picture, and rasl stays false.
        EXPECT_EQ(unit.pictureNalType, -1);
        EXPECT_FALSE(unit.rasl);
        EXPECT_EQ(unit.codec, "h264");
        // The normaliser does not fill in time or size, not even when an SPS is there; one sum
        // checks the three fields for zero.
        EXPECT_EQ(unit.timestampNs + unit.width + unit.height, 0u);
    }
}

// Input without a leading start code is read as length-prefixed, which is why the two bytes 65 88
// fail as a truncated length. The length FF FF FF FF has to be refused without the bounds check
// wrapping around. In the last row two good units come first, and the bad third one still fails
// the whole access unit.
TEST(NormalizeH264AccessUnitTest, Errors) {
    // clang-format off
    const BadCase cases[] = {
        {"empty input", {}, "Invalid H264 access unit length"},
        {"empty first NAL", {0, 0, 1, 0, 0, 1, 0x65}, "Invalid H264 NAL"},
        {"only a start code", {0, 0, 0, 1}, "Invalid H264 NAL"},
        {"only zeros after a start code", {0, 0, 1, 0, 0}, "Invalid H264 NAL"},
        {"forbidden bit", annexB({{4, {0xE5, 0x88}}}), "Invalid H264 NAL"},
        {"NAL type 0", annexB({{4, {0x60, 0x88}}}), "Unsupported H264 NAL type"},
        {"NAL type 24", lengthPrefixed({{0x78, 0x88}}), "Unsupported H264 NAL type"},
        {"length 0", {0, 0, 0, 0, 0x65}, "Invalid H264 NAL length"},
        {"length past the end", {0, 0, 0, 5, 0x65, 0x88, 0x84, 0x21}, "Invalid H264 NAL length"},
        {"largest length", {0xFF, 0xFF, 0xFF, 0xFF, 0x65}, "Invalid H264 NAL length"},
        {"truncated length", withTruncatedLength(), "Truncated H264 NAL length"},
        {"input shorter than a length", {0x65, 0x88}, "Truncated H264 NAL length"},
        {"slice without header bytes", lengthPrefixed({{0x65}}), "Truncated H264 slice header"},
        {"slice header ends in slice_type", annexB({{4, {0x41, 0x80}}}), "Truncated H264 slice header"},
        {"31st leading zero", annexB({{4, kThirtyOneZeros}}), "Invalid H264 Exp-Golomb"},
        {"slice_type 10", annexB({{4, kSliceType10}}), "Invalid H264 slice type"},
        {"bad unit after good ones", annexB({{4, kSps}, {4, kPps}, {4, {0x60}}}), "Unsupported H264 NAL type"},
    };
    // clang-format on
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errorOf(c.input), c.error);
    }
}

TEST(NormalizeH264AccessUnitTest, SizeLimits) {
    // One IDR slice behind a 4-byte start code, padded to exactly the largest unit.
    Bytes largest = normalized({kIdr});
    // The filler is non-zero on purpose: zeros would be dropped as trailing zeros and could form
    // start codes, and the unit would lose its exact size.
    largest.resize(kMaxAccessUnitBytes, 0x5A);
    const AccessUnit unit = normalizeH264AccessUnit(largest);
    // The input already has 4-byte start codes, so the output is the same size and the limit
    // itself is still allowed.
    EXPECT_EQ(unit.data, largest);
    EXPECT_TRUE(unit.keyFrame);

    Bytes tooLong = largest;
    // One byte over the limit is refused by the check on the input length, with the same text as
    // empty input.
    tooLong.push_back(0x5A);
    EXPECT_EQ(errorOf(tooLong), "Invalid H264 access unit length");

    // The same size with a 3-byte start code grows by one byte on the way out.
    Bytes grows = annexB({{3, kIdr}});
    // This input is exactly at the limit and passes the input check. The longer start code makes
    // the output kMaxAccessUnitBytes + 1 bytes, so a second check on the output has to catch it.
    grows.resize(kMaxAccessUnitBytes, 0x5A);
    EXPECT_EQ(errorOf(grows), "Normalized H264 exceeds frame limit");
}

}  // namespace
}  // namespace VideoBackend::windows::video
