/*
 * Tests the reading of H.264 sequence parameter sets, from single bits up to whole frames. Bits
 * and parameter sets are mostly built by hand, so an expected value can be worked out from its
 * input. The bit reader comes first, then the removal of header and escape bytes, then parsing,
 * the decodability check and the size lookup in framed data. One test parses what a real encoder
 * writes, which catches a mistake that the builder and the parser might share. The tests keep no
 * state between them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "ShareScreen/Codec/Parsing/H264Framing.h"
#include "ShareScreen/Codec/Parsing/H264SpsParser.h"
#include "Support/Video/BitstreamBuilder.h"
#include "Support/Video/VideoTestStreams.h"

namespace ShareScreen {
namespace {

using TestSupport::BitBuilder;
using TestSupport::Bytes;
using TestSupport::H264SpsFields;

// Applies the change to default fields, so a table row spells out just what differs. The defaults
// come out as profile 77, 4:2:0, 1920x1088 before cropping.
H264SpsFields fieldsWith(const std::function<void(H264SpsFields&)>& change) {
    H264SpsFields fields;
    change(fields);
    return fields;
}

// The view is built from the unit's own pointer, so the unit must outlive it. The type is the low
// five bits of the header: 0x67 & 0x1F is 7. An empty unit has no header byte to read and gets
// type 0.
NaluView viewOf(const Bytes& unit) {
    return {unit.data(), unit.size(), static_cast<std::uint8_t>(unit.empty() ? 0 : unit[0] & 0x1F)};
}

// A code is n zeros, a 1 and n more bits, worth 2^n - 1 plus those bits. So 00111 has n = 2 and
// gives 3 + 3 = 6, and n = 31 with a suffix of ones gives 0x7FFFFFFF + 0x7FFFFFFF = 0xFFFFFFFE. A
// 32nd zero must fail, although its smallest value, 0xFFFFFFFF, would still fit.
TEST(H264BitReader, ExpGolombAcceptsThirtyOneLeadingZerosAndNoMore) {
    const struct {
        const char* name;
        Bytes bits;
        bool ok;
        std::uint32_t value;
    } ueCases[] = {
        {"1 is 0", BitBuilder().u(1, 1).trailing().bytes(), true, 0},
        {"010 is 1", BitBuilder().u(0b010, 3).trailing().bytes(), true, 1},
        {"00111 is 6", BitBuilder().u(0b00111, 5).trailing().bytes(), true, 6},
        {"31 zeros, 1, 31 ones", BitBuilder().u(1, 32).u(0x7FFFFFFF, 31).bytes(), true, 0xFFFFFFFEu},
        {"32 zeros", BitBuilder().u(0, 32).u(1, 1).u(0, 32).bytes(), false, 0},
        {"suffix cut short", BitBuilder().u(1, 8).bytes(), false, 0},
        {"no bits", Bytes{}, false, 0},
    };
    for (const auto& c : ueCases) {
        SCOPED_TRACE(c.name);
        BitReader reader(c.bits);
        std::uint32_t value = 12345;
        EXPECT_EQ(reader.ReadUe(value), c.ok);
        if (c.ok) {
            EXPECT_EQ(value, c.value);
        }
    }
    // Signed codes alternate around zero: odd k gives (k + 1) / 2 and even k gives -k / 2. The
    // last two rows therefore reach plus and minus 0x7FFFFFFF.
    const struct {
        std::uint64_t codeNum;
        std::int32_t value;
    } seCases[] = {{0, 0}, {1, 1}, {2, -1}, {3, 2}, {0xFFFFFFFD, 0x7FFFFFFF}, {0xFFFFFFFE, -0x7FFFFFFF}};
    for (const auto& c : seCases) {
        SCOPED_TRACE(c.codeNum);
        const Bytes bits = BitBuilder().ue(c.codeNum).trailing().bytes();
        BitReader reader(bits);
        std::int32_t value = 0;
        EXPECT_TRUE(reader.ReadSe(value));
        EXPECT_EQ(value, c.value);
    }
    const Bytes zeros = BitBuilder().u(0, 32).u(0, 8).bytes();
    BitReader reader(zeros);
    std::int32_t value = 0;
    EXPECT_FALSE(reader.ReadSe(value));
}

TEST(H264BitReader, ReadBitsTakesUpToThirtyTwoBitsWithinTheData) {
    const Bytes bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xA5};
    BitReader reader(bytes);
    std::uint32_t value = 0;
    // Refused for its width, not for lack of data, as 40 bits are there. It must consume nothing,
    // or the next read could not return the four 0xFF bytes.
    EXPECT_FALSE(reader.ReadBits(33, value));
    ASSERT_TRUE(reader.ReadBits(32, value));
    EXPECT_EQ(value, 0xFFFFFFFFu);
    // Eight bits are left, so nine fail and the position stays at 32. 0xA5 is 10100101, which the
    // reads below split into 101 and 00101; the zero-width read between them succeeds, sets value
    // to 0 and moves nothing.
    EXPECT_FALSE(reader.ReadBits(9, value));
    EXPECT_EQ(reader.BitPosition(), 32u);
    ASSERT_TRUE(reader.ReadBits(3, value));
    EXPECT_EQ(value, 0b101u);
    ASSERT_TRUE(reader.ReadBits(0, value));
    EXPECT_EQ(value, 0u);
    ASSERT_TRUE(reader.ReadBits(5, value));
    EXPECT_EQ(value, 0b00101u);
    bool bit = true;
    EXPECT_FALSE(reader.ReadBit(bit));
}

TEST(H264BitReader, ScalingListStopsReadingAtANextScaleOfZero) {
    // Deltas -8 (next scale 0) end the list after one value; the rest are not read.
    const Bytes endsEarly = BitBuilder().se(-8).u(0xAB, 8).bytes();
    // The running scale starts at 8, so a delta of -8 makes it 0. Finding the marker right behind
    // that one code shows that the other 15 entries take no bits.
    BitReader early(endsEarly);
    ASSERT_TRUE(early.SkipScalingList(16));
    std::uint32_t marker = 0;
    ASSERT_TRUE(early.ReadBits(8, marker));
    EXPECT_EQ(marker, 0xABu);

    // Deltas far outside -128..127 still wrap into 0..255 and keep the list going.
    BitBuilder full;
    // -1000 is 24 modulo 256, so the scales run 32, 56, 80 and so on and do not hit 0 within 16
    // steps.
    for (int i = 0; i < 16; ++i) {
        full.se(-1000);
    }
    const Bytes fullBytes = full.u(0xCD, 8).bytes();
    BitReader reader(fullBytes);
    ASSERT_TRUE(reader.SkipScalingList(16));
    ASSERT_TRUE(reader.ReadBits(8, marker));
    EXPECT_EQ(marker, 0xCDu);

    // Two deltas of 1 give scales 9 and 10, neither of which ends the list, so the next read runs
    // out of bits.
    const Bytes cut = BitBuilder().se(1).se(1).bytes();
    BitReader short_(cut);
    EXPECT_FALSE(short_.SkipScalingList(16));
}

TEST(H264SpsParser, NalPayloadToRbspDropsTheHeaderAndEmulationPrevention) {
    // The 0x03 after two zero bytes is dropped both in the middle and as the last byte.
    const Bytes unit{0x67, 0x00, 0x00, 0x03, 0x01, 0x00, 0x00, 0x03};
    EXPECT_EQ(NalPayloadToRbsp(viewOf(unit)), (Bytes{0x00, 0x00, 0x01, 0x00, 0x00}));
    const Bytes header{0x67};
    EXPECT_TRUE(NalPayloadToRbsp(viewOf(header)).empty());
}

// valid covers profile and chroma and sizeValid covers the size, so a set can be valid without a
// usable size.
struct SpsCase {
    const char* name;
    Bytes unit;
    bool valid;
    bool sizeValid;
    std::uint32_t profile;
    std::uint32_t chroma;
    bool separatePlane;
    std::uint32_t width;
    std::uint32_t height;
    bool decodable;
};

Bytes spsNal(const H264SpsFields& fields) {
    return TestSupport::h264Nal(7, TestSupport::h264SpsRbsp(fields));
}

// An SPS cut after `bytes` RBSP bytes (plus the header).
Bytes cutSps(const H264SpsFields& fields, std::size_t bytes) {
    Bytes unit = spsNal(fields);
    // The extra 1 is the header byte. A cut at 4 keeps the profile, flags and level bytes and one
    // byte more.
    unit.resize(1 + bytes);
    return unit;
}

TEST(H264SpsParser, SummaryOfHandBuiltParameterSets) {
    const H264SpsFields hd1080 = fieldsWith([](H264SpsFields& f) { f.cropping = {{0, 0, 0, 4}}; });
    // Crops count in chroma units: in 4:2:0, 4 units of 2 rows turn 1088 into 1080, and 960 units
    // of 2 columns leave no width at all. 1025 macroblocks give 16400, which is reported but not
    // valid, while 0xFFFFFFFF macroblocks overflow 32 bits and report 0.
    const SpsCase cases[] = {
        {"1920x1080 Main", spsNal(hd1080), true, true, 77, 1, false, 1920, 1080, true},
        {"High 4:4:4", spsNal(fieldsWith([](H264SpsFields& f) {
             // Chroma at full height makes the crop unit one row, so 8 units are needed where
             // 4:2:0 takes 4.
             f.profileIdc = 244, f.chromaFormatIdc = 3, f.cropping = {{0, 0, 0, 8}};
         })),
         true, true, 244, 3, false, 1920, 1080, false},
        {"High 4:4:4 separate planes", spsNal(fieldsWith([](H264SpsFields& f) {
             f.profileIdc = 244, f.chromaFormatIdc = 3, f.separateColourPlane = true, f.cropping = {{1, 2, 0, 8}};
         })),
         true, true, 244, 3, true, 1917, 1080, false},
        {"High 4:2:2 with scaling lists", spsNal(fieldsWith([](H264SpsFields& f) {
             f.profileIdc = 122, f.chromaFormatIdc = 2, f.scalingMatrix = true, f.cropping = {{0, 0, 0, 8}};
         })),
         true, true, 122, 2, false, 1920, 1080, false},
        {"High 4:2:0 with scaling lists", spsNal(fieldsWith([](H264SpsFields& f) {
             f.profileIdc = 100, f.scalingMatrix = true, f.widthInMbsMinus1 = 79, f.heightInMapUnitsMinus1 = 44;
         })),
         true, true, 100, 1, false, 1280, 720, true},
        {"Baseline, picture order type 1", spsNal(fieldsWith([](H264SpsFields& f) {
             f.profileIdc = 66, f.pocType = 1, f.pocCycleFrames = 5;
         })),
         true, true, 66, 1, false, 1920, 1088, true},
        {"fields", spsNal(fieldsWith([](H264SpsFields& f) {
             // With fields allowed, a map unit spans two macroblock rows: 34 x 2 x 16 = 1088. The
             // crop unit doubles to 4 rows, so 2 units remove 8.
             f.frameMbsOnly = false, f.heightInMapUnitsMinus1 = 33, f.cropping = {{0, 0, 0, 2}};
         })),
         true, true, 77, 1, false, 1920, 1080, true},
        {"crop as large as the picture", spsNal(fieldsWith([](H264SpsFields& f) { f.cropping = {{0, 960, 0, 0}}; })),
         true, false, 77, 1, false, 0, 0, true},
        {"wider than 16384", spsNal(fieldsWith([](H264SpsFields& f) { f.widthInMbsMinus1 = 1024; })), true, false, 77,
         1, false, 16400, 1088, true},
        {"width beyond 32 bits", spsNal(fieldsWith([](H264SpsFields& f) { f.widthInMbsMinus1 = 0xFFFFFFFE; })), true,
         false, 77, 1, false, 0, 0, true},
        {"cut after the chroma block", cutSps(hd1080, 4), true, false, 77, 1, false, 0, 0, true},
        {"cut inside the chroma block", cutSps(fieldsWith([](H264SpsFields& f) { f.profileIdc = 244, f.chromaFormatIdc = 3; }), 4),
         false, false, 0, 1, false, 0, 0, true},
        {"cut before the level", cutSps(hd1080, 2), false, false, 0, 1, false, 0, 0, true},
        {"a PPS", TestSupport::h264Pps(), false, false, 0, 1, false, 0, 0, true},
    };
    for (const SpsCase& c : cases) {
        SCOPED_TRACE(c.name);
        const SpsInfo info = ParseSps(viewOf(c.unit));
        EXPECT_EQ(info.valid, c.valid);
        EXPECT_EQ(info.sizeValid, c.sizeValid);
        EXPECT_EQ(info.profileIdc, c.profile);
        EXPECT_EQ(info.chromaFormatIdc, c.chroma);
        EXPECT_EQ(info.separateColourPlane, c.separatePlane);
        EXPECT_EQ(info.width, c.width);
        EXPECT_EQ(info.height, c.height);
        // Rows with an unreadable set expect true: a set that cannot be judged is not refused.
        EXPECT_EQ(IsWindowsDecodableSps(info), c.decodable);
    }
}

TEST(H264SpsParser, WindowsDecodableProfilesAndChroma) {
    const struct {
        std::uint32_t profile;
        std::uint32_t chroma;
        bool separate;
        bool decodable;
    } cases[] = {{66, 1, false, true},  {77, 1, false, true},  {100, 1, false, true}, {88, 1, false, false},
                 {110, 1, false, false}, {100, 0, false, false}, {100, 2, false, false}, {100, 1, true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profile);
        SpsInfo info;
        // Without this the rows expecting false would fail, because an info that is not valid
        // counts as decodable, as the last check shows.
        info.valid = true;
        info.profileIdc = c.profile;
        info.chromaFormatIdc = c.chroma;
        info.separateColourPlane = c.separate;
        EXPECT_EQ(IsWindowsDecodableSps(info), c.decodable);
    }
    EXPECT_TRUE(IsWindowsDecodableSps(SpsInfo{}));
}

TEST(H264SpsParser, ReadH264SpsSizeInEitherFraming) {
    const Bytes sps = spsNal(fieldsWith([](H264SpsFields& f) { f.cropping = {{0, 0, 0, 4}}; }));
    const Bytes pps = TestSupport::h264Pps();
    const Bytes idr = TestSupport::h264IdrSlice();
    Bytes lengthPrefixed;
    for (const Bytes* unit : {&sps, &pps, &idr}) {
        AppendU32BigEndian(lengthPrefixed, static_cast<std::uint32_t>(unit->size()));
        lengthPrefixed.insert(lengthPrefixed.end(), unit->begin(), unit->end());
    }
    const struct {
        const char* name;
        Bytes bytes;
        bool ok;
        int width;
        int height;
    } cases[] = {
        {"Annex-B key frame", TestSupport::annexB({sps, pps, idr}), true, 1920, 1080},
        {"length-prefixed key frame", lengthPrefixed, true, 1920, 1080},
        {"no SPS", TestSupport::annexB({pps, idr}), false, 0, 0},
        {"SPS without a size", TestSupport::annexB({cutSps(H264SpsFields{}, 5)}), false, 0, 0},
        {"unknown framing", {0x65, 0x88, 0x84}, false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting at -1 shows that a failed lookup writes 0 to both.
        int width = -1;
        int height = -1;
        EXPECT_EQ(ReadH264SpsSize(c.bytes.data(), c.bytes.size(), width, height), c.ok);
        EXPECT_EQ(width, c.width);
        EXPECT_EQ(height, c.height);
    }
}

// 642x362 is coded as 41 x 23 macroblocks, which is 656x368, and cropped by 14 columns and 6 rows,
// so a parser that ignored cropping would fail here. 320x240 fills whole macroblocks.
TEST(H264SpsParser, Libx264MainProfileSpsGivesItsExactSize) {
    const struct {
        std::uint32_t width;
        std::uint32_t height;
    } sizes[] = {{320, 240}, {642, 362}, {1282, 722}};
    for (const auto& size : sizes) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
        TestSupport::StreamOptions options;
        options.codec = "h264";
        options.preset = "superfast";
        options.profile = "main";
        options.width = size.width;
        options.height = size.height;
        options.frames = 1;
        options.params = "threads=1";
        const Bytes key = TestSupport::encodeStream(options).at(0);
        const SpsInfo info = FindSpsInfo(SplitAnnexB(key.data(), key.size()));
        EXPECT_TRUE(info.valid);
        EXPECT_TRUE(info.sizeValid);
        EXPECT_EQ(info.profileIdc, 77u);
        EXPECT_EQ(info.chromaFormatIdc, 1u);
        EXPECT_EQ(info.width, size.width);
        EXPECT_EQ(info.height, size.height);
        EXPECT_TRUE(IsWindowsDecodableSps(info));
    }
}

}  // namespace
}  // namespace ShareScreen
