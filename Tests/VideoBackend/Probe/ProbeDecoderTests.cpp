// Tests of the decode probe over bent test transforms.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "ProbeTestPlatforms.h"

// The decode probe over the real decoder front, and the public entry points.
namespace VideoBackend::windows::video::probetest {
namespace {

// Runs the real decode and encode probes through a whole six-format pass, through the public entry
// points and directly. Three fixtures set the scene: a default platform, one limited to the GPU,
// and one whose transforms are bent to refuse sizes or to count their creations. The counts show
// which steps a probe reached, since its result alone does not tell. A direct probe call reports
// failure by throwing, whereas a pass and the public entry points turn it into a result with a
// reason, except when they are cancelled.
const ProbeOperations kAllProbes{probeEncoderFormat, probeDecoderFormat};

TEST_F(DefaultPlatform, DecodesH264MainAt4KOnly) {
    ProbePass pass(kAllProbes);
    // The source size is 0 because decode probes bring their own streams; the 3840x2160 checked
    // below is reported by the probe itself.
    const auto results = pass.run(false, 0);
    // HEVC fails in the oneVPL session: there is no implementation here.
    expectOutcomes(results, {{false, "oneVPL"},
                             {false, "MFT H264 runtime cannot retain 422/444 output (NV12 only)"},
                             {false, "oneVPL"},
                             {false, "MFT H264 runtime cannot retain 422/444 output (NV12 only)"},
                             {false, "oneVPL"},
                             {true, ""}});
    EXPECT_EQ(results[5].width, 3840u);
    EXPECT_EQ(results[5].height, 2160u);
    EXPECT_THAT(pass.lines[5], HasSubstr("direction=decode codec=h264 profile=main chroma=420 bitDepth=8 "
                                         "resolution=3840x2160 supported=yes"));

    std::vector<std::string> fastLines;
    const ProbeResult fast =
        probeFastH264Decoder([&](const std::string& line) { fastLines.push_back(line); });
    EXPECT_TRUE(fast.supported) << fast.reason;
    // ElementsAre also demands that this is the only line the fast probe logs.
    EXPECT_THAT(fastLines, testing::ElementsAre("Fast H264 decoder probe supported=yes "
                                                "verification=bitstream-and-I-P-frames"));
}

TEST_F(GpuOnlyPlatform, NothingIsSupportedAndEveryFormatSaysWhy) {
    ProbePass pass(kAllProbes);
    const auto encoded = pass.run(true, packNativeSize(1920, 1080));
    ASSERT_EQ(encoded.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_FALSE(encoded[i].supported);
        EXPECT_FALSE(encoded[i].reason.empty());
        EXPECT_THAT(pass.lines[i], HasSubstr("direction=encode"));
        EXPECT_THAT(pass.lines[i], HasSubstr(" supported=no "));
        EXPECT_THAT(pass.lines[i], HasSubstr(" reason="));
    }
    // HEVC: the oneVPL attempt and the transform search, composed.
    EXPECT_THAT(encoded[4].reason, StartsWith("oneVPL: "));
    // 1280x720 is the smaller of the two sizes that encoderProbeSizes derives from 1920x1080, so
    // the reason names the last size tried.
    EXPECT_THAT(encoded[4].reason, HasSubstr("; hardware MFT: No HEVC encoder passed 1280x720"));

    // The public entry point on the process cache: six lines, no exception.
    std::vector<std::string> lines;
    const auto decoded =
        probeHardwareFormats(false, 0, [&](const std::string& line) { lines.push_back(line); }, {});
    ASSERT_EQ(decoded.size(), 6u);
    ASSERT_EQ(lines.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_FALSE(decoded[i].supported);
        EXPECT_FALSE(decoded[i].reason.empty());
        EXPECT_THAT(lines[i], HasSubstr("direction=decode"));
        EXPECT_THAT(lines[i], HasSubstr(" supported=no "));
    }

    // An empty log function is accepted, and the failure comes back as a result instead of an
    // exception.
    const ProbeResult fast = probeFastH264Decoder({});
    EXPECT_FALSE(fast.supported);
    EXPECT_FALSE(fast.reason.empty());
}

TEST_F(BentPlatform, DecoderRefusing4KPassesWithTheSoftwareMade720pStream) {
    TestSupport::BentTransformOptions narrow;
    // The limit lies between the two streams: 3840 is refused and 1280 passes.
    narrow.maxWidth = 1920;
    // The encoder is installed as well because the 720p stream is not built in but has to be
    // encoded during the probe.
    install({TestSupport::BentTransformEntry("H.264 decoder up to 1920 wide",
                                             Platform::Media::H264DecoderEntry(), narrow, count),
             Platform::Media::Libx264EncoderEntry(MFT_ENUM_FLAG_SYNCMFT, 1)});
    // The returned size tells which stream passed, here the fallback and not the 4K one.
    EXPECT_EQ(probeDecoderFormat({"h264", "main", ChromaFormat::Chroma420}, {}), packNativeSize(1280, 720));
    EXPECT_GE(count->created, 2u) << "the 4K stream was tried first";

    // H.264 4:2:2 is refused before any transform is made.
    const std::uint32_t made = count->created;
    EXPECT_EQ(ErrorOf([] { probeDecoderFormat({"h264", "high422", ChromaFormat::Chroma422}, {}); }),
              "MFT H264 runtime cannot retain 422/444 output (NV12 only)");
    EXPECT_EQ(count->created, made);
}

// A stop ends a probe between its steps: nothing is made once it came, and a 4K stream that
// failed under it is not followed by the software-made 720p one.
TEST_F(BentPlatform, AStopEndsTheProbesBetweenTheirSteps) {
    TestSupport::BentTransformOptions narrow;
    narrow.maxWidth = 1920;
    // Encoders get a counter of their own, because an encoder being made is the sign that the
    // probe went on to the 720p stream.
    auto encoders = std::make_shared<TestSupport::BentTransformCount>();
    install({TestSupport::BentTransformEntry("H.264 decoder up to 1920 wide",
                                             Platform::Media::H264DecoderEntry(), narrow, count),
             TestSupport::BentTransformEntry("libx264", Platform::Media::Libx264EncoderEntry(MFT_ENUM_FLAG_SYNCMFT, 1),
                                             {}, encoders)});
    const VideoFormat h264{"h264", "main", ChromaFormat::Chroma420};
    std::stop_source stopped;
    // Requested before any probe starts, so all three must give up before making their first
    // transform.
    stopped.request_stop();
    EXPECT_EQ(ErrorOf([&] { probeDecoderFormat(h264, stopped.get_token()); }), "Hardware probe cancelled");
    EXPECT_EQ(ErrorOf([&] { probeFastH264Decoder({}, stopped.get_token()); }), "Hardware probe cancelled");
    EXPECT_EQ(ErrorOf([&] { probeEncoderFormat(h264, packNativeSize(1280, 720), stopped.get_token()); }),
              "Hardware probe cancelled");
    EXPECT_EQ(count->created, 0u);
    EXPECT_EQ(encoders->created, 0u);

    std::stop_source stop;
    // The stop arrives while the first decoder is being made, in the middle of the 4K attempt.
    // This decoder refuses 4K, so without the stop the probe would go on to encode the 720p
    // stream.
    count->onCreated = [&stop] { stop.request_stop(); };
    EXPECT_EQ(ErrorOf([&] { probeDecoderFormat(h264, stop.get_token()); }), "Hardware probe cancelled");
    EXPECT_EQ(count->created, 1u);
    // No encoder was made, so the probe ended with the 4K attempt, and the error is the
    // cancellation and not the decoder's refusal.
    EXPECT_EQ(encoders->created, 0u);
}

TEST_F(BentPlatform, HevcDecoderRefusalIsNotRetriedAt720p) {
    // The same kind of H.264 decoder and encoder that make the 720p retry possible are present, so
    // their absence cannot be the reason that no retry happens.
    install({TestSupport::BentTransformEntry("H.264 decoder", Platform::Media::H264DecoderEntry(), {}, count),
             Platform::Media::Libx264EncoderEntry(MFT_ENUM_FLAG_SYNCMFT, 1)});
    EXPECT_THAT(ErrorOf([] { probeDecoderFormat({"h265", "main", ChromaFormat::Chroma420}, {}); }),
                HasSubstr("oneVPL"));
    // HEVC fails in oneVPL without the installed H.264 decoder ever being made.
    EXPECT_EQ(count->created, 0u);
}

}  // namespace
}  // namespace VideoBackend::windows::video::probetest
