/*
 * Checks the video encoder from its pure helpers up to streams that a separate decoder reads back.
 * The helper tests feed BGRA pixels and bad sizes straight to static functions. The middle group
 * swaps in a transform registry and library folders for the length of a test, then opens encoders
 * on them to check rates, choice of back-end and error text. The last group uses the default
 * platform and takes three pictures per chroma format through encoding, format description and
 * decoding. The replacements must be in place before an encoder is constructed, since that is when
 * it picks its back-end.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "Json/JsonValue.h"
#include "Platform/Library/SharedLibrary.h"
#include "Platform/Media/Transforms/SystemTransforms.h"
#include "Support/ErrorOf.h"
#include "Support/Media/ScriptedEncoder.h"
#include "Support/Video/VideoTestStreams.h"
#include "VideoBackend/Color/ChromaFormat.h"
#include "VideoBackend/Bitstream/FormatDescription.h"
#include "VideoBackend/Color/NativeSize.h"
#include "VideoBackend/VideoEncoder.h"

namespace {

using namespace VideoBackend;
using namespace VideoBackend::windows::video;
using Platform::Media::AccelerationPolicy;
using Platform::Media::MFT_ENUM_FLAG_HARDWARE;
using Platform::Media::ScopedTransformRegistry;
using Platform::Media::TransformRegistry;
using TestSupport::Bytes;

// ---- containsH264 and bgraToNv12 ---------------------------------------------------

TEST(VideoEncoderHelpers, ContainsH264LooksForTheExactName) {
    const std::vector<std::string> both{"h265", "h264"};
    const std::vector<std::string> hevcOnly{"h265"};
    // A different case, a trailing space and another name for the same codec: none of them may
    // match, so no trimming or folding is allowed.
    const std::vector<std::string> nearMiss{"H264", "h264 ", "avc"};
    EXPECT_TRUE(VideoEncoder::containsH264(both));
    EXPECT_FALSE(VideoEncoder::containsH264(hevcOnly));
    EXPECT_FALSE(VideoEncoder::containsH264(nearMiss));
    EXPECT_FALSE(VideoEncoder::containsH264({}));
}

struct ColourCase {
    const char* name;
    std::uint8_t b, g, r;
    std::uint8_t y, cb, cr;
};

// The luma values follow BT.709 in limited range: red gives 16 + 219 x 0.2126, about 63, where
// BT.601 would give about 81. A change of matrix therefore shows up here at once.
TEST(VideoEncoderHelpers, BgraToNv12ColoursAndPaddedRows) {
    // Blue gives Cb 241, one above the nominal limit: the integer formula as it stands.
    const ColourCase cases[] = {
        {"black", 0, 0, 0, 16, 128, 128},   {"white", 255, 255, 255, 235, 128, 128},
        {"red", 0, 0, 255, 63, 102, 240},   {"green", 0, 255, 0, 172, 41, 26},
        {"blue", 255, 0, 0, 32, 241, 118},
    };
    constexpr std::uint32_t kWidth = 4;
    constexpr std::uint32_t kHeight = 2;
    // Each row takes 4 x 4 = 16 bytes of pixels and 8 of padding, 24 in all, so the second row
    // starts at byte 24.
    constexpr std::uint64_t kPitch = kWidth * 4 + 8;  // padding bytes must be skipped
    for (const ColourCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The left 2x2 block in the colour, the right one black; padding set to white.
        Bytes bgra(kPitch * kHeight, 0xFF);
        for (std::uint32_t y = 0; y < kHeight; ++y) {
            for (std::uint32_t x = 0; x < kWidth; ++x) {
                std::uint8_t* pixel = &bgra[y * kPitch + x * 4];
                const bool coloured = x < 2;
                pixel[0] = coloured ? c.b : 0;
                pixel[1] = coloured ? c.g : 0;
                pixel[2] = coloured ? c.r : 0;
                pixel[3] = 255;
            }
        }
        const Bytes nv12 = VideoEncoder::bgraToNv12(bgra, packNativeSize(kWidth, kHeight), kPitch);
        // Eight luma bytes in two rows, then one Cb/Cr pair for each 2x2 block: 8 + 4 = 12 bytes
        // without padding. Each block has a single colour, so the way chroma is averaged doesn't
        // affect the result, but mixing in the neighbouring block or the white padding would.
        const Bytes expected{c.y, c.y, 16, 16, c.y, c.y, 16, 16, c.cb, c.cr, 128, 128};
        EXPECT_EQ(nv12, expected);
    }
}

TEST(VideoEncoderHelpers, BgraToNv12RejectsBadSizePitchAndInput) {
    struct Case {
        const char* name;
        std::uint64_t size;
        std::uint64_t pitch;
        std::size_t inputBytes;
        const char* error;
    };
    // With this pitch the four-row case would need three pitches plus 16 bytes, which is more than
    // 64 bits can hold.
    const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max() / 2;
    const char* kSizeRule =
        "H264 requires even native dimensions, each <=8192 and <=8294400 pixels; no automatic 1080p scaling";
    // Rows with an empty error must be accepted. With a pitch of 20, two rows of four pixels need
    // 20 + 16 = 36 bytes, so 36 passes and 35 fails. The two bad sizes come with a valid pitch and
    // ample input, so only the size rule can refuse them.
    const Case cases[] = {
        {"exact rows", packNativeSize(4, 2), 16, 32, ""},
        // The last row needs only width x 4 bytes, not a whole pitch.
        {"short last row", packNativeSize(4, 2), 20, 36, ""},
        {"pitch below a row", packNativeSize(4, 2), 15, 64, "Invalid BGRA pitch/size"},
        {"one byte short", packNativeSize(4, 2), 20, 35, "Invalid BGRA pitch/size"},
        {"extent wraps 64 bits", packNativeSize(4, 4), huge, 64, "Invalid BGRA pitch/size"},
        {"odd width", packNativeSize(3, 2), 12, 64, kSizeRule},
        {"zero height", packNativeSize(4, 0), 16, 64, kSizeRule},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes bgra(c.inputBytes, 0x80);
        EXPECT_EQ(TestSupport::ErrorOf([&] { VideoEncoder::bgraToNv12(bgra, c.size, c.pitch); }, ""), c.error);
    }
}

// ---- Media Foundation back-end -------------------------------------------------------

constexpr std::uint32_t kWidth = 320;
constexpr std::uint32_t kHeight = 240;
const VideoFormat kH264{"h264", "main", ChromaFormat::Chroma420};
const VideoFormat kHevc420{"h265", "main", ChromaFormat::Chroma420};

// The CPU encoders registered as hardware, and no oneVPL dispatcher anywhere.
struct MfOnly {
    // The registry member is declared before the scope that is built from it, and both exist
    // before this body runs. Entries registered here or later by a test go into the same shared
    // registry, so they count as long as they are added before the encoder is constructed.
    explicit MfOnly(std::vector<Platform::Media::TransformEntry> entries = {
                        Platform::Media::Libx264EncoderEntry(MFT_ENUM_FLAG_HARDWARE),
                        Platform::Media::Libx265EncoderEntry(MFT_ENUM_FLAG_HARDWARE)})
        : registry(std::make_shared<TransformRegistry>()) {
        for (auto& entry : entries) registry->Register(std::move(entry));
    }
    std::shared_ptr<TransformRegistry> registry;
    ScopedTransformRegistry scope{registry};
    Platform::ScopedLibraryFolders folders{Platform::LibraryFolders{}};
};

// Tries both ends of each range and the first value beyond them: 3 to 12 Mbit/s for H.264, 1 to
// 400 Mbit/s for HEVC. The ends themselves are accepted.
TEST(VideoEncoderMediaFoundation, SetBitrateKeepsToTheCodecRange) {
    struct Case {
        std::uint32_t bps;
        bool accepted;
    };
    struct CodecCase {
        VideoFormat format;
        std::vector<Case> rates;
    };
    const CodecCase codecs[] = {
        {kH264, {{12'000'001, false}, {2'999'999, false}, {12'000'000, true}, {3'000'000, true}}},
        {kHevc420, {{999'999, false}, {400'000'001, false}, {1'000'000, true}, {400'000'000, true}}},
    };
    MfOnly platform;
    for (const CodecCase& codec : codecs) {
        SCOPED_TRACE(codec.format.codec);
        VideoEncoder encoder(packNativeSize(kWidth, kHeight), AccelerationMode::HardwareOnly, {}, 30, true,
                             codec.format, 20'000'000);
        // Media Foundation starts at 6 Mbit/s whatever was asked; callers follow with setBitrate.
        EXPECT_EQ(encoder.negotiatedFormat().bitrate, 6'000'000u);
        // Follows the last accepted rate. The refused values come first, so the rate must still be
        // 6,000,000 after them; for H.264 it then goes to 12,000,000 and to 3,000,000.
        std::uint32_t current = 6'000'000;
        for (const Case& rate : codec.rates) {
            EXPECT_EQ(encoder.setBitrate(rate.bps), rate.accepted) << rate.bps;
            if (rate.accepted) current = rate.bps;
            EXPECT_EQ(encoder.negotiatedFormat().bitrate, current) << rate.bps;
        }
        // Encoding after the rate changes shows that the encoder still works, and its first unit
        // must be a key frame.
        const AccessUnit unit =
            encoder.encode(makeSolidPicture(kWidth, kHeight, ChromaFormat::Chroma420, 16), 0, {}, false);
        EXPECT_TRUE(unit.keyFrame);
        EXPECT_EQ(unit.codec, codec.format.codec);
    }
}

// 8 Mbit/s lies inside the H.264 range, so the refusal has to come from the scripted encoder and
// not from the range check. The reported rate must then stay at what is really in force.
TEST(VideoEncoderMediaFoundation, RefusedRateChangeKeepsTheRate) {
    TestSupport::EncoderScript script;
    script.refuseMeanBitrate = true;
    MfOnly platform({TestSupport::ScriptedEncoderEntry(
        "refusing encoder", Platform::Media::Libx264EncoderEntry(MFT_ENUM_FLAG_HARDWARE), script,
        std::make_shared<TestSupport::EncoderObservations>())});
    VideoEncoder encoder(packNativeSize(kWidth, kHeight), AccelerationMode::HardwareOnly, {}, 30, true, kH264,
                         6'000'000);
    // Makes sure the scripted encoder was the one opened; with another one the refusal below would
    // prove nothing.
    EXPECT_EQ(encoder.negotiatedFormat().encoderName, "refusing encoder");
    EXPECT_FALSE(encoder.setBitrate(8'000'000));
    EXPECT_EQ(encoder.negotiatedFormat().bitrate, 6'000'000u);
}

TEST(VideoEncoderMediaFoundation, SoftwareH264OpensWithoutTryingOneVpl) {
    MfOnly platform;
    // Added beside the two hardware-class entries, so the encoder has a real choice and must take
    // the software one.
    platform.registry->Register(Platform::Media::Libx264EncoderEntry(Platform::Media::MFT_ENUM_FLAG_SYNCMFT));
    std::vector<std::string> lines;
    // The callback refers to `lines`, which is declared first and so outlives the encoder.
    VideoEncoder encoder(packNativeSize(1280, 720), AccelerationMode::SoftwareOnly,
                         [&](const std::string& line) { lines.push_back(line); }, 60, true, kH264, 6'000'000);
    EXPECT_FALSE(encoder.negotiatedFormat().hardware);
    for (const std::string& line : lines) EXPECT_EQ(line.find("oneVPL"), std::string::npos) << line;
}

// Uses the GPU-only system registry instead of MfOnly, whose CPU encoders pose as hardware and
// would let the second back-end succeed. With no library folders and no GPU encoder both attempts
// fail, and the message must give both reasons in the order they were tried.
TEST(VideoEncoderMediaFoundation, NoDispatcherAndNoGpuGivesBothReasons) {
    ScopedTransformRegistry registry(Platform::Media::MakeSystemTransformRegistry(AccelerationPolicy::GpuOnly));
    Platform::ScopedLibraryFolders folders{Platform::LibraryFolders{}};
    std::string error;
    try {
        VideoEncoder encoder(packNativeSize(kWidth, kHeight), AccelerationMode::HardwareOnly, {}, 30, true, kHevc420,
                             6'000'000);
    } catch (const std::runtime_error& failure) {
        error = failure.what();
    }
    // An empty text means that the constructor succeeded, which a machine with a suitable GPU may
    // do; there is no failure to compare then.
    if (error.empty()) GTEST_SKIP() << "a GPU HEVC encoder answered on this machine";
    EXPECT_EQ(error,
              "oneVPL: Intel oneVPL hardware dispatcher unavailable beside application or in System32; "
              "hardware MFT: No HEVC encoder passed 320x240: No matching hardware MFT for h265 420");
}

// ---- The default platform ------------------------------------------------------------

bool debianDispatcherInstalled() {
    // Looks only for the file and doesn't load it. The answer decides which rejection text the
    // fallback test expects, since a missing dispatcher and one without a usable implementation
    // fail at different points.
    for (const auto& folder : Platform::SystemLibraryFolders()) {
        if (std::filesystem::exists(folder / "libvpl.so.2")) return true;
    }
    return false;
}

struct ChromaCase {
    ChromaFormat chroma;
    const char* profile;
};

// GoogleTest finds this through the parameter's namespace, so it must stay beside ChromaCase.
// Without it, failures would show the raw bytes of the struct.
void PrintTo(const ChromaCase& value, std::ostream* out) {
    *out << chromaName(value.chroma);
}

class VideoEncoderDefaultPlatform : public testing::TestWithParam<ChromaCase> {};

// The real dispatcher finds no implementation, and HEVC comes from the platform's own
// hardware-class transform: units that an independent decoder accepts and whose
// parameter sets describe the negotiated format.
TEST_P(VideoEncoderDefaultPlatform, HevcFallsBackFromOneVplAndDecodes) {
    constexpr std::uint32_t kWide = 1280;
    constexpr std::uint32_t kHigh = 720;
    const VideoFormat format{"h265", GetParam().profile, GetParam().chroma};
    std::vector<std::string> lines;
    VideoEncoder encoder(packNativeSize(kWide, kHigh), AccelerationMode::HardwareOnly,
                         [&](const std::string& line) { lines.push_back(line); }, 60, true, format, 6'000'000);
    // The rest of the test describes the fallback, which doesn't happen when oneVPL itself opened
    // the encoder.
    if (encoder.negotiatedFormat().encoderName == "Intel oneVPL D3D11 hardware") {
        GTEST_SKIP() << "a real oneVPL hardware implementation answered on this machine";
    }
    const std::string reason = debianDispatcherInstalled()
                                   ? "No usable Intel D3D11 oneVPL hardware HEVC encoder implementation; "
                                     "last session status=-9"
                                   : "Intel oneVPL hardware dispatcher unavailable beside application or in System32";
    // front() on an empty vector is undefined, so the test has to stop here if nothing was logged.
    // The rejection must be the first line, ahead of anything the fallback logs.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "HEVC oneVPL encoder rejected: " + reason + "; trying hardware MFT");
    EXPECT_TRUE(encoder.negotiatedFormat().hardware);
    EXPECT_EQ(encoder.negotiatedFormat().format, format);

    std::vector<Bytes> units;
    // The steps of 80 are far larger than the tolerance of 3 used below, so swapped or repeated
    // pictures can't pass.
    const std::uint8_t lumas[] = {40, 120, 200};
    for (std::uint32_t i = 0; i < 3; ++i) {
        const Bytes picture = makeSolidPicture(kWide, kHigh, format.chroma, lumas[i]);
        // Timestamps are in nanoseconds at 60 frames a second: 0, 16,666,667 and 33,333,334.
        const AccessUnit unit = encoder.encode(picture, i * 16'666'667ull, {}, false);
        EXPECT_EQ(unit.keyFrame, i == 0);
        EXPECT_EQ(unit.width, kWide);
        EXPECT_EQ(unit.height, kHigh);
        // Done for each unit, not just the key frame, so the later units must carry parameter sets
        // too.
        const JsonValue description = videoNegotiation::describeFormat(unit.parameterSets, true);
        EXPECT_EQ(description.At("codec").AsString(16), "h265");
        EXPECT_EQ(description.At("profile").AsString(16), format.profile);
        EXPECT_EQ(description.At("chroma").AsString(16), chromaName(format.chroma));
        EXPECT_EQ(description.At("width").AsUint64(8192), kWide);
        EXPECT_EQ(description.At("height").AsUint64(8192), kHigh);
        units.push_back(unit.data);
    }
    const std::vector<TestSupport::DecodedPicture> decoded = TestSupport::decodeStream("h265", units);
    // Stops the test on a wrong count, because the loop below uses the same index for `lumas`,
    // which has three values.
    ASSERT_EQ(decoded.size(), 3u);
    // The sample read in each picture is number 1280 x 720 / 2 = 460,800, which in a luma plane
    // without padding is the start of row 360. at() throws if the picture holds fewer samples.
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        EXPECT_EQ(decoded[i].width, static_cast<int>(kWide));
        EXPECT_EQ(decoded[i].height, static_cast<int>(kHigh));
        // Solid pictures come back within a step or two of their luma.
        EXPECT_NEAR(decoded[i].planes.at(kWide * kHigh / 2), lumas[i], 3);
    }
}

// The generator names the cases Chroma420, Chroma422 and Chroma444. GoogleTest needs these names
// to be unique and made of letters, digits or underscores, so a new chroma format needs a name
// that fits.
INSTANTIATE_TEST_SUITE_P(EachChroma, VideoEncoderDefaultPlatform,
                         testing::Values(ChromaCase{ChromaFormat::Chroma420, "main"},
                                         ChromaCase{ChromaFormat::Chroma422, "main42210"},
                                         ChromaCase{ChromaFormat::Chroma444, "main444"}),
                         [](const auto& param) { return std::string("Chroma") + chromaName(param.param.chroma); });

}  // namespace
