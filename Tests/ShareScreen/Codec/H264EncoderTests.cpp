/*
 * Runs the H.264 encoder against a registry of scripted libx264 transforms and checks what comes
 * out and what went in. The fixture installs such a transform before each of its tests; a test may
 * install others, but has to do so before Start, which picks the transform. Output is split into
 * NAL units and, where the picture matters, decoded and compared with its source. The observations
 * shared with the transforms tell which inputs were forced to be key frames and which timestamps
 * they carried, while the log capture shows why a start failed or a candidate was passed over.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Gpu/Device.h"
#include "Platform/Media/Transforms/SystemTransforms.h"
#include "Platform/Media/Transforms/TransformRegistry.h"
#include "ShareScreen/Picture/D3D11VideoFrame.h"
#include "ShareScreen/Picture/GpuBgraToNv12.h"
#include "ShareScreen/Codec/H264Encoder.h"
#include "ShareScreen/Codec/Parsing/H264Framing.h"
#include "Support/Video/GpuTestSupport.h"
#include "Support/LogCapture.h"
#include "Support/Media/ScriptedEncoder.h"
#include "Support/Video/VideoTestStreams.h"

namespace ShareScreen {
namespace {

namespace Gpu = Platform::Gpu;
namespace Media = Platform::Media;
using TestSupport::EncoderObservations;
using TestSupport::EncoderScript;

constexpr char kInvalidInput[] = "invalid H264 encoder input";
constexpr char kForeignFrame[] = "NV12 GPU frame must use the encoder D3D11 device";
constexpr std::uint8_t kIdr = 5;

// A diagonal luma ramp that moves with `frame`, chroma neutral; rows `stride` bytes apart.
std::vector<std::uint8_t> Nv12Ramp(std::uint32_t width, std::uint32_t height, std::uint32_t stride, int frame) {
    // Height rows of luma and half as many of interleaved chroma. The 0xEE fill stays in the
    // padding when the stride exceeds the width, so padding read as picture shows up as a wrong
    // brightness.
    std::vector<std::uint8_t> bytes(std::size_t{stride} * height * 3 / 2, 0xEE);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            // Values stay within 32 to 191. The top left sample is 32 in frame 0 and 36 in frame
            // 1, so neighbouring frames can be told apart after lossy coding.
            bytes[std::size_t{y} * stride + x] = static_cast<std::uint8_t>(32 + (x + y + 4 * frame) % 160);
        }
    }
    for (std::uint32_t y = 0; y < height / 2; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            bytes[std::size_t{stride} * (height + y) + x] = 128;
        }
    }
    return bytes;
}

bool HasNal(const std::vector<std::uint8_t>& bytes, std::uint8_t type) {
    return ContainsNalType(SplitAnnexB(bytes.data(), bytes.size()), type);
}

// Every unit sits behind 00 00 00 01 and nothing precedes the first.
bool FourByteAnnexB(const std::vector<std::uint8_t>& bytes) {
    const auto units = SplitAnnexB(bytes.data(), bytes.size());
    // The first payload must start exactly at offset 4, which rules out leading bytes as well as a
    // three-byte start code. It also makes the step back by four below stay inside the buffer for
    // each unit.
    if (units.empty() || bytes.size() < 4 || units.front().data != bytes.data() + 4) {
        return false;
    }
    for (const NaluView& unit : units) {
        const std::uint8_t* code = unit.data - 4;
        if (code[0] != 0 || code[1] != 0 || code[2] != 0 || code[3] != 1) {
            return false;
        }
    }
    return true;
}

// Mean absolute difference per luma sample, in grey levels. Decoded rows are packed at the
// picture's width, while the source rows are `stride` bytes apart.
double MeanLumaDifference(const TestSupport::DecodedPicture& picture, const std::vector<std::uint8_t>& nv12,
                          std::uint32_t stride) {
    double total = 0;
    for (int y = 0; y < picture.height; ++y) {
        for (int x = 0; x < picture.width; ++x) {
            total += std::abs(int{picture.planes[std::size_t(y) * picture.width + x]} -
                              int{nv12[std::size_t(y) * stride + x]});
        }
    }
    return total / (double(picture.width) * picture.height);
}

class H264EncoderTest : public ::testing::Test {
protected:
    // The registry's hardware encoders, searched in this order.
    void Install(const std::vector<Media::TransformEntry>& entries) {
        auto registry = std::make_shared<Media::TransformRegistry>();
        for (const auto& entry : entries) {
            registry->Register(entry);
        }
        // Ends the old scope first. A plain assignment would construct the new scope while the old
        // one is still active, and destroy the old one after it.
        scope_.reset();
        scope_ = std::make_unique<Media::ScopedTransformRegistry>(registry);
    }
    Media::TransformEntry Libx264(const std::string& name, EncoderScript script = {},
                                  std::shared_ptr<EncoderObservations> seen = nullptr) {
        // Registered with the hardware flag, because the encoder looks for hardware transforms
        // only; the wrapper applies the script and records into the fixture's observations unless
        // others are given.
        return TestSupport::ScriptedEncoderEntry(name, Media::Libx264EncoderEntry(Media::MFT_ENUM_FLAG_HARDWARE),
                                                 script, seen ? seen : observations);
    }
    // Runs ahead of each test body, so a test that needs other transforms calls Install again and
    // replaces this one.
    void SetUp() override { Install({Libx264("libx264 H.264 encoder")}); }

    std::vector<std::uint64_t> Forced() {
        // The transform's side writes these records too, so the list is copied under their mutex
        // and the caller compares its own copy.
        std::lock_guard lock(observations->mutex);
        return observations->forcedInputs;
    }
    std::vector<std::int64_t> InputTimes() {
        std::lock_guard lock(observations->mutex);
        return observations->inputTimes;
    }

    // Shared with the installed transforms, so one record collects the inputs of every transform
    // made with it, including those of earlier starts in the same test.
    std::shared_ptr<EncoderObservations> observations = std::make_shared<EncoderObservations>();
    TestSupport::LogCapture log;
    H264Encoder encoder;

private:
    std::unique_ptr<Media::ScopedTransformRegistry> scope_;
};

TEST_F(H264EncoderTest, StartRoundsClampsAndDefaults) {
    struct Case {
        const char* name;
        std::uint32_t width, height, fps, bitrate;
        bool started;
        std::string line;  // in the start log line, or the failure
        std::int64_t frameDuration;
    };
    // Durations are in units of 100 ns: 10'000'000 / 1 for the rate raised from 0 to 1, and
    // 10'000'000 / 60 = 166'666 for 120 fps capped at 60. Rounding 1x1 down to even leaves 0x0,
    // which is refused.
    const Case cases[] = {
        {"odd size, no rate, no bitrate", 1281, 721, 0, 0, true, "resolution=1280x720 fps=1 bitrate=20000000",
         10'000'000},
        {"120 fps", 640, 360, 120, 4'000'000, true, "resolution=640x360 fps=60 bitrate=4000000", 166'666},
        {"1x1", 1, 1, 30, 0, false, "H264 encoder start failed: invalid H264 encoder size", 0},
    };
    // The same encoder is started again without a Stop in between. The last case therefore also
    // shows that a failed start leaves it not started, although the case before it was running.
    for (const Case& c : cases) {
        log.Clear();
        observations->inputTimes.clear();
        EXPECT_EQ(encoder.Start(c.width, c.height, c.fps, c.bitrate, false), c.started) << c.name;
        EXPECT_EQ(log.Count(c.line), 1u) << c.name;
        if (!c.started) {
            EXPECT_EQ(encoder.LastError(), "invalid H264 encoder size") << c.name;
            EXPECT_FALSE(encoder.IsStarted()) << c.name;
            continue;
        }
        EXPECT_TRUE(encoder.IsStarted()) << c.name;
        EXPECT_EQ(encoder.Name(), "libx264 H.264 encoder") << c.name;
        // The CPU-input start still attached the device manager.
        EXPECT_NE(encoder.GpuDevice(), nullptr) << c.name;
        // The same rounding down to even that Start applies: 1281x721 becomes 1280x720, and the
        // pictures must have that size.
        const std::uint32_t width = c.width & ~1u;
        const std::uint32_t height = c.height & ~1u;
        for (int frame = 0; frame < 2; ++frame) {
            H264EncodedFrame out;
            ASSERT_TRUE(encoder.EncodeNv12(Nv12Ramp(width, height, width, frame), width, height, width, out))
                << c.name << ": " << encoder.LastError();
        }
        // Each start counts time from zero again, and exactly two inputs means that a start for
        // CPU input sends no pictures of its own.
        EXPECT_EQ(InputTimes(), (std::vector<std::int64_t>{0, c.frameDuration})) << c.name;
    }
}

TEST_F(H264EncoderTest, OutputIsFourByteAnnexBThatDecodesCloseToTheInput) {
    const std::uint32_t width = 320;
    const std::uint32_t height = 240;
    ASSERT_TRUE(encoder.Start(width, height, 30, 8'000'000, false)) << encoder.LastError();
    std::vector<TestSupport::Bytes> units;
    std::vector<std::vector<std::uint8_t>> inputs;
    for (int frame = 0; frame < 6; ++frame) {
        inputs.push_back(Nv12Ramp(width, height, width, frame));
        H264EncodedFrame out;
        ASSERT_TRUE(encoder.EncodeNv12(inputs.back(), width, height, width, out)) << encoder.LastError();
        // Each access unit is checked by itself, since it is passed on by itself; only the first
        // of the six may be a key frame.
        EXPECT_TRUE(FourByteAnnexB(out.data)) << frame;
        EXPECT_EQ(out.keyFrame, frame == 0);
        EXPECT_EQ(HasNal(out.data, kIdr), frame == 0);
        EXPECT_EQ(out.width, 320);
        EXPECT_EQ(out.height, 240);
        units.push_back(out.data);
    }
    // Decoded as one stream because the pictures after the first refer back to earlier ones.
    const auto pictures = TestSupport::decodeStream("h264", units);
    ASSERT_EQ(pictures.size(), inputs.size());
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        // The limit catches a wrong order too: the ramp moves 4 levels per frame, so a picture
        // compared with its neighbour's source would be off by more than 3 on average.
        EXPECT_LT(MeanLumaDifference(pictures[i], inputs[i], width), 3.0) << i;
    }
}

TEST_F(H264EncoderTest, BgraIsConvertedOnTheCpuFirst) {
    ASSERT_TRUE(encoder.Start(64, 64, 30, 0, false));
    // Mid grey: Y ((47 + 157 + 16) x 128 + 128) >> 8 + 16 = 126.
    const auto bgra = Gpu::Testing::solidBgra(64, 64, 128, 128, 128);
    H264EncodedFrame out;
    ASSERT_TRUE(encoder.EncodeBgra(bgra, 64, 64, 64 * 4, out)) << encoder.LastError();
    const auto pictures = TestSupport::decodeStream("h264", {out.data});
    ASSERT_EQ(pictures.size(), 1u);
    // The sample in the middle, row 32 and column 32; the tolerance of 2 allows for coding loss.
    EXPECT_NEAR(pictures[0].planes[64 * 32 + 32], 126, 2);
    // One byte short of the rows span.
    EXPECT_FALSE(encoder.EncodeBgra(std::span(bgra).first(bgra.size() - 1), 64, 64, 64 * 4, out));
    EXPECT_EQ(encoder.LastError(), kInvalidInput);
    // The output still held the picture encoded above, so a refused call has to clear it rather
    // than leave old bytes to be sent again.
    EXPECT_TRUE(out.data.empty());
}

TEST_F(H264EncoderTest, StridesAndSpansOfCpuPictures) {
    const std::uint32_t width = 1920;
    const std::uint32_t height = 1080;
    ASSERT_TRUE(encoder.Start(width, height, 60, 20'000'000, false));
    struct Case {
        const char* name;
        std::uint32_t stride;
        std::int64_t shortBy;  // bytes missing from the planes span
        bool encodes;
    };
    // A refused picture must not end the session: the last case encodes on the same encoder after
    // two refusals.
    const Case cases[] = {
        {"padded stride 2048", 2048, 0, true},
        {"stride below the width", 1918, 0, false},
        {"span one byte short", 1920, 1, false},
        {"padded span that ends at the last chroma byte", 2048, 0, true},
    };
    int frame = 0;
    for (const Case& c : cases) {
        // Rows of 1920 samples cannot be laid out 1918 bytes apart, so the buffer uses at least
        // the width; the encoder is still told the short stride.
        auto bytes = Nv12Ramp(width, height, std::max(c.stride, width), frame++);
        // The planes span: the last chroma row needs only its width.
        const std::uint64_t span = std::uint64_t{c.stride} * (height * 3 / 2 - 1) + width - c.shortBy;
        H264EncodedFrame out;
        const bool encoded =
            encoder.EncodeNv12(std::span(bytes).first(std::min<std::uint64_t>(span, bytes.size())), width, height,
                               c.stride, out);
        EXPECT_EQ(encoded, c.encodes) << c.name << ": " << encoder.LastError();
        if (!c.encodes) {
            EXPECT_EQ(encoder.LastError(), kInvalidInput) << c.name;
            continue;
        }
        // The source without its padding, row by row over luma and chroma, to compare with the
        // decoded picture at a stride equal to the width.
        std::vector<std::uint8_t> packed(std::size_t{width} * height * 3 / 2);
        for (std::uint32_t row = 0; row < height * 3 / 2; ++row) {
            std::copy_n(bytes.begin() + std::size_t{row} * c.stride, width, packed.begin() + std::size_t{row} * width);
        }
        const auto pictures = TestSupport::decodeStream("h264", {out.data});
        // A single access unit can be decoded alone only if it holds an IDR. For other pictures
        // the case ends with the check that they were encoded.
        if (HasNal(out.data, kIdr)) {
            ASSERT_EQ(pictures.size(), 1u) << c.name;
            EXPECT_LT(MeanLumaDifference(pictures[0], packed, width), 3.0) << c.name;
        }
    }
}

TEST_F(H264EncoderTest, RequestKeyFrameFromAnotherThreadServesTheNextPicture) {
    ASSERT_TRUE(encoder.Start(320, 240, 30, 0, false));
    std::vector<bool> idr;
    for (int frame = 0; frame < 5; ++frame) {
        if (frame == 3) {
            // The join puts the request before picture 3 is encoded, so the result does not depend
            // on thread timing.
            std::thread requester([this] { encoder.RequestKeyFrame(); });
            requester.join();
        }
        H264EncodedFrame out;
        ASSERT_TRUE(encoder.EncodeNv12(Nv12Ramp(320, 240, 320, frame), 320, 240, 320, out)) << encoder.LastError();
        idr.push_back(HasNal(out.data, kIdr));
        EXPECT_EQ(out.keyFrame, idr.back());
    }
    // One request yields one key frame: picture 4 is an ordinary one again.
    EXPECT_EQ(idr, (std::vector<bool>{true, false, false, true, false}));
    // Indices of the inputs that were forced: 0 without being asked, as a stream has to open with
    // an IDR, and 3 for the request.
    EXPECT_EQ(Forced(), (std::vector<std::uint64_t>{0, 3}));
}

// Makes an NV12 frame on the given device, so the caller decides whether it belongs to the encoder
// or is foreign to it.
std::shared_ptr<IGpuVideoFrame> Nv12Texture(Gpu::Device& device, std::uint32_t width, std::uint32_t height) {
    return std::make_shared<D3D11VideoFrame>(Gpu::Testing::makeTexture(
        device, Gpu::Testing::textureDesc(Gpu::DXGI_FORMAT_NV12, width, height, Gpu::D3D11_BIND_RENDER_TARGET),
        Nv12Ramp(width, height, width, 0)));
}

TEST_F(H264EncoderTest, GpuInputIsProbedAndTakesOnlyNv12OfTheEncodersDevice) {
    ASSERT_TRUE(encoder.Start(640, 360, 60, 20'000'000, true)) << encoder.LastError();
    EXPECT_EQ(log.Count("H264 GPU capability probe passed resolution=640x360"), 1u);
    EXPECT_EQ(log.Count("H264 encoder D3D manager attach result=YES hr=0x00000000"), 1u);
    // The encoder hands out its device through an interface; the textures below need the concrete
    // device, and must be made on this very one to be accepted.
    const auto videoDevice = std::dynamic_pointer_cast<D3D11VideoDevice>(encoder.GpuDevice());
    ASSERT_TRUE(videoDevice && videoDevice->device);
    auto& device = *videoDevice->device;

    // A captured picture converted on the encoder's device.
    const auto bgra = std::make_shared<D3D11VideoFrame>(Gpu::Testing::makeTexture(
        device, Gpu::Testing::textureDesc(Gpu::DXGI_FORMAT_B8G8R8A8_UNORM, 1280, 720),
        Gpu::Testing::solidBgra(1280, 720, 40, 200, 90)));
    const auto converter = CreateGpuBgraToNv12();
    std::shared_ptr<IGpuVideoFrame> nv12;
    // Scales as well, from 1280x720 to the 640x360 the encoder was started with.
    ASSERT_TRUE(converter->Convert(bgra, 640, 360, nv12)) << converter->LastError();
    H264EncodedFrame out;
    ASSERT_TRUE(encoder.EncodeGpuFrame(nv12, out)) << encoder.LastError();
    EXPECT_TRUE(out.keyFrame);
    EXPECT_TRUE(HasNal(out.data, kIdr));
    EXPECT_TRUE(FourByteAnnexB(out.data));
    // Four probe pictures came first; the first real one is forced again.
    const auto times = InputTimes();
    ASSERT_EQ(times.size(), 5u);
    // The clock runs on from the probe instead of starting over: the fifth input is stamped four
    // frame durations of 166'666.
    EXPECT_EQ(times[4], 4 * 166'666);
    // The IDR of input 0 went to the probe and never reached the caller, so input 4, the first
    // picture the caller receives, has to be forced as well.
    EXPECT_EQ(Forced(), (std::vector<std::uint64_t>{0, 4}));
    const auto pictures = TestSupport::decodeStream("h264", {out.data});
    ASSERT_EQ(pictures.size(), 1u);
    // Y of (B 40, G 200, R 90): ((47 x 90 + 157 x 200 + 16 x 40 + 128) >> 8) + 16 = 156.
    EXPECT_NEAR(pictures[0].planes[360 / 2 * 640 + 320], 156, 3);

    const auto otherDevice = Gpu::Device::create(Gpu::DeviceOptions{});
    struct Case {
        const char* name;
        std::shared_ptr<IGpuVideoFrame> frame;
    };
    const auto bgraOfTheEncodersSize = std::make_shared<D3D11VideoFrame>(Gpu::Testing::makeTexture(
        device, Gpu::Testing::textureDesc(Gpu::DXGI_FORMAT_B8G8R8A8_UNORM, 640, 360)));
    // Each case breaks one condition only: the first has the right format and size on another
    // device, the second the right device and size in another format. Both give the same error
    // text.
    const Case cases[] = {
        {"NV12 of another device", Nv12Texture(*otherDevice, 640, 360)},
        {"BGRA of the encoder's device", bgraOfTheEncodersSize},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(encoder.EncodeGpuFrame(c.frame, out)) << c.name;
        EXPECT_EQ(encoder.LastError(), kForeignFrame) << c.name;
        EXPECT_TRUE(out.data.empty()) << c.name;
    }
    // An empty frame changes nothing, not even the last error.
    EXPECT_FALSE(encoder.EncodeGpuFrame(nullptr, out));
    // The text is still the one left by the loop above.
    EXPECT_EQ(encoder.LastError(), kForeignFrame);
    ASSERT_TRUE(encoder.EncodeGpuFrame(Nv12Texture(device, 640, 360), out)) << encoder.LastError();
    // The refusals did not disturb the stream: the next good picture continues it without a new
    // key frame.
    EXPECT_FALSE(out.keyFrame);
}

TEST_F(H264EncoderTest, CandidatesThatCannotServeAreRejectedForTheNext) {
    EncoderScript noManager;
    noManager.refuseD3dManager = true;
    EncoderScript noLowLatency;
    noLowLatency.refuseLowLatency = true;
    struct Case {
        const char* name;
        EncoderScript script;
        bool gpuInput;
        std::string chosen;
        std::string reason;  // empty: the first candidate is taken
    };
    // The missing D3D manager rules a candidate out only if GPU input is asked for, whereas a
    // missing low latency mode does so even for CPU input.
    const Case cases[] = {
        {"no D3D manager, GPU input", noManager, true, "second",
         "hardware encoder does not accept GPU surface input"},
        {"no D3D manager, CPU input", noManager, false, "first", ""},
        {"no low latency", noLowLatency, false, "second", "hardware encoder has no low latency mode"},
    };
    for (const Case& c : cases) {
        // The limited candidate is registered first, so it is tried first; "second" has no
        // restrictions and can serve in each case.
        Install({Libx264("first", c.script), Libx264("second")});
        log.Clear();
        ASSERT_TRUE(encoder.Start(320, 240, 30, 0, c.gpuInput)) << c.name << ": " << encoder.LastError();
        EXPECT_EQ(encoder.Name(), c.chosen) << c.name;
        // When the first candidate is taken, the reason is empty and this line must not be in the
        // log at all.
        const std::string rejection = "rejected hardware MFT index=0 name=\"first\" reason=\"" + c.reason + "\"";
        EXPECT_EQ(log.Count(rejection), c.reason.empty() ? 0u : 1u) << c.name;
        // Only a transform that took the device manager hands out its device.
        EXPECT_EQ(encoder.GpuDevice() == nullptr, c.script.refuseD3dManager && c.chosen == "first") << c.name;
        H264EncodedFrame out;
        EXPECT_TRUE(encoder.EncodeNv12(Nv12Ramp(320, 240, 320, 0), 320, 240, 320, out)) << c.name;
        encoder.Stop();
    }
}

TEST_F(H264EncoderTest, APictureBeforeTheFirstIdrIsDroppedAndTheNextIsForcedAgain) {
    EncoderScript hidden;
    // The first output reaches the encoder without a visible IDR, as from a transform that ignores
    // the forced key frame once.
    hidden.hiddenIdrOutputs = 1;
    Install({Libx264("hides its first IDR", hidden)});
    ASSERT_TRUE(encoder.Start(320, 240, 30, 0, false));
    H264EncodedFrame out;
    EXPECT_FALSE(encoder.EncodeNv12(Nv12Ramp(320, 240, 320, 0), 320, 240, 320, out));
    EXPECT_EQ(encoder.LastError(), "H264 encoder dropped non-IDR frame before first key frame");
    EXPECT_TRUE(out.data.empty());
    ASSERT_TRUE(encoder.EncodeNv12(Nv12Ramp(320, 240, 320, 1), 320, 240, 320, out)) << encoder.LastError();
    EXPECT_TRUE(HasNal(out.data, kIdr));
    // The wish for a key frame outlives the dropped picture: it is met only when an IDR really
    // comes out, so input 1 is forced too.
    EXPECT_EQ(Forced(), (std::vector<std::uint64_t>{0, 1}));
    // A successful encode also clears the error left by the dropped picture.
    EXPECT_EQ(encoder.LastError(), "");
}

TEST_F(H264EncoderTest, WithoutCodecControlsNothingIsForced) {
    Install({TestSupport::CodecLessEncoderEntry("no codec controls",
                                                Media::Libx264EncoderEntry(Media::MFT_ENUM_FLAG_HARDWARE),
                                                observations)});
    // Codec controls are optional: their absence does not make the encoder reject this candidate.
    ASSERT_TRUE(encoder.Start(320, 240, 30, 0, false)) << encoder.LastError();
    std::vector<bool> idr;
    for (int frame = 0; frame < 3; ++frame) {
        // Picture 2 must still encode without error although the request cannot be passed on.
        if (frame == 2) {
            encoder.RequestKeyFrame();
        }
        H264EncodedFrame out;
        ASSERT_TRUE(encoder.EncodeNv12(Nv12Ramp(320, 240, 320, frame), 320, 240, 320, out)) << encoder.LastError();
        idr.push_back(HasNal(out.data, kIdr));
    }
    // The encoder's own first IDR is taken; the request has nowhere to go.
    EXPECT_EQ(idr, (std::vector<bool>{true, false, false}));
    EXPECT_TRUE(Forced().empty());
}

TEST_F(H264EncoderTest, EncodingNeedsAStartedEncoder) {
    H264EncodedFrame out;
    EXPECT_FALSE(encoder.EncodeNv12(Nv12Ramp(64, 64, 64, 0), 64, 64, 64, out));
    EXPECT_EQ(encoder.LastError(), "H264 encoder is not started");
    ASSERT_TRUE(encoder.Start(64, 64, 30, 0, false));
    encoder.Stop();
    EXPECT_FALSE(encoder.IsStarted());
    EXPECT_EQ(log.Count("H264 encoder stopped"), 1u);
    // Stop leads back to the state before the first start, with the same error text.
    EXPECT_FALSE(encoder.EncodeNv12(Nv12Ramp(64, 64, 64, 0), 64, 64, 64, out));
    EXPECT_EQ(encoder.LastError(), "H264 encoder is not started");
}

// Does without the fixture, whose SetUp would install a libx264 transform flagged as hardware and
// so make the start succeed.
TEST(H264EncoderGpuOnlyTest, NoHardwareEncoderMeansNoStart) {
    // Both scopes are declared before the encoder, so they are still in force when it is
    // destroyed.
    Media::ScopedTransformRegistry scope(Media::MakeSystemTransformRegistry(Media::AccelerationPolicy::GpuOnly));
    Gpu::ScopedDeviceOptions options(Gpu::DeviceOptions::gpuOnly());
    TestSupport::LogCapture log;
    H264Encoder encoder;
    EXPECT_FALSE(encoder.Start(1280, 720, 60, 0, true));
    EXPECT_EQ(encoder.LastError(), "H264 encoder no hardware H264 MFT found");
    EXPECT_EQ(log.Count("H264 encoder capability check failed: H264 encoder no hardware H264 MFT found"), 1u);
}

}  // namespace
}  // namespace ShareScreen
