// Tests of loading and cutting the built-in probe streams.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "Json/JsonValue.h"
#include "Platform/Crypt/StringToBinary.h"
#include "Protocol/Negotiation/VideoNegotiationJson.h"
#include "Support/Base64.h"
#include "VideoBackend/Bitstream/AnnexB.h"
#include "VideoBackend/Bitstream/FormatDescription.h"
#include "VideoBackend/Probe/HardwareProbes.h"
#include "VideoBackend/Probe/ProbeFixture.h"

namespace VideoBackend::windows::video {
namespace {

using Bytes = std::vector<std::uint8_t>;
using TestSupport::ToBase64;

// Checks the built-in probe streams from their Base64 text to the parsed access units and the
// format described by their parameter sets. One table of six formats feeds the parameterized
// tests, which load each stream and compare its pictures, profile, level and colour. The other
// tests take built-in streams apart and rebuild them wrongly, or pair their parameter sets with
// another format, to pin the exact error texts.
struct FixtureCase {
    VideoFormat format;
    std::string level;
    // Two for H.264 (SPS and PPS), three for H.265, which has a VPS as well.
    std::size_t parameterSetUnits;
};

// Gives names such as h264_420. GoogleTest accepts only letters, digits and underscores here, and
// each name must be unique within the suite.
std::string caseName(const testing::TestParamInfo<FixtureCase>& info) {
    return info.param.format.codec + "_" + chromaName(info.param.format.chroma);
}

// The levels are those the encoder wrote into the streams. H.265 4:2:2 stands under main42210
// although its pictures are 8-bit, as that profile allows up to 10 bits; the description test
// still expects a bit depth of 8.
const std::vector<FixtureCase> kBuiltIn = {
    {{"h264", "main", ChromaFormat::Chroma420}, "5.2", 2},
    {{"h264", "high422", ChromaFormat::Chroma422}, "5.2", 2},
    {{"h264", "high444", ChromaFormat::Chroma444}, "5.2", 2},
    {{"h265", "main", ChromaFormat::Chroma420}, "5.1", 3},
    {{"h265", "main42210", ChromaFormat::Chroma422}, "5.1", 3},
    {{"h265", "main444", ChromaFormat::Chroma444}, "5.1", 3},
};

// H.265 keeps the type in bits 1 to 6 of the first header byte, H.264 in the low five bits. A
// delimiter shows both: 0x46 >> 1 is 35, and 0x09 & 0x1F is 9.
int nalType(const std::string& codec, std::uint8_t header) {
    return codec == "h265" ? (header >> 1) & 0x3F : header & 0x1F;
}

class BuiltInFixture : public testing::TestWithParam<FixtureCase> {};

TEST_P(BuiltInFixture, LoadsAsKeyFrameAndThreeDelimitedPictures) {
    const FixtureCase& c = GetParam();
    const ProbeFixture fixture = loadProbeFixture(c.format);
    ASSERT_EQ(fixture.accessUnits.size(), 4u);
    EXPECT_EQ(videoNegotiation::splitAnnexB(fixture.parameterSets).size(), c.parameterSetUnits);
    const int delimiter = c.format.codec == "h265" ? 35 : 9;
    for (std::size_t i = 0; i < 4; ++i) {
        const AccessUnit& unit = fixture.accessUnits[i];
        EXPECT_EQ(unit.keyFrame, i == 0) << "picture " << i;
        EXPECT_TRUE(unit.hasPicture);
        EXPECT_FALSE(unit.hasBSlices);
        EXPECT_EQ(unit.codec, c.format.codec);
        const auto nals = videoNegotiation::splitAnnexB(unit.data);
        // The parameter sets are held apart in the fixture, so even the key frame has just these
        // two units. The assertion must be fatal because both are indexed below.
        ASSERT_EQ(nals.size(), 2u) << "delimiter and one slice";
        EXPECT_EQ(nalType(c.format.codec, nals[0][0]), delimiter);
        if (c.format.codec == "h265") {
            EXPECT_EQ(unit.pictureNalType, i == 0 ? 20 : 1) << "IDR_N_LP, then TRAIL_R";
        } else {
            // For H.264 the type is read from the slice itself: 5 is an IDR slice, 1 a slice of
            // any other picture.
            EXPECT_EQ(nalType("h264", nals[1][0]), i == 0 ? 5 : 1);
        }
    }
}

TEST_P(BuiltInFixture, DescribesAs4KBt709LimitedInItsProfile) {
    const FixtureCase& c = GetParam();
    const ProbeFixture fixture = loadProbeFixture(c.format);
    const JsonValue description = videoNegotiation::describeFormat(fixture.parameterSets, true);
    EXPECT_EQ(description.At("codec").text, c.format.codec);
    EXPECT_EQ(description.At("profile").text, c.format.profile);
    EXPECT_EQ(description.At("chroma").text, chromaName(c.format.chroma));
    EXPECT_EQ(description.At("bitDepth").text, "8");
    EXPECT_EQ(description.At("width").text, "3840");
    EXPECT_EQ(description.At("height").text, "2160");
    EXPECT_EQ(description.At("level").text, c.level);
    EXPECT_EQ(description.At("color"), ShareScreen::Bt709LimitedColorJson());
    // The same check that refuses mismatches further down has to accept each stream under its own
    // format.
    EXPECT_NO_THROW(checkBitstreamFormat(c.format, fixture.parameterSets));
}

INSTANTIATE_TEST_SUITE_P(SixStreams, BuiltInFixture, testing::ValuesIn(kBuiltIn), caseName);

TEST(ProbeFixtureText, ExistsOnlyForTheSixFormats) {
    // An unknown pair gives an empty text rather than an error; it is loadProbeFixture that turns
    // the lack of a stream into an exception.
    EXPECT_TRUE(probeFixtureBase64("h264", "999").empty());
    EXPECT_TRUE(probeFixtureBase64("vp9", "420").empty());
    try {
        loadProbeFixture({"vp9", "main", ChromaFormat::Chroma420});
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "No independent codec probe fixture");
    }
}

// The built-in H.264 4:2:0 stream with its pictures rearranged.
std::string h264Stream(const std::vector<int>& pictures) {
    const ProbeFixture fixture = loadProbeFixture({"h264", "main", ChromaFormat::Chroma420});
    // The access units do not contain the parameter sets, so these go in front once. Each unit
    // brings its own start codes and delimiter, which lets pictures be dropped, repeated or
    // swapped by index.
    Bytes stream = fixture.parameterSets;
    for (const int i : pictures) {
        const Bytes& data = fixture.accessUnits[static_cast<std::size_t>(i)].data;
        stream.insert(stream.end(), data.begin(), data.end());
    }
    return ToBase64(stream);
}

struct BadFixtureCase {
    std::string label;
    std::string text;
    std::string error;
};

TEST(ProbeFixtureText, RefusesMalformedStreams) {
    // The cases fail at successive stages: decoding the text, cutting it into units, then counting
    // pictures. In the second, 09 10 stands before the first start code. The empty text decodes
    // and cuts without error and fails only for having no pictures. The last has the right four
    // pictures, but a P picture leads.
    const std::vector<BadFixtureCase> cases = {
        {"not Base64", "AAAA!AAA", "Probe Base64 length failed (0x80004005)"},
        {"no start code", ToBase64({0x09, 0x10, 0x00, 0x00, 0x01, 0x09}), "Invalid fixture Annex B"},
        {"empty unit", ToBase64({0, 0, 0, 1, 0, 0, 0, 1, 0x09, 0x10}), "Invalid fixture Annex B"},
        {"start code at the end", ToBase64({0, 0, 1, 0x09, 0x10, 0, 0, 1}), "Invalid fixture Annex B"},
        {"nothing", "", "Invalid I+3P fixture"},
        {"three pictures", h264Stream({0, 1, 2}), "Invalid I+3P fixture"},
        {"five pictures", h264Stream({0, 1, 2, 3, 3}), "Invalid I+3P fixture"},
        {"no key frame first", h264Stream({1, 0, 2, 3}), "Invalid I+3P fixture"},
    };
    for (const BadFixtureCase& c : cases) {
        try {
            probeFixtureFromBase64("h264", c.text);
            ADD_FAILURE() << c.label << ": accepted";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), c.error) << c.label;
        }
    }
    // The control case: the same helper with the pictures in their own order is accepted, so the
    // refusals above come from the rearrangement and not from rebuilding the stream.
    EXPECT_EQ(probeFixtureFromBase64("h264", h264Stream({0, 1, 2, 3})).accessUnits.size(), 4u);
}

TEST(CheckBitstreamFormat, RefusesAnyOtherCodecProfileOrChroma) {
    const Bytes h264 = loadProbeFixture({"h264", "high422", ChromaFormat::Chroma422}).parameterSets;
    const Bytes hevc = loadProbeFixture({"h265", "main444", ChromaFormat::Chroma444}).parameterSets;
    // Each row differs from the real stream in one property only: profile, chroma, codec, chroma,
    // profile. A check that skipped one of the three would let a row through. The pointers refer
    // to the two locals above, which outlive the list.
    const std::vector<std::pair<VideoFormat, const Bytes*>> mismatches = {
        {{"h264", "high444", ChromaFormat::Chroma422}, &h264},
        {{"h264", "high422", ChromaFormat::Chroma420}, &h264},
        {{"h265", "high422", ChromaFormat::Chroma422}, &h264},
        {{"h265", "main444", ChromaFormat::Chroma420}, &hevc},
        {{"h265", "main", ChromaFormat::Chroma444}, &hevc},
    };
    for (const auto& [format, sets] : mismatches) {
        try {
            checkBitstreamFormat(format, *sets);
            ADD_FAILURE() << format.codec << " " << format.profile << " accepted";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(),
                         "actual bitstream does not match requested codec/profile/chroma/depth");
        }
    }
    // 0x67 announces an SPS, but a single byte follows, too little to describe a format. Just the
    // exception type is checked, as the text comes from the parser.
    const Bytes garbage = {0, 0, 0, 1, 0x67, 0xFF};
    EXPECT_THROW(checkBitstreamFormat({"h264", "main", ChromaFormat::Chroma420}, garbage), std::runtime_error)
        << "the description's own failure passes through";
}

}  // namespace
}  // namespace VideoBackend::windows::video
