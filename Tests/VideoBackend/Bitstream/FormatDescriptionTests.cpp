// Tests of the format description of H.264 and HEVC parameter sets.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "HevcTestStreams.h"
#include "Protocol/Negotiation/VideoNegotiationJson.h"
#include "Support/Video/BitstreamBuilder.h"
#include "VideoBackend/Bitstream/FormatDescription.h"
#include "VideoBackend/Bitstream/H264Sps.h"

namespace VideoBackend::videoNegotiation {
namespace {

using namespace TestSupport;
using testing::hevcIdrStream;

// Compared as exact text, so the keys must stay in alphabetical order and without spaces, as the
// writer puts them out.
const std::string kBt709Limited =
    R"({"matrix":"bt709","primaries":"bt709","range":"limited","transfer":"bt709"})";
const std::string kUnspecified =
    R"({"matrix":"unspecified","primaries":"unspecified","range":"limited","transfer":"unspecified"})";

// Code point 1 means BT.709 in all three colour fields. The range flag is left at its default,
// which the tests expect to be described as limited.
HevcVui bt709Limited() {
    HevcVui vui;
    vui.videoSignalType = true;
    vui.colourDescription = true;
    vui.primaries = vui.transfer = vui.matrix = 1;
    return vui;
}

// NAL unit types 32, 33 and 34 are the VPS, SPS and PPS. Only the SPS varies between cases.
Bytes hevcSets(const HevcSpsFields& sps) {
    return annexB({hevcNal(32, hevcVpsRbsp()), hevcNal(33, hevcSpsRbsp(sps)), hevcNal(34, hevcPpsRbsp(0))});
}

// Type 7 is the SPS. The PPS has to be there as well: the SPS alone is refused, as a case below
// checks.
Bytes h264Sets(const H264SpsFields& sps) {
    return annexB({h264Nal(7, h264SpsRbsp(sps)), h264Pps()});
}

// The BT.709 VUI is set before the change runs, so a case can alter single colour fields, replace
// the VUI or remove it.
HevcSpsFields hevc(const std::function<void(HevcSpsFields&)>& change) {
    HevcSpsFields fields;
    fields.vui = bt709Limited();
    change(fields);
    return fields;
}

// No VUI is added here, unlike for HEVC, so cases that leave it alone expect unspecified colours.
H264SpsFields h264(const std::function<void(H264SpsFields&)>& change) {
    H264SpsFields fields;
    change(fields);
    return fields;
}

// The description as written text, or "fail" for a Failure and "error" for another exception.
std::string describe(const Bytes& bytes, bool includeSize = true) {
    // Failure is caught first, so a refusal with a reason stays distinct from other runtime
    // errors. Any other type of exception escapes and fails the test.
    try {
        return WriteJson(describeFormat(bytes, includeSize));
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.reason, "unexpected_format");
        return "fail";
    } catch (const std::runtime_error&) {
        return "error";
    }
}

// The colour goes in as ready JSON, without quotes, while the other strings are quoted here. The
// keys keep the writer's alphabetical order, since the results are compared as text.
std::string hevcJson(const std::string& profile, const std::string& chroma, const std::string& level,
                     const std::string& color, unsigned width, unsigned height,
                     const std::string& tier = "main", unsigned bitDepth = 8) {
    return R"({"bitDepth":)" + std::to_string(bitDepth) + R"(,"chroma":")" + chroma +
           R"(","codec":"h265","color":)" + color + R"(,"height":)" + std::to_string(height) +
           R"(,"level":")" + level + R"(","profile":")" + profile + R"(","tier":")" + tier + R"(","width":)" +
           std::to_string(width) + "}";
}

// There is no tier argument because the description gives "main" as the tier for H.264.
std::string h264Json(const std::string& profile, const std::string& chroma, const std::string& level,
                     const std::string& color, unsigned width, unsigned height, unsigned bitDepth = 8) {
    return R"({"bitDepth":)" + std::to_string(bitDepth) + R"(,"chroma":")" + chroma +
           R"(","codec":"h264","color":)" + color + R"(,"height":)" + std::to_string(height) +
           R"(,"level":")" + level + R"(","profile":")" + profile + R"(","tier":"main","width":)" +
           std::to_string(width) + "}";
}

TEST(DescribeFormatTest, HevcMain4kExampleInKeyOrder) {
    const JsonValue description = describeFormat(hevcSets(hevc([](HevcSpsFields&) {})), true);
    // Seven format fields plus width and height. The same sets described without the size, further
    // down, lose just those two.
    EXPECT_EQ(description.members.size(), 9u);
    EXPECT_EQ(
        WriteJson(description),
        R"({"bitDepth":8,"chroma":"420","codec":"h265","color":{"matrix":"bt709","primaries":"bt709",)"
        R"("range":"limited","transfer":"bt709"},"height":2160,"level":"5.1","profile":"main","tier":"main",)"
        R"("width":3840})");
    EXPECT_EQ(description.At("color"), ShareScreen::Bt709LimitedColorJson());
    EXPECT_EQ(WriteJson(describeFormat(hevcSets(hevc([](HevcSpsFields&) {})), false)),
              R"({"bitDepth":8,"chroma":"420","codec":"h265","color":)" + kBt709Limited +
                  R"(,"level":"5.1","profile":"main","tier":"main"})");
}

// Each case changes a few fields of a valid SPS. Levels are the coded number divided by 30 for
// HEVC (153 is 5.1, 120 is 4.0) and by 10 for H.264 (52 is 5.2, 9 is 0.9). HEVC profile 4 needs
// the chroma format to get its name: 4:2:2 gives main42210, 4:4:4 gives main444, and 4:2:0 stays
// unknown.
TEST(DescribeFormatTest, HandBuiltParameterSets) {
    const std::string fail = "fail";
    // Varies only primaries and range, so a case shows that one unknown colour field does not
    // disturb the matrix and transfer beside it.
    const auto color = [](std::string primaries, std::string range) {
        return R"({"matrix":"bt709","primaries":")" + primaries + R"(","range":")" + range +
               R"(","transfer":"bt709"})";
    };
    // Crops are left, right, top, bottom, counted in chroma samples. In 4:2:0 each counts for two
    // pixels: {1, 2, 0, 4} on 3840x1088 gives 3840 - 6 = 3834 by 1088 - 8 = 1080. In 4:4:4 each
    // counts for one: {1, 2, 3, 4} on 3840x2160 gives 3837x2153. A crop that leaves nothing is
    // refused, as with (960 + 960) x 2 = 3840. HEVC sides of 2 and 16384 pass, while 1 and 16385
    // fail.
    struct Case {
        const char* name;
        Bytes bytes;
        std::string expected;
    };
    // clang-format off
    const Case cases[] = {
        {"profile 4 with 4:2:2", hevcSets(hevc([](auto& f) { f.profileIdc = 4, f.chromaFormatIdc = 2; })),
         hevcJson("main42210", "422", "5.1", kBt709Limited, 3840, 2160)},
        {"profile 4 with 4:2:0", hevcSets(hevc([](auto& f) { f.profileIdc = 4; })),
         hevcJson("unknown", "420", "5.1", kBt709Limited, 3840, 2160)},
        {"profile 4 with 4:4:4, high tier, level 120",
         hevcSets(hevc([](auto& f) { f.profileIdc = 4, f.chromaFormatIdc = 3, f.tierFlag = 1, f.levelIdc = 120; })),
         hevcJson("main444", "444", "4.0", kBt709Limited, 3840, 2160, "high")},
        {"main10", hevcSets(hevc([](auto& f) { f.profileIdc = 2, f.bitDepthLumaMinus8 = f.bitDepthChromaMinus8 = 2; })),
         hevcJson("main10", "420", "5.1", kBt709Limited, 3840, 2160, "main", 10)},
        {"profile 3", hevcSets(hevc([](auto& f) { f.profileIdc = 3; })),
         hevcJson("unknown", "420", "5.1", kBt709Limited, 3840, 2160)},
        {"conformance window 4:2:0", hevcSets(hevc([](auto& f) { f.height = 1088, f.conformanceWindow = {{1, 2, 0, 4}}; })),
         hevcJson("main", "420", "5.1", kBt709Limited, 3834, 1080)},
        {"conformance window 4:4:4", hevcSets(hevc([](auto& f) { f.chromaFormatIdc = 3, f.conformanceWindow = {{1, 2, 3, 4}}; })),
         hevcJson("main", "444", "5.1", kBt709Limited, 3837, 2153)},
        {"no VUI", hevcSets(hevc([](auto& f) { f.vui.reset(); })),
         hevcJson("main", "420", "5.1", kUnspecified, 3840, 2160)},
        {"colour_primaries 9, full range", hevcSets(hevc([](auto& f) { f.vui->primaries = 9, f.vui->fullRange = true; })),
         hevcJson("main", "420", "5.1", color("unspecified", "full"), 3840, 2160)},
        {"full range without a signal type", hevcSets(hevc([](auto& f) { f.vui = HevcVui{}, f.vui->fullRange = true; })),
         hevcJson("main", "420", "5.1", kUnspecified, 3840, 2160)},
        {"HEVC width 2", hevcSets(hevc([](auto& f) { f.width = 2, f.height = 16384; })),
         hevcJson("main", "420", "5.1", kBt709Limited, 2, 16384)},
        {"HEVC width 1", hevcSets(hevc([](auto& f) { f.width = 1; })), fail},
        {"HEVC height 1", hevcSets(hevc([](auto& f) { f.height = 1; })), fail},
        {"HEVC width 16385", hevcSets(hevc([](auto& f) { f.width = 16385; })), fail},
        {"crop as wide as the picture", hevcSets(hevc([](auto& f) { f.conformanceWindow = {{960, 960, 0, 0}}; })), fail},
        {"crop as high as the picture", hevcSets(hevc([](auto& f) { f.conformanceWindow = {{0, 0, 540, 540}}; })), fail},
        {"separate colour planes", hevcSets(hevc([](auto& f) { f.chromaFormatIdc = 3, f.separateColourPlane = true; })), fail},
        {"unequal bit depths", hevcSets(hevc([](auto& f) { f.bitDepthChromaMinus8 = 2; })), fail},
        {"no SPS", annexB({hevcNal(32, hevcVpsRbsp()), hevcNal(34, hevcPpsRbsp(0))}), fail},
        {"3-byte SPS", annexB({hevcNal(32, hevcVpsRbsp()), {0x42, 0x01, 0x01}}), fail},
        // 64-bit crop arithmetic: (2^31 - 2 + 4) x 2 would wrap to 4 in 32 bits.
        {"HEVC horizontal crop wrap", hevcSets(hevc([](auto& f) { f.conformanceWindow = {{0x7FFFFFFE, 4, 0, 0}}; })), fail},
        {"HEVC vertical crop wrap", hevcSets(hevc([](auto& f) { f.conformanceWindow = {{0, 0, 0x7FFFFFFE, 4}}; })), fail},

        {"H.264 120x68 macroblocks, crop bottom 4", h264Sets(h264([](auto& f) { f.cropping = {{0, 0, 0, 4}}; })),
         h264Json("main", "420", "4.0", kUnspecified, 1920, 1080)},
        {"H.264 baseline reads no chroma fields", h264Sets(h264([](auto& f) { f.profileIdc = 66, f.levelIdc = 9; })),
         h264Json("baseline", "420", "0.9", kUnspecified, 1920, 1088)},
        {"H.264 profile 88", h264Sets(h264([](auto& f) { f.profileIdc = 88, f.levelIdc = 52; })),
         h264Json("unknown", "420", "5.2", kUnspecified, 1920, 1088)},
        {"H.264 high 4:2:2 10-bit with scaling lists",
         h264Sets(h264([](auto& f) {
             // Scaling lists come before the picture size in the SPS, so a mistake in stepping
             // over them would show up as a wrong size. The bit depth is 8 + 2 = 10.
             f.profileIdc = 122, f.chromaFormatIdc = 2, f.bitDepthLumaMinus8 = 2, f.scalingMatrix = true;
             // In 4:2:2 only the horizontal crop counts double: 1920 - 2 x 2 = 1916, and 1088 - 4
             // = 1084.
             f.cropping = {{1, 1, 2, 2}};
         })),
         h264Json("high422", "422", "4.0", kUnspecified, 1916, 1084, 10)},
        {"H.264 high 4:4:4 with scaling lists",
         h264Sets(h264([](auto& f) {
             // Chroma at full resolution makes both crop units one pixel: 1920 - 2 = 1918 and 1088
             // - 4 = 1084. The monochrome case below crops the same way.
             f.profileIdc = 244, f.chromaFormatIdc = 3, f.scalingMatrix = true, f.cropping = {{1, 1, 2, 2}};
         })),
         h264Json("high444", "444", "4.0", kUnspecified, 1918, 1084)},
        {"H.264 monochrome", h264Sets(h264([](auto& f) { f.profileIdc = 100, f.chromaFormatIdc = 0, f.cropping = {{1, 1, 2, 2}}; })),
         h264Json("high", "400", "4.0", kUnspecified, 1918, 1084)},
        {"H.264 fields", h264Sets(h264([](auto& f) {
             // With field coding a map unit covers two macroblock rows, so 34 units give 68 rows,
             // or 1088 lines. The vertical crop unit doubles as well, from 2 to 4 lines: 2 x 4 = 8
             // leaves 1080.
             f.frameMbsOnly = false, f.heightInMapUnitsMinus1 = 33, f.cropping = {{0, 0, 0, 2}};
         })),
         h264Json("main", "420", "4.0", kUnspecified, 1920, 1080)},
        {"H.264 POC type 1 with 256 entries", h264Sets(h264([](auto& f) { f.pocType = 1, f.pocCycleFrames = 256; })),
         h264Json("main", "420", "4.0", kUnspecified, 1920, 1088)},
        {"H.264 POC type 2 and a BT.709 VUI",
         h264Sets(h264([](auto& f) {
             f.pocType = 2;
             f.vui = H264Vui{};
             // Aspect ratio 255 is followed by an explicit width and height, which have to be read
             // before the colour fields are reached.
             f.vui->aspectRatioIdc = 255, f.vui->videoSignalType = f.vui->colourDescription = true;
             f.vui->primaries = f.vui->transfer = f.vui->matrix = 1;
             // The timing fields come after the colour fields in the VUI.
             f.vui->timing = {{1, 60}};
         })),
         h264Json("main", "420", "4.0", kBt709Limited, 1920, 1088)},
        {"H.264 POC type 1 with 257 entries", h264Sets(h264([](auto& f) { f.pocType = 1, f.pocCycleFrames = 257; })), fail},
        {"H.264 POC type 3", h264Sets(h264([](auto& f) { f.pocType = 3; })), fail},
        {"H.264 chroma 4", h264Sets(h264([](auto& f) { f.profileIdc = 100, f.chromaFormatIdc = 4; })), fail},
        {"H.264 crop as wide as the picture", h264Sets(h264([](auto& f) { f.cropping = {{480, 480, 0, 0}}; })), fail},
        {"H.264 crop as high as the picture", h264Sets(h264([](auto& f) { f.cropping = {{0, 0, 272, 272}}; })), fail},
        // 64-bit size arithmetic: each of these would wrap to a plausible size in 32 bits.
        {"H.264 width wrap", h264Sets(h264([](auto& f) { f.widthInMbsMinus1 = (1u << 28) + 119; })), fail},
        {"H.264 height wrap", h264Sets(h264([](auto& f) {
             // (2^27 + 34) map units x 32 lines is 2^32 + 1088, which 32 bits would cut to 1088.
             // The width case above does the same: (2^28 + 120) x 16 is 2^32 + 1920.
             f.frameMbsOnly = false, f.heightInMapUnitsMinus1 = (1u << 27) + 33;
         })), fail},
        {"H.264 crop wrap", h264Sets(h264([](auto& f) { f.cropping = {{0x7FFFFFFE, 4, 0, 0}}; })), fail},
        {"H.264 SPS without PPS", annexB({h264Nal(7, h264SpsRbsp(H264SpsFields{}))}), fail},
        {"AUD-first HEVC in the H.264 path", concat({annexB({hevcNal(35, {0x50})}), hevcSets(hevc([](auto&) {}))}),
         "error"},
        {"not Annex-B", Bytes{1, 2, 3}, fail},
    };
    // clang-format on
    for (const Case& c : cases) {
        // The cases share one assertion, so the name is what tells which of them failed.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(describe(c.bytes), c.expected);
    }
}

// Runs the description on parameter sets written by real encoders, to back up the hand-built ones,
// whose builder could share a wrong idea with the parser.
TEST(DescribeFormatTest, EncoderOutput) {
    struct Case {
        const char* name;
        StreamOptions options;
        std::string expected;
    };
    // One frame is enough, since only the first unit is read. The picture size is left at the
    // default of the stream options, which the expected texts give as 320x240.
    const auto stream = [](const char* codec, ChromaFormat chroma, const char* profile) {
        StreamOptions options;
        options.codec = codec;
        options.frames = 1;
        options.chroma = chroma;
        options.profile = profile;
        if (std::string(codec) == "h264") {
            options.preset = "superfast";
        }
        return options;
    };
    const std::string x265Color = kUnspecified;  // libx265 signals the type, not the colours
    const Case cases[] = {
        {"libx265 4:2:0", stream("h265", ChromaFormat::Chroma420, ""),
         hevcJson("main", "420", "2.1", x265Color, 320, 240)},
        {"libx265 4:2:2", stream("h265", ChromaFormat::Chroma422, ""),
         hevcJson("main42210", "422", "2.1", x265Color, 320, 240)},
        {"libx265 4:4:4", stream("h265", ChromaFormat::Chroma444, ""),
         hevcJson("main444", "444", "2.1", x265Color, 320, 240)},
        {"libx264 main", stream("h264", ChromaFormat::Chroma420, "main"),
         h264Json("main", "420", "2.1", kUnspecified, 320, 240)},
        {"libx264 high422", stream("h264", ChromaFormat::Chroma422, "high422"),
         h264Json("high422", "422", "2.0", kUnspecified, 320, 240)},
        {"libx264 high444", stream("h264", ChromaFormat::Chroma444, "high444"),
         h264Json("high444", "444", "2.0", kUnspecified, 320, 240)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole access unit goes in, so the parameter sets have to be found among the picture
        // data. at() throws if the encoder returned nothing.
        const Bytes unit = encodeStream(c.options).at(0);
        EXPECT_EQ(describe(unit), c.expected);
    }
}

TEST(FmtpTest, H264AndHevcFormatParameters) {
    H264SpsFields main;
    main.levelIdc = 52;
    // The six hex digits are the three bytes after the SPS header: 4d is profile 77 (main), 40 the
    // constraint flags, and 34 the level, 52.
    EXPECT_EQ(buildH264Fmtp(h264Sets(main)),
              "profile-level-id=4d4034;packetization-mode=1;level-asymmetry-allowed=1");
    // The HEVC builder also takes H.264 sets and gives the H.264 line for them, so a caller need
    // not know the codec first.
    EXPECT_EQ(buildHevcFmtp(h264Sets(main)),
              "profile-level-id=4d4034;packetization-mode=1;level-asymmetry-allowed=1");
    // The SPS alone holds every value in the line, yet a missing PPS is still refused.
    EXPECT_THROW(buildH264Fmtp(annexB({h264Nal(7, h264SpsRbsp(main))})), Failure);
    // An SPS payload shorter than 3 bytes.
    EXPECT_THROW(buildH264Fmtp(annexB({Bytes{0x67, 0x4D, 0x40}, h264Pps()})), Failure);

    // The level is the coded number, 153, not the "5.1" of the description.
    EXPECT_EQ(buildHevcFmtp(hevcSets(hevc([](auto&) {}))),
              "profile-id=1;tier-flag=0;level-id=153;tx-mode=SRST");
    // Moves profile, tier and level off their defaults together, so a fixed value in the output
    // would be noticed.
    EXPECT_EQ(buildHevcFmtp(hevcSets(hevc([](auto& f) {
                  f.profileIdc = 4, f.chromaFormatIdc = 3, f.tierFlag = 1, f.levelIdc = 186;
              }))),
              "profile-id=4;tier-flag=1;level-id=186;tx-mode=SRST");
    EXPECT_EQ(buildHevcFmtp(hevcSets(hevc([](auto& f) { f.levelIdc = 120; }))),
              "profile-id=1;tier-flag=0;level-id=120;tx-mode=SRST");
}

// The first unit alone decides. An access unit delimiter (type 35) is HEVC but not a parameter
// set, so it does not count, and empty input throws instead of answering false.
TEST(DescribeFormatTest, ChoosesTheCodecByTheFirstUnit) {
    EXPECT_TRUE(startsWithHevcParameterSet(hevcIdrStream()[0]));
    EXPECT_FALSE(startsWithHevcParameterSet(h264Sets(H264SpsFields{})));
    EXPECT_FALSE(startsWithHevcParameterSet(annexB({hevcNal(35, {0x50})})));
    EXPECT_THROW(startsWithHevcParameterSet(Bytes{}), Failure);
    // The same choice seen from outside: describeFormat is not told the codec and must name it
    // from the bytes.
    EXPECT_EQ(describeFormat(hevcIdrStream()[0], false).At("codec").AsString(8), "h265");
    EXPECT_EQ(describeFormat(h264Sets(H264SpsFields{}), false).At("codec").AsString(8), "h264");
}

}  // namespace
}  // namespace VideoBackend::videoNegotiation
