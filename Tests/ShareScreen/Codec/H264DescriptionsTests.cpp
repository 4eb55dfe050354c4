/*
 * Checks the log texts made from H.264 headers by comparing whole strings, so a changed word,
 * space or order fails. The tests go from the code-to-name tables through the SPS text, the hex
 * prefix and the list of NAL types up to the framing line, which joins those pieces. Inputs are
 * hand-made structs and byte vectors; no encoder runs.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ShareScreen/Codec/Parsing/H264Descriptions.h"
#include "Support/Video/BitstreamBuilder.h"

namespace ShareScreen {
namespace {

using TestSupport::Bytes;

TEST(H264Descriptions, NamesOfProfilesChromaAndLevels) {
    const struct {
        std::uint32_t idc;
        const char* name;
    } profiles[] = {{66, "Baseline"}, {77, "Main"},     {88, "Extended"}, {100, "High"},
                    {110, "High10"},  {122, "High422"}, {244, "High444"}, {44, "Unknown"}};
    for (const auto& p : profiles) {
        EXPECT_EQ(H264ProfileName(p.idc), p.name);
    }
    const struct {
        std::uint32_t idc;
        const char* name;
    } chroma[] = {{0, "monochrome"}, {1, "4:2:0"}, {2, "4:2:2"}, {3, "4:4:4"}, {4, "unknown"}};
    for (const auto& c : chroma) {
        EXPECT_EQ(H264ChromaName(c.idc), c.name);
    }
    // A level code is ten times the level, so 41 reads as 4.1; 9 is the exception and stands for
    // 1b.
    const struct {
        std::uint32_t idc;
        const char* name;
    } levels[] = {{9, "1b"}, {10, "1.0"}, {11, "1.1"}, {41, "4.1"}, {51, "5.1"}, {52, "5.2"}};
    for (const auto& l : levels) {
        EXPECT_EQ(H264LevelName(l.idc), l.name);
    }
}

TEST(H264Descriptions, SpsTextWithAndWithoutSize) {
    SpsInfo info;
    EXPECT_EQ(DescribeSps(info), "profile=(unknown)");
    info.valid = true;
    info.profileIdc = 244;
    info.levelIdc = 9;
    info.chromaFormatIdc = 3;
    info.separateColourPlane = true;
    // Set while sizeValid is still false: the first text must leave the frame part out although
    // both numbers are there.
    info.width = 1920;
    info.height = 1080;
    EXPECT_EQ(DescribeSps(info), "profile=High444(244) level=1b chroma=4:4:4 separateColorPlane=YES");
    info.sizeValid = true;
    EXPECT_EQ(DescribeSps(info), "profile=High444(244) level=1b chroma=4:4:4 separateColorPlane=YES frame=1920x1080");
}

TEST(H264Descriptions, HexPrefixAndTypeListAreCapped) {
    Bytes seventeen;
    // Steps of 15 keep the bytes distinct: 15 * 15 = 225 = E1 is the sixteenth and last one shown,
    // 16 * 15 = 240 = F0 must be cut.
    for (std::uint8_t i = 0; i < 17; ++i) {
        seventeen.push_back(static_cast<std::uint8_t>(i * 15));
    }
    EXPECT_EQ(HexPrefix(seventeen.data(), seventeen.size()),
              "00 0F 1E 2D 3C 4B 5A 69 78 87 96 A5 B4 C3 D2 E1");
    EXPECT_EQ(HexPrefix(seventeen.data(), 2), "00 0F");
    EXPECT_EQ(HexPrefix(nullptr, 4), "");
    EXPECT_EQ(HexPrefix(seventeen.data(), 0), "");

    auto units = [](std::size_t count) {
        std::vector<NaluView> list;
        for (std::size_t i = 0; i < count; ++i) {
            // A null pointer with size 1: the list has to come from the type alone.
            list.push_back({nullptr, 1, static_cast<std::uint8_t>(i + 1)});
        }
        return list;
    };
    EXPECT_EQ(NalTypeList(units(0)), "(none)");
    EXPECT_EQ(NalTypeList(units(3)), "1,2,3");
    // Ten types still fit in full; the eleventh becomes the dots.
    EXPECT_EQ(NalTypeList(units(10)), "1,2,3,4,5,6,7,8,9,10");
    EXPECT_EQ(NalTypeList(units(11)), "1,2,3,4,5,6,7,8,9,10,...");
}

TEST(H264Descriptions, FramingTextOfAKeyFrameAndOfUnknownBytes) {
    TestSupport::H264SpsFields fields;
    // 1080 is not a multiple of 16, so the coded height is 1088; four crop units of two rows each
    // take off the other 8.
    fields.cropping = {{0, 0, 0, 4}};
    const Bytes key = TestSupport::annexB(
        {TestSupport::h264Nal(7, TestSupport::h264SpsRbsp(fields)), TestSupport::h264Pps(), TestSupport::h264IdrSlice()});
    const std::vector<NaluView> units = SplitAnnexB(key.data(), key.size());
    EXPECT_EQ(DescribeNaluFraming(key.data(), key.size(), units, true, false),
              "bytes=" + std::to_string(key.size()) +
                  " startCode=YES lengthPrefixed=NO nals=3 types=7,8,5 sps=YES pps=YES idr=YES prefix=\"" +
                  HexPrefix(key.data(), key.size()) +
                  "\" profile=Main(77) level=4.0 chroma=4:2:0 separateColorPlane=NO frame=1920x1080");
    // The text above takes its prefix from HexPrefix itself, so the bytes are pinned here: start
    // code, 67 for an SPS header (type 7), 4D = 77 for Main.
    EXPECT_EQ(HexPrefix(key.data(), 6), "00 00 00 01 67 4D");

    const Bytes junk{0xDE, 0xAD};
    // The two flags are printed as passed in, not detected from the bytes, and without an SPS the
    // line ends at the prefix.
    EXPECT_EQ(DescribeNaluFraming(junk.data(), junk.size(), {}, false, true),
              "bytes=2 startCode=NO lengthPrefixed=YES nals=0 types=(none) sps=NO pps=NO idr=NO prefix=\"DE AD\"");
}

}  // namespace
}  // namespace ShareScreen
