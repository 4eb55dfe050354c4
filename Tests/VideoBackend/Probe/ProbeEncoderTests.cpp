// Tests of the encode probe over bent test transforms.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Support/Video/VideoTestStreams.h"
#include "VideoBackend/Bitstream/AnnexB.h"
#include "ProbeTestPlatforms.h"

// The encode probe over the real encoder front.
namespace VideoBackend::windows::video::probetest {
namespace {

// Drives the encode probe through the real encoder front and checks what comes back as results,
// log lines, cache entries and error texts. A ProbePass runs all six formats and holds the cache,
// the lines and a clock that the test moves by hand, so expiry is tested without waiting. The
// platform fixture decides which transforms the probe can find: the platform's own engines, or
// only the bent ones a test installs before it probes. The decode probe is null because these
// passes are all run with encode set to true.
const ProbeOperations kEncodeProbes{probeEncoderFormat, nullptr};

TEST_F(DefaultPlatform, EncodesHevcInEveryChromaAndH264In420) {
    ProbePass pass(kEncodeProbes);
    const auto results = pass.run(true, packNativeSize(640, 360));
    // Results come in pass order: H.265 before H.264 within 4:4:4, then 4:2:2, then 4:2:0. The two
    // refusals at index 1 and 3 are therefore H.264 4:4:4 and 4:2:2.
    expectOutcomes(results, {{true, ""},
                             {false, "Unsupported MFT H264 profile/chroma"},
                             {true, ""},
                             {false, "Unsupported MFT H264 profile/chroma"},
                             {true, ""},
                             {true, ""}});
    for (const ProbeResult& result : results) {
        if (result.supported) {
            EXPECT_EQ(result.width, 640u);
            EXPECT_EQ(result.height, 360u);
        }
    }
    ASSERT_EQ(pass.lines.size(), 6u);
    EXPECT_EQ(pass.lines[5],
              "Hardware format probe: direction=encode codec=h264 profile=main chroma=420 bitDepth=8 "
              "resolution=640x360 supported=yes verification=bitstream-low-delay-no-reorder "
              "backend=hardware-required");
}

TEST_F(BentPlatform, EncodeBelowTheShareSizeIsCachedUnderTheShareSize) {
    TestSupport::BentTransformOptions narrow;
    // A limit of 1280 lies below the requested 1920, so the pass has to fall back to 1280x720
    // before the format can succeed.
    narrow.maxWidth = 1280;
    // NV12 input only: 4:2:2 and 4:4:4 fail at once, which keeps the test short.
    auto hevc = Platform::Media::Libx265EncoderEntry(MFT_ENUM_FLAG_HARDWARE, 1);
    hevc.inputTypes = {{Platform::Media::MFMediaType_Video, Platform::Media::MFVideoFormat_NV12}};
    install({TestSupport::BentTransformEntry("HEVC encoder up to 1280 wide", hevc, narrow, count)});
    ProbePass pass(kEncodeProbes);
    const auto results = pass.run(true, packNativeSize(1920, 1080));
    // Index 4 is H.265 4:2:0, the one format this encoder can serve.
    const ProbeResult& hevc420 = results[4];
    EXPECT_TRUE(hevc420.supported) << hevc420.reason;
    EXPECT_EQ(hevc420.width, 1280u);
    EXPECT_EQ(hevc420.height, 720u);
    // The key carries the requested size and the entry the size that worked. A later request for
    // 1920x1080 can thus find the 1280x720 answer without searching again.
    const auto stored = pass.cache.lookup("enc:h265:420:1920x1080");
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->supported);
    EXPECT_EQ(stored->width, 1280u);
    EXPECT_THAT(pass.lines[4], HasSubstr("codec=h265 profile=main chroma=420 bitDepth=8 resolution=1280x720 "
                                         "supported=yes"));

    // Within 30 s the same six come back from the cache without a transform being made.
    const std::uint32_t made = count->created;
    pass.now += 29s;
    pass.lines.clear();
    const auto again = pass.run(true, packNativeSize(1920, 1080));
    EXPECT_EQ(count->created, made);
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(again[i].supported, results[i].supported);
        EXPECT_EQ(again[i].reason, results[i].reason);
        EXPECT_EQ(again[i].width, results[i].width);
        EXPECT_THAT(pass.lines[i], HasSubstr(" cached=yes"));
    }
    // 29 s and 1 s make exactly 30 s since the first pass, which already counts as expired. The
    // cached pass at 29 s must not have renewed the entries.
    pass.now += 1s;
    pass.run(true, packNativeSize(1920, 1080));
    EXPECT_GT(count->created, made) << "30 s later the formats are probed again";
}

TEST_F(BentPlatform, H264EncoderWritingAnotherSizeFailsTheEncodeProbe) {
    TestSupport::StreamOptions small;
    small.codec = "h264";
    small.preset = "superfast";
    small.profile = "main";
    // One picture is enough, since just the SPS is taken from this stream.
    small.frames = 1;
    const auto units = TestSupport::encodeStream(small);
    TestSupport::BentTransformOptions foreign;
    for (const auto unit : videoNegotiation::splitAnnexB(units.at(0))) {
        // The low five bits of an H.264 NAL header are the unit type, and 7 is an SPS: 0x67 & 0x1F
        // = 7.
        if ((unit[0] & 0x1F) == 7) {
            foreign.replacementSps.assign(unit.begin(), unit.end());
        }
    }
    ASSERT_FALSE(foreign.replacementSps.empty());
    install({TestSupport::BentTransformEntry("H.264 encoder with a 320x240 SPS",
                                             Platform::Media::Libx264EncoderEntry(MFT_ENUM_FLAG_HARDWARE, 1),
                                             foreign, count)});
    // The probe is called directly, not through a pass, so no smaller size is tried and the error
    // text arrives as thrown.
    const std::string text = ErrorOf(
        [] { probeEncoderFormat({"h264", "main", ChromaFormat::Chroma420}, packNativeSize(640, 360), {}); });
    EXPECT_THAT(text, StartsWith("Encoder changed requested dimensions/color: actual={"));
    EXPECT_THAT(text, HasSubstr("\"width\":320"));
    EXPECT_THAT(text, testing::EndsWith(" expected=640x360 {\"matrix\":\"bt709\",\"primaries\":\"bt709\","
                                        "\"range\":\"limited\",\"transfer\":\"bt709\"}"));
}

}  // namespace
}  // namespace VideoBackend::windows::video::probetest
