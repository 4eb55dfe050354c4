// Tests of the Media Foundation H.264 decoder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/Com/MediaFoundation.h"
#include "Platform/Gpu/DeviceOptions.h"
#include "Platform/Media/Transforms/SystemTransforms.h"
#include "Support/Media/ScriptedDecoder.h"
#include "Support/Video/VideoTestStreams.h"
#include "VideoBackend/Bitstream/H264AccessUnit.h"
#include "VideoBackend/Mf/H264Decoder.h"

namespace {

using namespace VideoBackend;
using namespace VideoBackend::windows::video;
using Platform::Media::AvDecoderConfig;
using Platform::Media::ScopedTransformRegistry;
using Platform::Media::TransformRegistry;
using TestSupport::Bytes;
using TestSupport::DecoderObservations;

// Drives the H.264 decoder through configure, decode and drain, mostly against a scripted
// transform whose behaviour a test can bend. Streams are encoded on the spot and split into
// parameter sets for configure and pictures for decode. A harness installs the scripted transform,
// collects log lines and counts the inputs that reach it. Expected pixels come from decoding the
// same stream with libavcodec. The constant is one frame at 60 pictures per second, in
// nanoseconds.
constexpr std::uint64_t kFrameNs = 16'666'666;

std::vector<Bytes> h264Stream(int frames, int maxBFrames = 0, std::uint32_t width = 128, std::uint32_t height = 96) {
    TestSupport::StreamOptions options;
    options.codec = "h264";
    options.width = width;
    options.height = height;
    options.frames = frames;
    options.preset = "superfast";
    options.profile = "main";
    // Far longer than the streams used here, at most 40 pictures, so no further key frame comes
    // from the GOP length. Tests rely on this when they send stream[1] as a picture that needs
    // references.
    options.gopSize = 1000;
    if (maxBFrames > 0) {
        options.tune.clear();  // zerolatency turns B pictures off
        options.maxBFrames = maxBFrames;
    }
    return TestSupport::encodeStream(options);
}

// Gives configure what it accepts: a whole access unit would be refused because it also holds a
// picture.
Bytes parameterSetsOf(const Bytes& unit) {
    return normalizeH264AccessUnit(unit).parameterSets;
}

// The access unit without its parameter sets, as a receiver hands them over after configure.
Bytes pictureOf(const Bytes& unit) {
    const AccessUnit parsed = normalizeH264AccessUnit(unit);
    Bytes out;
    std::size_t i = 0;
    const Bytes& data = parsed.data;
    // Walks the NAL units of the normalized data, where i stands on a start code and next moves to
    // the following one. Just the four-byte form is recognised, which is why the walk uses the
    // normalized bytes and not the caller's.
    while (i + 4 <= data.size()) {
        std::size_t next = i + 4;
        while (next + 4 <= data.size() && !(data[next] == 0 && data[next + 1] == 0 && data[next + 2] == 0 && data[next + 3] == 1)) {
            ++next;
        }
        // The search stops three bytes before the end when it finds no further start code, so the
        // last unit is stretched to the full size. Without this its final bytes would be lost.
        if (next + 4 > data.size()) {
            next = data.size();
        }
        // The low five bits of the byte after the start code are the NAL type: 0x67 gives 7 (SPS),
        // 0x68 gives 8 (PPS) and 0x65 gives 5 (IDR slice), which is kept.
        const int type = data[i + 4] & 0x1F;
        if (type != 7 && type != 8) {
            out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(i), data.begin() + static_cast<std::ptrdiff_t>(next));
        }
        i = next;
    }
    return out;
}

// Puts a scripted decoder in a registry of its own and opens decoders that log into lines. The log
// callback captures this, so a harness must outlive the decoders it opened; the tests declare it
// first for that reason.
struct Harness {
    explicit Harness(AvDecoderConfig config = {}) : registry(std::make_shared<TransformRegistry>()) {
        // Uses seen, which is ready because members are initialized in declaration order, before
        // the constructor body runs.
        registry->Register(TestSupport::ScriptedH264DecoderEntry(config, seen));
        scope = std::make_unique<ScopedTransformRegistry>(registry);
    }

    std::unique_ptr<H264Decoder::Impl> open(AccelerationMode mode = AccelerationMode::SoftwareOnly,
                                            DecoderOutput output = DecoderOutput::SystemMemory) {
        return std::make_unique<H264Decoder::Impl>([this](const std::string& line) { lines.push_back(line); }, mode,
                                                   nullptr, output, nullptr);
    }

    // Shared with the scripted decoder: tests set swallowInputs here beforehand and read inputs
    // afterwards.
    std::shared_ptr<DecoderObservations> seen = std::make_shared<DecoderObservations>();
    std::shared_ptr<TransformRegistry> registry;
    std::unique_ptr<ScopedTransformRegistry> scope;
    std::vector<std::string> lines;
};

// Compares the whole message, so changing an error text in the decoder breaks these tests.
// Exceptions not derived from runtime_error pass through and fail the test by themselves.
void expectError(const std::function<void()>& call, const char* text) {
    try {
        call();
        ADD_FAILURE() << "no error, expected " << text;
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), text);
    }
}

TEST(H264DecoderConfigure, RefusesWhatIsNotExactlySpsAndPps) {
    Harness harness;
    auto decoder = harness.open();
    const std::vector<Bytes> stream = h264Stream(1);
    const Bytes sets = parameterSetsOf(stream[0]);
    // Cuts eight bytes off the end of the sets. The ASSERT below confirms that the remainder no
    // longer counts as parameter sets.
    const Bytes spsOnly(sets.begin(), sets.begin() + static_cast<std::ptrdiff_t>(sets.size() - 8));
    expectError([&] { decoder->configure({}); }, "Invalid H264 configuration size");
    // 0x10001 is 65537 bytes, one more than 64 KiB.
    expectError([&] { decoder->configure(Bytes(0x10001, 0)); }, "Invalid H264 configuration size");
    // The full unit has valid sets but also a picture, and gets the same refusal as incomplete
    // sets.
    expectError([&] { decoder->configure(stream[0]); }, "Windows requires H264 SPS/PPS configuration, not HEVC");
    ASSERT_EQ(normalizeH264AccessUnit(spsOnly).parameterSets.size(), 0u);
    expectError([&] { decoder->configure(spsOnly); }, "Windows requires H264 SPS/PPS configuration, not HEVC");
    // The refused configure calls must leave the decoder unconfigured, so even a good picture is
    // turned down.
    expectError([&] { decoder->decode(pictureOf(stream[0]), 0); }, "H264 decoder requires configuration");
}

TEST(H264DecoderConfigure, SameSetsTwiceKeepTheStream) {
    Harness harness;
    auto decoder = harness.open();
    const std::vector<Bytes> stream = h264Stream(3);
    const Bytes sets = parameterSetsOf(stream[0]);
    decoder->configure(sets);
    ASSERT_TRUE(decoder->decode(pictureOf(stream[0]), 0).has_value());
    // Repeating identical sets must not restart the stream; otherwise the decoder would wait for
    // an IDR picture and drop the P picture below.
    decoder->configure(sets);
    EXPECT_FALSE(decoder->awaitingKeyFrame());
    // A P picture still decodes: the transform and its references were kept.
    const auto picture = decoder->decode(pictureOf(stream[1]), kFrameNs);
    ASSERT_TRUE(picture.has_value());
    EXPECT_EQ(picture->timestampNs, kFrameNs);
    // Two pictures, two inputs: the second configure call sent nothing to the transform.
    EXPECT_EQ(harness.seen->inputs, 2u);
}

TEST(H264DecoderDecode, PBeforeIdrIsDroppedAndSeiOnlyIsRefused) {
    Harness harness;
    auto decoder = harness.open();
    const std::vector<Bytes> stream = h264Stream(2);
    decoder->configure(parameterSetsOf(stream[0]));
    // A P picture without its references is no error. It yields no picture, and the zero input
    // count below shows that it was dropped before the transform.
    EXPECT_FALSE(decoder->decode(pictureOf(stream[1]), 0).has_value());
    EXPECT_EQ(harness.seen->inputs, 0u);
    // The byte after the start code, 0x06, is NAL type 6, an SEI message. A unit without any slice
    // is refused with an exception, unlike the P picture above, which is quietly dropped.
    const Bytes sei{0, 0, 0, 1, 0x06, 0x05, 0x01, 0x00, 0x80};
    expectError([&] { decoder->decode(sei, 0); }, "H264 viewer requires a picture");
}

TEST(H264DecoderDecode, DecodedBytesEqualLibavcodecsOwnDecode) {
    Harness harness;
    auto decoder = harness.open();
    const std::vector<Bytes> stream = h264Stream(6);
    const auto oracle = TestSupport::decodeStream("h264", stream);
    decoder->configure(parameterSetsOf(stream[0]));
    // Must hold before the loop, which indexes the oracle by the stream's position.
    ASSERT_EQ(oracle.size(), stream.size());
    for (std::size_t i = 0; i < stream.size(); ++i) {
        const auto picture = decoder->decode(pictureOf(stream[i]), i * kFrameNs);
        ASSERT_TRUE(picture.has_value()) << i;
        EXPECT_EQ(picture->timestampNs, i * kFrameNs);
        EXPECT_EQ(picture->hardware, std::optional<bool>(false));
        ASSERT_EQ(picture->pixels.size(), 128u * 96 * 3 / 2);
        // The oracle is planar 4:2:0: compare luma, then the interleaved chroma.
        const Bytes& planes = oracle[i].planes;
        EXPECT_TRUE(std::equal(planes.begin(), planes.begin() + 128 * 96, picture->pixels.begin())) << i;
        // Each chroma plane of a 128x96 picture is 64x48, or 3072 bytes.
        const std::size_t quarter = 64 * 48;
        for (std::size_t c = 0; c < quarter; ++c) {
            // NV12 alternates U and V where the oracle has two planes. For c = 1, output bytes
            // 12290 and 12291 must equal oracle bytes 12289 and 12288 + 3072 + 1 = 15361.
            ASSERT_EQ(picture->pixels[128 * 96 + 2 * c], planes[128 * 96 + c]) << i;
            ASSERT_EQ(picture->pixels[128 * 96 + 2 * c + 1], planes[128 * 96 + quarter + c]) << i;
        }
    }
    EXPECT_THAT(harness.lines, testing::Contains("H.264 decoder: software active; backend=libavcodec"));
}

TEST(H264DecoderDecode, BFramesLogOnceAndComeOutInPresentationOrder) {
    Harness harness;
    auto decoder = harness.open();
    const std::vector<Bytes> stream = h264Stream(12, 2);
    decoder->configure(parameterSetsOf(stream[0]));
    std::vector<int> corners;
    std::vector<std::uint64_t> timestamps;
    for (std::size_t i = 0; i < stream.size(); ++i) {
        // With B pictures a call may return nothing while the decoder waits for later input, so an
        // empty result is not a failure here.
        if (auto picture = decoder->decode(pictureOf(stream[i]), i * kFrameNs)) {
            corners.push_back(picture->pixels[0]);
            timestamps.push_back(picture->timestampNs);
        }
    }
    // Fetches the pictures still held back for reordering; without them the count below would fall
    // short of the stream's length.
    for (auto& picture : decoder->drain({}, std::chrono::steady_clock::now() + std::chrono::seconds(2))) {
        corners.push_back(picture.pixels[0]);
        timestamps.push_back(picture.timestampNs);
    }
    // The test pictures brighten by 4 per picture in the top-left corner.
    ASSERT_EQ(corners.size(), stream.size());
    // Brightness stands in for presentation order: a picture returned in decoding order would be
    // darker than the one before it.
    EXPECT_TRUE(std::is_sorted(corners.begin(), corners.end()));
    EXPECT_EQ(std::count(harness.lines.begin(), harness.lines.end(),
                         "H.264 B-frame detected; decoder presentation-order timestamps enabled"),
              1);
    // Sorting brings equal timestamps side by side, so adjacent_find detects any duplicate. The
    // order in which they arrived is not checked.
    std::sort(timestamps.begin(), timestamps.end());
    EXPECT_EQ(std::adjacent_find(timestamps.begin(), timestamps.end()), timestamps.end());
}

TEST(H264DecoderStall, ThirtyThirdUnitFailsThenTheNextIdrDecodesAgain) {
    Harness harness;
    // The scripted decoder takes this many inputs without giving a picture, which imitates a
    // stall.
    harness.seen->swallowInputs = 32;
    auto decoder = harness.open();
    const std::vector<Bytes> stream = h264Stream(40);
    const Bytes sets = parameterSetsOf(stream[0]);
    decoder->configure(sets);
    // Units 0 to 31 may go unanswered; the decoder treats that as delay and returns nothing.
    for (std::size_t i = 0; i < 32; ++i) {
        EXPECT_FALSE(decoder->decode(pictureOf(stream[i]), i * kFrameNs).has_value()) << i;
    }
    expectError([&] { decoder->decode(pictureOf(stream[32]), 32 * kFrameNs); }, "H264 decoder output stalled");
    // After the stall the decoder waits for an IDR picture again, so this P picture is dropped
    // without an error.
    EXPECT_FALSE(decoder->decode(pictureOf(stream[33]), 33 * kFrameNs).has_value());
    // Still 32: neither the unit that raised the error nor the dropped one after it reached the
    // transform.
    EXPECT_EQ(harness.seen->inputs, 32u);
    // The stream restarts at the next IDR picture, sent with the parameter sets.
    const auto picture = decoder->decode(pictureOf(stream[0]), 40 * kFrameNs);
    // There was no second configure call, so the sets given at the start still serve after the
    // stall.
    ASSERT_TRUE(picture.has_value());
    EXPECT_EQ(picture->timestampNs, 40 * kFrameNs);
}

TEST(H264DecoderDrain, SecondDrainIsEmptyAndDecodingResumesAtTheNextIdr) {
    Harness harness;
    auto decoder = harness.open();
    const std::vector<Bytes> stream = h264Stream(4);
    decoder->configure(parameterSetsOf(stream[0]));
    const auto far = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Being configured is not enough: drain also needs an IDR picture to have been decoded.
    expectError([&] { decoder->drain({}, far); }, "H264 drain requires a configured decoder and IDR input");
    ASSERT_TRUE(decoder->decode(pictureOf(stream[0]), 0).has_value());
    std::stop_source stop;
    stop.request_stop();
    // The deadline is still seconds away, so the cancelled token alone causes this error.
    expectError([&] { decoder->drain(stop.get_token(), far); }, "H264 drain cancelled");
    // The deadline is the current time, already reached when drain looks at it.
    expectError([&] { decoder->drain({}, std::chrono::steady_clock::now()); }, "H264 drain exceeded probe deadline");
    // The one picture sent was returned by decode, so nothing is left to fetch. The two failed
    // drains above must not prevent this one from succeeding.
    EXPECT_TRUE(decoder->drain({}, far).empty());
    EXPECT_TRUE(decoder->drain({}, far).empty());
    // A completed drain ends the reference chain, so the P picture is dropped until an IDR picture
    // arrives.
    EXPECT_FALSE(decoder->decode(pictureOf(stream[1]), kFrameNs).has_value());
    const auto resumed = decoder->decode(pictureOf(stream[0]), 2 * kFrameNs);
    ASSERT_TRUE(resumed.has_value());
    EXPECT_THAT(harness.lines,
                testing::Contains("H.264 decoder resumed after drain: IDR discontinuity=yes same-MFT=yes same-GPU=yes"));
}

TEST(H264DecoderOutputType, ApertureOffsetsAndStrideOutOfRangeAreRefused) {
    const std::vector<Bytes> stream = h264Stream(1);
    {
        AvDecoderConfig config;
        // Differs from the accepted aperture further down in a single value, the 2, so that value
        // causes the refusal and not the 120x90 size.
        config.offeredAperture = Platform::Media::DisplayAperture{0, 2, 0, 0, 120, 90};
        Harness harness(config);
        auto decoder = harness.open();
        decoder->configure(parameterSetsOf(stream[0]));
        expectError([&] { decoder->decode(pictureOf(stream[0]), 0); }, "Unsupported H264 display aperture");
    }
    {
        AvDecoderConfig config;
        // One more than 32768.
        config.offeredStride = 32769;
        Harness harness(config);
        auto decoder = harness.open();
        decoder->configure(parameterSetsOf(stream[0]));
        expectError([&] { decoder->decode(pictureOf(stream[0]), 0); }, "Invalid H264 NV12 stride");
    }
    {
        // A padded stride and a smaller aperture: the picture is the aperture, rows unpadded.
        AvDecoderConfig config;
        // Wider than the 128 pixel picture, so each row ends in padding that must not reach the
        // output.
        config.offeredStride = 160;
        config.offeredAperture = Platform::Media::DisplayAperture{0, 0, 0, 0, 120, 90};
        Harness harness(config);
        auto decoder = harness.open();
        decoder->configure(parameterSetsOf(stream[0]));
        const auto picture = decoder->decode(pictureOf(stream[0]), 0);
        ASSERT_TRUE(picture.has_value());
        EXPECT_EQ(picture->width, 120u);
        EXPECT_EQ(picture->height, 90u);
        // 120 * 90 * 3 / 2 = 16200 bytes, with neither stride padding nor the cropped columns.
        EXPECT_EQ(picture->pixels.size(), 120u * 90 * 3 / 2);
        const auto oracle = TestSupport::decodeStream("h264", stream);
        EXPECT_TRUE(std::equal(picture->pixels.begin(), picture->pixels.begin() + 120, oracle[0].planes.begin()));
        // The second row starts at byte 120 of the cropped output but at byte 128 of the oracle,
        // which keeps the full width. A stride mistake would pass the first-row check and show up
        // here.
        EXPECT_TRUE(std::equal(picture->pixels.begin() + 120, picture->pixels.begin() + 240, oracle[0].planes.begin() + 128));
    }
}


// Adds a hook that runs before hardware use, through which a test can disturb the device.
// Scripting, logging and lifetime rules are those of the base.
struct GpuHarness : Harness {
    using Harness::Harness;
    std::unique_ptr<H264Decoder::Impl> openGpu(AccelerationMode mode, DecoderOutput output,
                                               std::function<void()> beforeHardwareUse = nullptr) {
        return std::make_unique<H264Decoder::Impl>([this](const std::string& line) { lines.push_back(line); }, mode,
                                                   std::move(beforeHardwareUse), output, nullptr);
    }
};

// The NV12 bytes of one slice, rows unpadded.
Bytes sliceBytes(const GpuNv12Frame& frame, std::uint32_t width, std::uint32_t height) {
    // The device lock is held for the whole copy, as the slice memory belongs to a texture of that
    // device.
    std::lock_guard lock(frame.device->lock());
    const std::uint8_t* base = frame.texture->sliceData(frame.subresourceIndex);
    Bytes out;
    // NV12 has height luma rows and half as many chroma rows, all of the same byte width: 96 + 48
    // = 144 rows for a height of 96.
    for (std::uint32_t row = 0; row < height * 3 / 2; ++row) {
        // Steps by the row pitch but copies just width bytes, which leaves the padding out.
        out.insert(out.end(), base + std::size_t{row} * frame.texture->rowPitch(),
                   base + std::size_t{row} * frame.texture->rowPitch() + width);
    }
    return out;
}

TEST(H264DecoderGpu, GpuPicturesAreTheDecodedSlicesAndOutliveTheDecoder) {
    GpuHarness harness;
    const std::vector<Bytes> stream = h264Stream(3);
    const auto oracle = TestSupport::decodeStream("h264", stream);
    // Taken before the decoder exists; the later checks are relative to this count.
    const std::uint64_t startups = Platform::Com::MediaFoundationStartupCount();
    // Declared outside the inner block so that the pictures live on after the decoder is
    // destroyed.
    std::vector<Nv12Image> held;
    {
        auto decoder = harness.openGpu(AccelerationMode::HardwareOnly, DecoderOutput::Gpu);
        decoder->configure(parameterSetsOf(stream[0]));
        for (std::size_t i = 0; i < stream.size(); ++i) {
            auto picture = decoder->decode(pictureOf(stream[i]), i * kFrameNs);
            ASSERT_TRUE(picture.has_value());
            ASSERT_TRUE(picture->gpu);
            // A GPU picture refers to its slice through gpu and carries no copy in pixels.
            EXPECT_TRUE(picture->pixels.empty());
            EXPECT_EQ(picture->hardware, std::optional<bool>(true));
            held.push_back(std::move(*picture));
        }
        EXPECT_THAT(harness.lines, testing::Contains("H.264 decoder: software active; backend=libavcodec adapter=CPU "
                                                     "output=verified-device-NV12 CPU-readback=no"))
            << "libavcodec decodes on the CPU device, whatever class its transform was found under";
    }
    // The decoder is gone; its pictures still hold their slices and Media Foundation.
    EXPECT_EQ(Platform::Com::MediaFoundationStartupCount(), startups + 1);
    for (std::size_t i = 0; i < held.size(); ++i) {
        // Reading after the decoder's destruction shows that later decodes and the teardown left
        // the slices unchanged.
        const Bytes bytes = sliceBytes(*held[i].gpu, 128, 96);
        EXPECT_TRUE(std::equal(oracle[i].planes.begin(), oracle[i].planes.begin() + 128 * 96, bytes.begin())) << i;
    }
    // Two pictures remain, and they still keep Media Foundation started; the count falls back when
    // the last one goes.
    held.pop_back();
    EXPECT_EQ(Platform::Com::MediaFoundationStartupCount(), startups + 1);
    held.clear();
    EXPECT_EQ(Platform::Com::MediaFoundationStartupCount(), startups);
}

TEST(H264DecoderGpu, AHeldSliceIsNotReused) {
    AvDecoderConfig config;
    // Two slices: one stays held by the test, the other has to serve all passing pictures.
    config.surfaceCount = 2;
    GpuHarness harness(config);
    const std::vector<Bytes> stream = h264Stream(6);
    auto decoder = harness.openGpu(AccelerationMode::HardwareOnly, DecoderOutput::Gpu);
    decoder->configure(parameterSetsOf(stream[0]));
    const auto held = decoder->decode(pictureOf(stream[0]), 0);
    ASSERT_TRUE(held && held->gpu);
    // passing is destroyed at the end of each round, which frees its slice for the next picture.
    // The held slice must never come round again.
    for (std::size_t i = 1; i < 4; ++i) {
        const auto passing = decoder->decode(pictureOf(stream[i]), i * kFrameNs);
        ASSERT_TRUE(passing && passing->gpu);
        EXPECT_NE(passing->gpu->subresourceIndex, held->gpu->subresourceIndex);
    }
    // With both slices held the decoder has nowhere to put the next picture.
    const auto second = decoder->decode(pictureOf(stream[4]), 4 * kFrameNs);
    ASSERT_TRUE(second.has_value());
    // held and second now occupy both slices, so the decoder must report a failure instead of
    // overwriting a picture in use.
    expectError([&] { decoder->decode(pictureOf(stream[5]), 5 * kFrameNs); }, "Decode H264 output failed (0xc00d4a3e)");
}

TEST(H264DecoderGpu, ReadBackEqualsTheSoftwareDecodeAndRemovalIsNoticed) {
    GpuHarness harness;
    const std::vector<Bytes> stream = h264Stream(2);
    auto decoder = harness.openGpu(AccelerationMode::HardwareOnly, DecoderOutput::SystemMemory);
    decoder->configure(parameterSetsOf(stream[0]));
    const auto picture = decoder->decode(pictureOf(stream[0]), 0);
    ASSERT_TRUE(picture.has_value());
    EXPECT_FALSE(picture->gpu);
    // The flag reports the hardware path even though the pixels were read back to memory.
    EXPECT_EQ(picture->hardware, std::optional<bool>(true));
    const auto oracle = TestSupport::decodeStream("h264", stream);
    EXPECT_TRUE(std::equal(oracle[0].planes.begin(), oracle[0].planes.begin() + 128 * 96, picture->pixels.begin()));

    // A removed device is noticed on the next hardware picture.
    std::shared_ptr<Platform::Gpu::Device> device;
    // The test makes its own device and passes it to the decoder, so that it can remove that same
    // device later.
    ASSERT_EQ(Platform::Gpu::D3D11CreateDevice(0x820, &device, nullptr), 0);
    // Captured by reference: the hook does nothing for the first picture and removes the device
    // once this turns true.
    bool remove = false;
    H264Decoder::Impl removing(nullptr, AccelerationMode::HardwareOnly,
                               [&] {
                                   if (remove) {
                                       device->InjectRemoval();
                                   }
                               },
                               DecoderOutput::SystemMemory, device);
    removing.configure(parameterSetsOf(stream[0]));
    ASSERT_TRUE(removing.decode(pictureOf(stream[0]), 0).has_value());
    remove = true;
    // The removal happens inside this call, through the hook, and must surface as an error rather
    // than as a picture.
    expectError([&] { removing.decode(pictureOf(stream[1]), kFrameNs); }, "H264 decoder GPU health failed (0x887a0005)");
}

TEST(H264DecoderGpu, NonNv12SurfaceIsRefusedThenTheFallbackRulesApply) {
    AvDecoderConfig config;
    config.surfaceFormat = 107;  // YUY2
    const std::vector<Bytes> stream = h264Stream(2);
    {
        // The inner block destroys this harness, and with it its registry scope, before the second
        // harness installs its own.
        GpuHarness harness(config);
        auto decoder = harness.openGpu(AccelerationMode::HardwareOnly, DecoderOutput::Gpu);
        decoder->configure(parameterSetsOf(stream[0]));
        // The surface format is refused at the first picture, not in configure, which succeeds
        // above.
        expectError([&] { decoder->decode(pictureOf(stream[0]), 0); }, "Invalid H264 hardware decoder surface");
    }
    GpuHarness harness(config);
    auto decoder = harness.openGpu(AccelerationMode::HardwareThenSoftware, DecoderOutput::Gpu);
    decoder->configure(parameterSetsOf(stream[0]));
    // The same refusal is handled inside the call: the unit is decoded again in software, so the
    // caller gets its picture and loses none.
    const auto picture = decoder->decode(pictureOf(stream[0]), 0);
    ASSERT_TRUE(picture.has_value());
    EXPECT_EQ(picture->hardware, std::optional<bool>(false));
    EXPECT_THAT(harness.lines, testing::Contains("H.264 decoder: software fallback; stage=decode reason=Invalid H264 "
                                                 "hardware decoder surface"));
}

TEST(H264DecoderGpu, GpuOnlyPolicyRefusesTheCpuDeviceAndFallbackDecodesInSoftware) {
    // Declared first, so the policy outlasts both decoders of this test.
    Platform::Gpu::ScopedDeviceOptions options(Platform::Gpu::DeviceOptions::gpuOnly());
    GpuHarness harness;
    const std::vector<Bytes> stream = h264Stream(2);
    auto strict = harness.openGpu(AccelerationMode::HardwareOnly, DecoderOutput::Gpu);
    // The device is chosen during configure, so the strict mode fails here, before any picture is
    // sent.
    expectError([&] { strict->configure(parameterSetsOf(stream[0])); }, "H264 decoder requires a hardware GPU");
    auto fallback = harness.openGpu(AccelerationMode::HardwareThenSoftware, DecoderOutput::Gpu);
    // Must not throw: the same refusal makes this mode switch to software, which the log reports
    // as stage=initialization, where the surface test above had stage=decode.
    fallback->configure(parameterSetsOf(stream[0]));
    const auto picture = fallback->decode(pictureOf(stream[0]), 0);
    ASSERT_TRUE(picture.has_value());
    EXPECT_EQ(picture->hardware, std::optional<bool>(false));
    EXPECT_THAT(harness.lines, testing::Contains("H.264 decoder: software fallback; stage=initialization "
                                                 "reason=H264 decoder requires a hardware GPU"));
}

TEST(H264DecoderSystem, TheSystemRegistryOffersTheDecoderByClassId) {
    // Uses the system registry in place of the scripted one, so this test covers the real
    // registration.
    ScopedTransformRegistry scope(
        Platform::Media::MakeSystemTransformRegistry(Platform::Media::AccelerationPolicy::PlatformEngines));
    H264Decoder::Impl decoder(nullptr, AccelerationMode::SoftwareOnly, nullptr, DecoderOutput::SystemMemory, nullptr);
    const std::vector<Bytes> stream = h264Stream(2);
    decoder.configure(parameterSetsOf(stream[0]));
    EXPECT_TRUE(decoder.decode(pictureOf(stream[0]), 0).has_value());
    // The second unit is a P picture, so its success shows that the decoder kept the first one as
    // reference.
    EXPECT_TRUE(decoder.decode(pictureOf(stream[1]), kFrameNs).has_value());
}

}  // namespace
