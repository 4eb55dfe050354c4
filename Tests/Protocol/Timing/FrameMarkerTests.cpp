// Frame markers written into and read from H.264 and H.265 access units.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "Protocol/Timing/FrameMarker.h"

namespace {

using ShareScreen::FrameMarkerId;
using ShareScreen::InsertFrameMarker;
using ShareScreen::ReadFrameMarker;
using ShareScreen::ShareScreenCodec;
using Bytes = std::vector<std::uint8_t>;

constexpr auto kH264 = ShareScreenCodec::H264;
constexpr auto kH265 = ShareScreenCodec::H265;

// Joins the parts in order, so a case can spell out header, identifier and payload separately; an
// empty part adds nothing.
Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

const Bytes kId(FrameMarkerId.begin(), FrameMarkerId.end());
// An IDR slice for each codec, as an encoder would hand it over.
const Bytes kH264Slice = {0x00, 0x00, 0x00, 0x01, 0x65, 0x88, 0x84, 0x00, 0x21};
const Bytes kH265Slice = {0x00, 0x00, 0x00, 0x01, 0x26, 0x01, 0xAF, 0x05, 0x40};

std::uint64_t Read(ShareScreenCodec codec, const Bytes& unit) { return ReadFrameMarker(codec, unit.data(), unit.size()); }

// --- Writing ----------------------------------------------------------------------------

struct WriteCase {
    // Becomes part of the test name through the lambda that closes the table, so it must be unique
    // there and made of letters and digits.
    const char* name;
    ShareScreenCodec codec;
    std::uint64_t value;
    Bytes marker;  // the NAL unit expected in front of the slice
};

// googletest finds this by argument-dependent lookup and prints the case name in a failure, not
// the bytes of the struct. It must stay in the namespace of the type.
void PrintTo(const WriteCase& testCase, std::ostream* out) { *out << testCase.name; }

class InsertFrameMarkerTest : public ::testing::TestWithParam<WriteCase> {};

TEST_P(InsertFrameMarkerTest, PutsTheMarkerFirstAndReadsItBack) {
    const auto& c = GetParam();
    const Bytes slice = c.codec == kH264 ? kH264Slice : kH265Slice;
    Bytes unit = slice;
    ASSERT_TRUE(InsertFrameMarker(c.codec, c.value, unit));
    EXPECT_EQ(unit, Concat({c.marker, slice}));
    EXPECT_EQ(Read(c.codec, unit), c.value);
}

// An 0x03 has to follow two zero bytes when the next byte is 0x00 to 0x03, or the payload could
// imitate a start code. Value 1 is seven 00 and a 01, hence three insertions; all ones needs none.
// Inserted bytes do not count in the size byte: 0x19 is 25, that is 16 for the identifier, 1 for
// the version and 8 for the value.
INSTANTIATE_TEST_SUITE_P(
    Cases, InsertFrameMarkerTest,
    ::testing::Values(
        // Start code, SEI header, type 5, size 25, id, version 1, value with three 0x03
        // inserted, stop bit: 36 bytes.
        WriteCase{"H264ValueOne", kH264, 1,
                  Concat({{0x00, 0x00, 0x00, 0x01, 0x06, 0x05, 0x19},
                          kId,
                          {0x01, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x01, 0x80}})},
        WriteCase{"H265ValueOne", kH265, 1,
                  Concat({{0x00, 0x00, 0x00, 0x01, 0x4E, 0x01, 0x05, 0x19},
                          kId,
                          {0x01, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x01, 0x80}})},
        // Ten days in microseconds: one 0x03 after the first two zero bytes.
        WriteCase{"H264TenDays", kH264, 864000000000ULL,
                  Concat({{0x00, 0x00, 0x00, 0x01, 0x06, 0x05, 0x19},
                          kId,
                          {0x01, 0x00, 0x00, 0x03, 0x00, 0xC9, 0x2A, 0x69, 0xC0, 0x00, 0x80}})},
        WriteCase{"H265AllOnes", kH265, ~0ULL,
                  Concat({{0x00, 0x00, 0x00, 0x01, 0x4E, 0x01, 0x05, 0x19},
                          kId,
                          {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80}})}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// Zero is refused because ReadFrameMarker returns it when it finds no marker, so a written zero
// could not be told apart. Codec values 0 and 3 are refused here, while the reader treats an
// unknown value such as 7 like H.265.
TEST(InsertFrameMarker, RefusesZeroValueEmptyUnitAndUnknownCodecWithoutChangingTheUnit) {
    Bytes unit = kH264Slice;
    EXPECT_FALSE(InsertFrameMarker(kH264, 0, unit));
    EXPECT_EQ(unit, kH264Slice);
    EXPECT_FALSE(InsertFrameMarker(static_cast<ShareScreenCodec>(3), 7, unit));
    EXPECT_FALSE(InsertFrameMarker(static_cast<ShareScreenCodec>(0), 7, unit));
    EXPECT_EQ(unit, kH264Slice);
    Bytes empty;
    EXPECT_FALSE(InsertFrameMarker(kH265, 7, empty));
    EXPECT_TRUE(empty.empty());
}

// --- Reading ----------------------------------------------------------------------------

Bytes MarkedUnit(ShareScreenCodec codec, std::uint64_t value, const Bytes& rest) {
    Bytes unit = rest;
    // EXPECT and not ASSERT, since the ASSERT macros return without a value and so compile only in
    // functions returning void.
    EXPECT_TRUE(InsertFrameMarker(codec, value, unit));
    return unit;
}

// The SEI RBSP of a marker message, before emulation prevention (without the stop bit). Used
// raw only with values whose bytes hold no 00 00 0x pattern that would need prevention.
Bytes MarkerMessage(std::uint64_t value) {
    Bytes message = Concat({{0x05, 0x19}, kId, {0x01}});
    // Highest byte first: 1234 becomes six 00 bytes, then 04 D2. The counter must be signed, as
    // the loop ends when it drops from 0 to -8.
    for (int shift = 56; shift >= 0; shift -= 8) message.push_back(static_cast<std::uint8_t>(value >> shift));
    return message;
}

struct ReadCase {
    const char* name;
    ShareScreenCodec codec;
    Bytes unit;
    std::uint64_t expected;
};

void PrintTo(const ReadCase& testCase, std::ostream* out) { *out << testCase.name; }

class ReadFrameMarkerTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadFrameMarkerTest, FindsTheFirstNonZeroMarker) {
    EXPECT_EQ(Read(GetParam().codec, GetParam().unit), GetParam().expected);
}

// The type is in the low five bits of the H.264 header, 0x06 giving 6, and in bits 1 to 6 of the
// first H.265 header byte, 0x4E giving 39. H.265 headers are two bytes long, so messages start one
// byte later.
const Bytes kH264SeiStart = {0x00, 0x00, 0x01, 0x06};
const Bytes kH265SeiStart = {0x00, 0x00, 0x01, 0x4E, 0x01};
// A picture timing message (type 1, size 3) whose payload holds FF, a size byte's worth.
const Bytes kPictureTiming = {0x01, 0x03, 0xFF, 0x10, 0x20};

// H265ReadAsH264 meets a false SEI: the slice header 0x26 has type 6 in H.264, but its message
// claims 0xAF, 175 bytes, more than the slice holds. SizeOverrunThenMarkerInLaterUnit claims 255 +
// 16 = 271 bytes, as an FF adds 255 and the size goes on in the next byte; SizeOverrunOnly claims
// 48 with 17 left. Such a unit yields nothing, yet the search goes on in the next one. In
// HeaderOnlySei a start code follows the header at once.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadFrameMarkerTest,
    ::testing::Values(
        ReadCase{"H264ReadAsH265", kH265, MarkedUnit(kH264, 42, kH264Slice), 0},
        ReadCase{"H265ReadAsH264", kH264, MarkedUnit(kH265, 42, kH265Slice), 0},
        ReadCase{"UnknownCodecReadsH265", static_cast<ShareScreenCodec>(7), MarkedUnit(kH265, 42, kH265Slice), 42},
        ReadCase{"NoStartCode", kH264, {0x06, 0x05, 0x19, 0x50}, 0},
        ReadCase{"SliceOnly", kH264, kH264Slice, 0},
        ReadCase{"ThreeByteStartCodeAndLeadingBytes", kH264,
                 Concat({{0xAB, 0xCD}, kH264SeiStart, MarkerMessage(9), {0x80}, kH264Slice}), 9},
        ReadCase{"OtherMessageFirst", kH264, Concat({kH264SeiStart, kPictureTiming, MarkerMessage(77), {0x80}}), 77},
        ReadCase{"OtherMessageFirstH265", kH265, Concat({kH265SeiStart, kPictureTiming, MarkerMessage(78), {0x80}}),
                 78},
        // Parameter sets moved in front of the SEI on receipt.
        ReadCase{"AfterParameterSets", kH264,
                 Concat({{0x00, 0x00, 0x00, 0x01, 0x67, 0x42, 0x00, 0x1F}, {0x00, 0x00, 0x00, 0x01, 0x68, 0xCE},
                         MarkedUnit(kH264, 5, kH264Slice)}),
                 5},
        ReadCase{"ZeroMarkerThenNonZero", kH264,
                 Concat({kH264SeiStart, MarkerMessage(0), {0x80}, MarkedUnit(kH264, 1234, kH264Slice)}), 1234},
        ReadCase{"SizeOverrunThenMarkerInLaterUnit", kH264,
                 Concat({kH264SeiStart, {0x05, 0xFF, 0x10, 0x50, 0x6F}, MarkedUnit(kH264, 99, kH264Slice)}), 99},
        ReadCase{"SizeOverrunOnly", kH264, Concat({kH264SeiStart, {0x05, 0x30}, kId, {0x80}}), 0},
        ReadCase{"TypeRunsOut", kH264, Concat({kH264SeiStart, {0xFF, 0xFF, 0xFF}}), 0},
        ReadCase{"WrongVersion", kH264, Concat({kH264SeiStart, {0x05, 0x19}, kId, {0x02, 1, 1, 1, 1, 1, 1, 1, 1}}), 0},
        ReadCase{"HeaderOnlySei", kH264, Concat({kH264SeiStart, MarkedUnit(kH264, 3, kH264Slice)}), 3},
        // The H.265 suffix SEI (type 40) is not read.
        ReadCase{"H265SuffixSei", kH265, Concat({{0x00, 0x00, 0x01, 0x50, 0x01}, MarkerMessage(8), {0x80}}), 0}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// Null is paired with a nonzero size and a real address with size 0, so each condition has to be
// caught by itself, before a byte is read.
TEST(ReadFrameMarker, NullOrEmptyInputReadsZero) {
    EXPECT_EQ(ReadFrameMarker(kH264, nullptr, 10), 0U);
    const std::uint8_t byte = 0;
    EXPECT_EQ(ReadFrameMarker(kH265, &byte, 0), 0U);
}

// Every written value reads back, whatever its zero pattern and the start codes around it.
TEST(ReadFrameMarker, ReadsBackEveryWrittenValue) {
    // Chosen for their zero runs. 0x0300000000000003 puts a genuine 03 after six zeros, so the
    // reader must remove the inserted 03 and keep the real one. 0x0001000200030004 has no two
    // zeros in a row, so its 03 is data and nothing may be removed.
    const std::uint64_t values[] = {1, 2, 3, 0x100, 0x10000, 0x0300000000000003ULL, 0x8000000000000000ULL,
                                    0x00000000FFFFFFFFULL, 0x0001000200030004ULL, 864000000000ULL};
    const Bytes prefixes[] = {{}, {0x09, 0x10}};
    for (const auto codec : {kH264, kH265}) {
        const Bytes slice = codec == kH264 ? kH264Slice : kH265Slice;
        // Drops one leading zero, turning the start code 00 00 00 01 into 00 00 01, so the marker
        // is also tried in front of a slice with the short form.
        Bytes threeByteSlice(slice.begin() + 1, slice.end());
        for (const std::uint64_t value : values) {
            for (const Bytes& prefix : prefixes) {
                for (const Bytes& rest : {slice, threeByteSlice}) {
                    const Bytes unit = Concat({prefix, MarkedUnit(codec, value, rest)});
                    EXPECT_EQ(Read(codec, unit), value) << std::hex << value;
                }
            }
            // The whole unit behind a 3-byte start code and leading bytes.
            Bytes unit = MarkedUnit(codec, value, slice);
            unit.erase(unit.begin());
            unit.insert(unit.begin(), {0xAA, 0xBB});
            EXPECT_EQ(Read(codec, unit), value) << std::hex << value;
        }
    }
}

}  // namespace
