// Tests of the Media Foundation encoder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/Media/Transforms/SystemTransforms.h"
#include "Support/Media/ScriptedEncoder.h"
#include "Support/Video/VideoTestStreams.h"
#include "VideoBackend/Bitstream/FormatDescription.h"
#include "VideoBackend/Mf/MfEncoder.h"
#include "VideoBackend/Color/NativeSize.h"

namespace {

using namespace VideoBackend;
using namespace VideoBackend::windows::video;
using Platform::Media::MFT_ENUM_FLAG_HARDWARE;
using Platform::Media::MFT_ENUM_FLAG_SYNCMFT;
using Platform::Media::ScopedTransformRegistry;
using Platform::Media::TransformEntry;
using Platform::Media::TransformRegistry;
using TestSupport::EncoderObservations;
using TestSupport::EncoderScript;

constexpr std::uint32_t kWidth = 128;
constexpr std::uint32_t kHeight = 96;
// Timestamps are in nanoseconds, so this is one millisecond.
constexpr std::uint64_t kMs = 1'000'000;
constexpr std::uint64_t kSecond = 1'000'000'000;

const VideoFormat kH264{"h264", "main", ChromaFormat::Chroma420};

// A picture whose content moves with `index`, so every picture costs real bits.
std::vector<std::uint8_t> movingPicture(std::uint32_t width, std::uint32_t height, ChromaFormat chroma,
                                        std::uint32_t index) {
    // Starts from a solid picture and overwrites only the luma, so chroma stays constant in every
    // layout.
    std::vector<std::uint8_t> picture = makeSolidPicture(width, height, chroma, 16);
    // Distance in bytes between luma samples: 4:2:0 has a separate luma plane, 4:2:2 has luma in
    // every second byte, and 4:4:4 uses four bytes per pixel with luma at byte 2. For 4:4:4 at
    // width 128, pixel (3, 1) is at (128 + 3) * 4 + 2 = 526.
    const std::uint32_t lumaStep = chroma == ChromaFormat::Chroma444 ? 4 : chroma == ChromaFormat::Chroma422 ? 2 : 1;
    const std::uint32_t lumaOffset = chroma == ChromaFormat::Chroma444 ? 2 : 0;
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::size_t at = (std::size_t{y} * width + x) * lumaStep + lumaOffset;
            // Values stay within 16 to 215. Each step of the index adds 21 before the wrap at 200,
            // so the diagonal pattern shifts by three pixels per picture.
            picture[at] = static_cast<std::uint8_t>(16 + ((x + y + index * 3) * 7) % 200);
        }
    }
    return picture;
}

// Installs a registry holding just the given transforms and collects the encoder's log lines. It
// must outlive every encoder it opens, because the log callback keeps a pointer to it; the tests
// ensure this by declaring the harness before the encoder.
struct Harness {
    explicit Harness(std::vector<TransformEntry> entries) : registry(std::make_shared<TransformRegistry>()) {
        // Registration order matters to the candidate test, which expects the first entry to be
        // tried and rejected before the second.
        for (auto& entry : entries) {
            registry->Register(std::move(entry));
        }
        scope = std::make_unique<ScopedTransformRegistry>(registry);
    }

    // The constructor picks a candidate and runs its self-test, so this call can already throw.
    // The default of 30 fps is what puts the picture-count limit of the IDR table at 300.
    std::unique_ptr<MfEncoder> open(AccelerationMode mode = AccelerationMode::HardwareOnly, VideoFormat format = kH264,
                                    std::uint32_t fps = 30, bool rewrite = false, std::uint32_t width = kWidth,
                                    std::uint32_t height = kHeight) {
        return std::make_unique<MfEncoder>(
            packNativeSize(width, height), mode, [this](const std::string& line) { lines.push_back(line); }, fps,
            rewrite, std::move(format));
    }

    std::shared_ptr<TransformRegistry> registry;
    // Declared after the registry, so the installation is undone before the harness drops its own
    // reference.
    std::unique_ptr<ScopedTransformRegistry> scope;
    std::vector<std::string> lines;
};

// Wraps a real encoder so that output is genuine except where the script interferes. The
// observations are shared with the test, which can read them while the transform is alive.
TransformEntry scripted(EncoderScript script, std::shared_ptr<EncoderObservations> seen,
                        TransformEntry inner = Platform::Media::Libx264EncoderEntry(MFT_ENUM_FLAG_HARDWARE)) {
    return TestSupport::ScriptedEncoderEntry("scripted encoder", inner, script, std::move(seen));
}

// The index chooses only the picture content; timing comes from the timestamp alone. The size is
// fixed, so the encoder must have been opened with the default dimensions.
AccessUnit encodeAt(MfEncoder& encoder, std::uint32_t index, std::uint64_t timestampNs, bool forceIdr = false) {
    return encoder.encode(movingPicture(kWidth, kHeight, ChromaFormat::Chroma420, index), timestampNs, {}, forceIdr);
}

// ---- IDR rules --------------------------------------------------------------------

struct IdrCase {
    const char* name;
    std::vector<std::pair<std::uint64_t, bool>> pictures;  // timestamp, forceIdr
    std::vector<std::uint64_t> expectedForced;              // input numbers; the self-test is input 0
};

class MfEncoderIdrRules : public testing::TestWithParam<IdrCase> {};

TEST_P(MfEncoderIdrRules, AsksForAnIdrExactlyWhenTheRulesSaySo) {
    auto seen = std::make_shared<EncoderObservations>();
    Harness harness({scripted({}, seen)});
    auto encoder = harness.open();
    for (std::uint32_t i = 0; i < GetParam().pictures.size(); ++i) {
        const auto& [timestamp, force] = GetParam().pictures[i];
        const AccessUnit unit = encodeAt(*encoder, i, timestamp, force);
        // Parameter sets are expected with every unit, including P pictures, so a caller can read
        // them from whichever unit it holds.
        EXPECT_FALSE(unit.parameterSets.empty());
    }
    // The transform shares these observations, so they are read under their mutex.
    std::lock_guard lock(seen->mutex);
    EXPECT_EQ(seen->forcedInputs, GetParam().expectedForced);
}

// Timestamps are only 1 ms apart, so even 402 pictures span 401 ms and the ten-second rule cannot
// interfere with the picture count. The default forceAt is the largest 32-bit value, which no
// index reaches, so nothing is forced.
std::vector<std::pair<std::uint64_t, bool>> steadyPictures(std::uint32_t count, std::uint32_t forceAt = ~0u) {
    std::vector<std::pair<std::uint64_t, bool>> pictures;
    for (std::uint32_t i = 0; i < count; ++i) {
        pictures.emplace_back(std::uint64_t{i} * kMs, i == forceAt);
    }
    return pictures;
}

// In TenSeconds the picture one nanosecond short of ten seconds is not an IDR and the next one,
// input 4, is. BackwardsTimestamp guards the unsigned arithmetic: 5 s minus 20 s would wrap to a
// huge age and wrongly ask for an IDR. In ForcedRestartsClock 14 s is only nine seconds after the
// forced picture, while 15 s is exactly ten. ForcedRestartsCount forces picture 100, input 101, so
// picture 400, input 401, is next.
INSTANTIATE_TEST_SUITE_P(
    Table, MfEncoderIdrRules,
    testing::Values(
        // The self-test (input 0) and the first real picture are IDRs unasked.
        IdrCase{"FirstPicture", {{0, false}, {kMs, false}}, {0, 1}},
        // 30 fps: picture 300 after the last IDR is one; 299 is not.
        IdrCase{"TenTimesFps", steadyPictures(302), {0, 1, 301}},
        IdrCase{"TenSeconds", {{0, false}, {kSecond, false}, {10 * kSecond - 1, false}, {10 * kSecond, false}},
                {0, 1, 4}},
        IdrCase{"BackwardsTimestamp", {{20 * kSecond, false}, {5 * kSecond, false}, {6 * kSecond, false}}, {0, 1}},
        // A forced IDR restarts the 10 s clock ...
        IdrCase{"ForcedRestartsClock",
                {{0, false}, {5 * kSecond, true}, {14 * kSecond, false}, {15 * kSecond, false}},
                {0, 1, 2, 4}},
        // ... and the picture count: 300 pictures after picture 100, not after picture 0.
        IdrCase{"ForcedRestartsCount", steadyPictures(402, 100), {0, 1, 101, 401}}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// ---- asynchronous transforms ------------------------------------------------------

TEST(MfEncoderAsync, NeedInputSeenWhileWaitingForOutputIsCountedAndConsumed) {
    EncoderScript script;
    script.earlyNeedInput = true;
    auto seen = std::make_shared<EncoderObservations>();
    Harness harness({scripted(script, seen, TestSupport::AsyncLibx264Entry())});
    auto encoder = harness.open();
    // Each request for input arrives before the output it precedes; without counting
    // it, the next picture's input wait would starve and time out.
    for (std::uint32_t i = 0; i < 5; ++i) {
        const AccessUnit unit = encodeAt(*encoder, i, i * kMs);
        EXPECT_TRUE(unit.hasPicture);
        // The self-test's IDR does not stand in for the first real picture, which must be a key
        // frame of its own.
        EXPECT_EQ(unit.keyFrame, i == 0);
    }
    EXPECT_TRUE(encoder->negotiatedFormat().hardware);
}

TEST(MfEncoderAsync, PlainAsynchronousTransformEncodesOneInOneOut) {
    // No script wraps the transform here, so this covers the ordinary order of events as a
    // baseline for the scripted cases around it.
    Harness harness({TestSupport::AsyncLibx264Entry()});
    auto encoder = harness.open();
    for (std::uint32_t i = 0; i < 4; ++i) {
        EXPECT_TRUE(encodeAt(*encoder, i, i * kMs).hasPicture);
    }
}

TEST(MfEncoderAsync, SecondInputRequestedBeforeOutputExceedsOneSecond) {
    EncoderScript script;
    script.secondNeedInput = true;
    auto seen = std::make_shared<EncoderObservations>();
    Harness harness({scripted(script, seen, TestSupport::AsyncLibx264Entry())});
    // Opening is outside the try block, so an exception from the self-test would fail the test.
    // The timeout has to come from the first real picture.
    auto encoder = harness.open();
    try {
        encodeAt(*encoder, 1, kMs);
        // FAIL records the failure and returns; it does not throw, so the handler below cannot
        // mistake it for the expected error.
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "H264 MFT exceeded 1 second");
    }
}

// ---- errors -----------------------------------------------------------------------

struct ErrorCase {
    const char* name;
    EncoderScript script;
    // True where the fault already shows while the encoder is being opened. The candidate is then
    // rejected, and the text is the summary for all candidates with the last reason appended.
    bool failsOnOpen;
    const char* expected;
};

// Lets a table row change just the script fields it needs and leave the rest at their defaults. It
// takes a plain function pointer, so the lambdas passed in cannot capture anything.
EncoderScript makeScript(void (*edit)(EncoderScript&)) {
    EncoderScript script;
    edit(script);
    return script;
}

class MfEncoderScriptedErrors : public testing::TestWithParam<ErrorCase> {};

TEST_P(MfEncoderScriptedErrors, FailWithTheirText) {
    auto seen = std::make_shared<EncoderObservations>();
    Harness harness({scripted(GetParam().script, seen)});
    // Both steps share one try block because the table mixes faults on opening and on encoding. If
    // a fault appears at the wrong step, either the assertion after opening or the comparison of
    // the text catches it.
    try {
        auto encoder = harness.open();
        ASSERT_FALSE(GetParam().failsOnOpen) << "opened";
        encodeAt(*encoder, 1, kMs);
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), GetParam().expected);
    }
}

// Rows marked false pass the self-test and fail on the first real picture, with the bare error
// text. FourTypeChanges marks the limit on repetition: a single change that keeps the subtype is
// accepted, as the type change test shows, but four for one picture are not.
INSTANTIATE_TEST_SUITE_P(
    Table, MfEncoderScriptedErrors,
    testing::Values(
        ErrorCase{"Reorder", makeScript([](EncoderScript& s) { s.reorder = true; }), false,
                  "Reordered/delayed encoder output is unsupported"},
        ErrorCase{"BSlices", makeScript([](EncoderScript& s) { s.bSlices = true; }), false,
                  "Encoder must produce one low-latency picture"},
        ErrorCase{"NewStreams", makeScript([](EncoderScript& s) { s.streamChanges = 1, s.newStreams = true; }), false,
                  "Encoder added an unsupported output stream"},
        ErrorCase{"SubtypeChange", makeScript([](EncoderScript& s) { s.streamChanges = 1, s.subtypeChange = true; }),
                  false, "Encoder changed output subtype"},
        ErrorCase{"FourTypeChanges", makeScript([](EncoderScript& s) { s.streamChanges = 4; }), false,
                  "Repeated H264 encoder output type changes"},
        ErrorCase{"LowLatencyRefused", makeScript([](EncoderScript& s) { s.refuseLowLatency = true; }), true,
                  "No H264 Main encoder passed 128x96: No video low latency mode"},
        ErrorCase{"ForceKeyRefused", makeScript([](EncoderScript& s) { s.refuseForceKey = true; }), true,
                  "No H264 Main encoder passed 128x96: Encoder IDR request failed"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// These texts have no candidate summary in front, so the request itself is refused and no
// transform's failure is reported. That is also why an H.264 transform is enough for the HEVC
// rows.
TEST(MfEncoderErrors, RequestsOutsideTheSupportedFormatsAreRefused) {
    Harness harness({Platform::Media::Libx264EncoderEntry(MFT_ENUM_FLAG_HARDWARE)});
    struct Case {
        AccelerationMode mode;
        VideoFormat format;
        std::uint32_t fps;
        const char* expected;
    };
    const Case cases[] = {
        {AccelerationMode::HardwareOnly, {"h265", "main", ChromaFormat::Chroma422}, 30,
         "Unsupported HEVC profile/chroma"},
        {AccelerationMode::HardwareOnly, kH264, 25, "Unsupported video frame rate"},
        {AccelerationMode::SoftwareOnly, {"h265", "main", ChromaFormat::Chroma420}, 30, "HEVC requires hardware"},
        {AccelerationMode::HardwareOnly, {"h264", "high", ChromaFormat::Chroma420}, 30,
         "Unsupported MFT H264 profile/chroma"},
    };
    for (const Case& c : cases) {
        try {
            harness.open(c.mode, c.format, c.fps);
            // ADD_FAILURE does not return, so the remaining rows still run after one that opened
            // by mistake.
            ADD_FAILURE() << c.expected << ": opened";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), c.expected);
        }
    }
}

TEST(MfEncoderErrors, PictureOneByteShortOrCancelledIsRefused) {
    Harness harness({Platform::Media::Libx264EncoderEntry(MFT_ENUM_FLAG_HARDWARE)});
    auto encoder = harness.open();
    std::vector<std::uint8_t> picture = movingPicture(kWidth, kHeight, ChromaFormat::Chroma420, 0);
    // A 128x96 picture in 4:2:0 takes 18,432 bytes; this leaves 18,431.
    picture.pop_back();
    // The inner handler checks the text, then rethrows so that EXPECT_THROW can check the type as
    // well.
    EXPECT_THROW(
        {
            try {
                encoder->encode(picture, 0, {}, false);
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "Invalid or cancelled encoder input");
                throw;
            }
        },
        std::runtime_error);
    std::stop_source stop;
    stop.request_stop();
    // Restores the full length, so that the stop request is the only reason left for a refusal.
    // The value of the byte does not matter.
    picture.push_back(16);
    EXPECT_THROW(encoder->encode(picture, 0, stop.get_token(), false), std::runtime_error);
    // A refused picture leaves the encoder usable.
    EXPECT_TRUE(encodeAt(*encoder, 0, 0).keyFrame);
}

// ---- type changes and candidates --------------------------------------------------

TEST(MfEncoderTypeChange, KeptSubtypeReappliesTheTypeWithTheCurrentBitRateAndRefillsTheCache) {
    EncoderScript script;
    script.streamChanges = 1;
    auto seen = std::make_shared<EncoderObservations>();
    Harness harness({scripted(script, seen)});
    auto encoder = harness.open();
    // Set after opening, so the rate differs from the one in the type applied at start-up. A type
    // reapplied from a stale copy would show the old rate in the observations.
    ASSERT_TRUE(encoder->setMeanBitrate(8'000'000));
    // This IDR supplies the reference parameter sets that the next unit must match.
    const AccessUnit first = encodeAt(*encoder, 0, 0);
    // The type change came before a P picture, which carries no parameter sets: they
    // must come back from the transform's sequence header.
    const AccessUnit unit = encodeAt(*encoder, 1, 33 * kMs);
    EXPECT_FALSE(unit.keyFrame);
    EXPECT_EQ(unit.parameterSets, first.parameterSets);
    std::lock_guard lock(seen->mutex);
    EXPECT_EQ(seen->lastOutputBitrate, 8'000'000u);
    EXPECT_GE(seen->outputTypeSets, 3u);  // start, and one per changed picture
    // The log is searched for this line instead of compared whole, because opening the encoder
    // writes to it too.
    EXPECT_THAT(harness.lines, testing::Contains("H264 encoder output type updated: scripted encoder native=128x96"));
}

TEST(MfEncoderCandidates, FirstFailsItsSelfTestAndTheSecondPasses) {
    EncoderScript failing;
    // The refusal hits the IDR request of the self-test, so this candidate is found and started
    // but never accepted.
    failing.refuseForceKey = true;
    auto first = std::make_shared<EncoderObservations>();
    auto second = std::make_shared<EncoderObservations>();
    Harness harness({TestSupport::ScriptedEncoderEntry("broken encoder",
                                                       Platform::Media::Libx264EncoderEntry(MFT_ENUM_FLAG_HARDWARE),
                                                       failing, first),
                     TestSupport::ScriptedEncoderEntry("good encoder",
                                                       Platform::Media::Libx264EncoderEntry(MFT_ENUM_FLAG_HARDWARE),
                                                       {}, second)});
    auto encoder = harness.open();
    EXPECT_EQ(encoder->negotiatedFormat().encoderName, "good encoder");
    // ElementsAre fixes both number and order: one rejection with its reason, then one ready line.
    // A further line logged while opening would break this test.
    EXPECT_THAT(harness.lines,
                testing::ElementsAre(
                    "H264 MFT candidate rejected: name=broken encoder hardware=yes reason=Encoder IDR request failed",
                    "H264 encoder ready: good encoder hardware=yes chroma=420 native=128x96"));
    {
        std::lock_guard lock(first->mutex);
        // Exactly one transform object was shut down, but the call itself may be repeated on it,
        // hence the lower bound on the next line.
        EXPECT_EQ(first->shutdownObjects, 1u);
        EXPECT_GE(first->shutdowns, 1u);
    }
    // The chosen transform is still in use here, so it must not have been shut down yet. The lock
    // is declared after the encoder and is therefore released before the encoder is destroyed.
    std::lock_guard lock(second->mutex);
    EXPECT_EQ(second->shutdownObjects, 0u);
}

TEST(MfEncoderCandidates, HevcParameterSetsOnlyInTheSequenceHeaderAreUsed) {
    EncoderScript script;
    // The stream then carries no parameter sets, so those in each unit can only come from the
    // transform's sequence header.
    script.parameterSetsOnlyInHeader = true;
    auto seen = std::make_shared<EncoderObservations>();
    Harness harness({scripted(script, seen, Platform::Media::Libx265EncoderEntry(MFT_ENUM_FLAG_HARDWARE))});
    auto encoder = harness.open(AccelerationMode::HardwareOnly, {"h265", "main", ChromaFormat::Chroma420});
    std::vector<TestSupport::Bytes> units;
    for (std::uint32_t i = 0; i < 3; ++i) {
        const AccessUnit unit = encodeAt(*encoder, i, i * kMs);
        EXPECT_FALSE(unit.parameterSets.empty());
        EXPECT_EQ(unit.keyFrame, i == 0);
        units.push_back(unit.parameterSets);
        // The sets are put in front of the picture data because the data lacks them in this script
        // and the decoder needs them first.
        units.back().insert(units.back().end(), unit.data.begin(), unit.data.end());
    }
    EXPECT_EQ(TestSupport::decodeStream("h265", units).size(), 3u);
}

// ---- the real codecs --------------------------------------------------------------

TEST(MfEncoderSystem, SoftwareOnlyOpensLibx264AsSoftware) {
    ScopedTransformRegistry scope(Platform::Media::MakeSystemTransformRegistry(Platform::Media::AccelerationPolicy::PlatformEngines));
    MfEncoder encoder(packNativeSize(kWidth, kHeight), AccelerationMode::SoftwareOnly, {}, 60, true, kH264);
    EXPECT_FALSE(encoder.negotiatedFormat().hardware);
    EXPECT_EQ(encoder.negotiatedFormat().encoderName, "libx264 H.264 encoder");
    // The rate chosen when none has been set, for this size at 60 fps.
    EXPECT_EQ(encoder.negotiatedFormat().bitrate, 6'000'000u);
}

TEST(MfEncoderSystem, HardwareOnlyDependsOnTheAccelerationPolicy) {
    {
        // Confined to the inner block so that the first registry is uninstalled before the second
        // one goes in. The encoder is declared after the scope and so is destroyed ahead of it.
        ScopedTransformRegistry scope(
            Platform::Media::MakeSystemTransformRegistry(Platform::Media::AccelerationPolicy::PlatformEngines));
        MfEncoder encoder(packNativeSize(kWidth, kHeight), AccelerationMode::HardwareOnly, {}, 60, true, kH264);
        EXPECT_TRUE(encoder.negotiatedFormat().hardware);
        // The same name is reported for the software transform in the test above, so only the
        // hardware flag tells the two entries apart.
        EXPECT_EQ(encoder.negotiatedFormat().encoderName, "libx264 H.264 encoder");
    }
    // Stays installed for the rest of the test, so the fallback below faces the same lack of a
    // hardware match that has just made HardwareOnly fail.
    ScopedTransformRegistry scope(
        Platform::Media::MakeSystemTransformRegistry(Platform::Media::AccelerationPolicy::GpuOnly));
    try {
        MfEncoder encoder(packNativeSize(kWidth, kHeight), AccelerationMode::HardwareOnly, {}, 60, true, kH264);
        FAIL() << "opened";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "No H264 Main encoder passed 128x96: No matching hardware MFT for h264 420");
    }
    // HardwareThenSoftware goes on to the software transform.
    MfEncoder fallback(packNativeSize(kWidth, kHeight), AccelerationMode::HardwareThenSoftware, {}, 60, true, kH264);
    EXPECT_FALSE(fallback.negotiatedFormat().hardware);
}

struct RealCase {
    VideoFormat format;
    // The profile name expected from parsing the parameter sets, kept apart from the requested
    // format so that the output is checked and not merely echoed.
    const char* profile;
};

class MfEncoderRealCodecs : public testing::TestWithParam<RealCase> {};

TEST_P(MfEncoderRealCodecs, OutputDescribesAsTheFormatAndDecodes) {
    ScopedTransformRegistry scope(
        Platform::Media::MakeSystemTransformRegistry(Platform::Media::AccelerationPolicy::PlatformEngines));
    const VideoFormat format = GetParam().format;
    MfEncoder encoder(packNativeSize(kWidth, kHeight), AccelerationMode::HardwareOnly, {}, 30, true, format);
    std::vector<TestSupport::Bytes> units;
    for (std::uint32_t i = 0; i < 6; ++i) {
        // Six pictures 33 ms apart stay far below both IDR limits, so the only key frames are the
        // first picture and picture 4, which is forced.
        const AccessUnit unit = encoder.encode(movingPicture(kWidth, kHeight, format.chroma, i), i * 33 * kMs, {}, i == 4);
        EXPECT_EQ(unit.keyFrame, i == 0 || i == 4);
        EXPECT_EQ(unit.codec, format.codec);
        // The description is derived from the parameter sets of each unit, P pictures included, so
        // it shows what was really encoded.
        const JsonValue description = videoNegotiation::describeFormat(unit.parameterSets, true);
        EXPECT_EQ(description.At("profile").AsString(32), GetParam().profile);
        EXPECT_EQ(description.At("chroma").AsString(32), chromaName(format.chroma));
        EXPECT_EQ(description.At("color").At("range").AsString(32), "limited");
        EXPECT_EQ(description.At("color").At("primaries").AsString(32), "bt709");
        // Only the data is collected, without the separate parameter sets. Decoding therefore also
        // proves that the stream carries its own.
        units.push_back(unit.data);
    }
    const auto pictures = TestSupport::decodeStream(format.codec, units);
    // An assertion, because the lines below index the first picture and must not run on an empty
    // result.
    ASSERT_EQ(pictures.size(), units.size());
    EXPECT_EQ(pictures[0].width, static_cast<int>(kWidth));
    EXPECT_EQ(pictures[0].height, static_cast<int>(kHeight));
}

INSTANTIATE_TEST_SUITE_P(Formats, MfEncoderRealCodecs,
                         testing::Values(RealCase{{"h264", "main", ChromaFormat::Chroma420}, "main"},
                                         RealCase{{"h265", "main", ChromaFormat::Chroma420}, "main"},
                                         RealCase{{"h265", "main42210", ChromaFormat::Chroma422}, "main42210"},
                                         RealCase{{"h265", "main444", ChromaFormat::Chroma444}, "main444"}),
                         [](const auto& testInfo) {
                             // The chroma name keeps the three h265 rows distinct, as in h265420
                             // and h265422. The parts are joined without a separator because test
                             // names may hold only letters, digits and underscores.
                             return testInfo.param.format.codec + std::string(chromaName(testInfo.param.format.chroma));
                         });

}  // namespace
