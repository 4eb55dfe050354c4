/*
 * Checks a screen-share encoding session twice over: against a scripted backend encoder that
 * writes down what it was asked, and against the real Direct3D 11 device and system encoders. The
 * fixture's factory hands the session a recording encoder, and both write into one shared record
 * that the tests read back. A test sets the format first, then starts the session, then converts
 * or encodes. H.265 goes through the injected backend, while H.264 never calls the factory.
 * Failures come back as a false result plus the session's last error text.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/Gpu/DeviceOptions.h"
#include "Platform/Gpu/TestHooks.h"
#include "Platform/Media/Transforms/SystemTransforms.h"
#include "Platform/Media/Transforms/TransformRegistry.h"
#include "ShareScreen/Picture/D3D11VideoFrame.h"
#include "ShareScreen/Picture/GpuBgraToNv12.h"
#include "ShareScreen/Codec/Parsing/H264Framing.h"
#include "ShareScreen/Codec/VideoEncoderSession.h"
#include "Support/Video/GpuTestSupport.h"
#include "Support/Video/VideoTestStreams.h"
#include "VideoBackend/Color/ChromaFormat.h"
#include "VideoBackend/Bitstream/FormatDescription.h"

namespace ShareScreen {
namespace {

namespace Gpu = Platform::Gpu;
namespace Media = Platform::Media;
using VideoBackend::ChromaFormat;

// One text covers both a picture whose size differs from the negotiated one and a buffer that is
// too short, so the refusal cases below compare against the same constant.
constexpr char kSizeDiffers[] = "Intel frame dimensions differ from negotiation";

// What the recording backend encoder was made with and asked to do.
struct Recorded {
    // Rises only when the factory gets as far as making an encoder. It stays 0 on the H.264 path
    // and when the scripted failure is thrown.
    int created = 0;
    std::uint64_t nativeSize = 0;
    std::uint32_t fps = 0;
    VideoBackend::VideoFormat format;
    std::uint32_t bitrate = 0;
    std::vector<std::uint64_t> timestamps;
    std::vector<bool> forcedIdr;
    std::vector<std::size_t> pictureBytes;
};

// Read when the factory runs, and the encoder copies what it needs in its constructor. A change to
// these values therefore takes effect at the next Start, not on an encoder that already exists.
struct Script {
    std::uint32_t negotiatedWidth = 1920;
    std::uint32_t negotiatedHeight = 1080;
    bool acceptBitrate = true;
    std::string createFailure;  // thrown by the factory when set
};

// Stands in for the backend encoder and touches no hardware. It holds the record by shared
// pointer, so what it noted can still be read after the session has dropped the encoder.
class RecordingEncoder final : public BackendVideoEncoder {
public:
    RecordingEncoder(std::shared_ptr<Recorded> recorded, const Script& script) : recorded_(std::move(recorded)) {
        format_.width = script.negotiatedWidth;
        format_.height = script.negotiatedHeight;
        format_.encoderName = "recording encoder";
        acceptBitrate_ = script.acceptBitrate;
    }
    VideoBackend::AccessUnit encode(std::span<const std::uint8_t> picture, std::uint64_t timestampNs,
                                    bool forceIdr) override {
        recorded_->timestamps.push_back(timestampNs);
        recorded_->forcedIdr.push_back(forceIdr);
        recorded_->pictureBytes.push_back(picture.size());
        VideoBackend::AccessUnit unit;
        // A four-byte start code and a two-byte HEVC NAL header, 6 bytes in all. The type sits in
        // bits 1 to 6 of the first header byte: 0x26 gives 19, an IDR picture, and 0x02 gives 1,
        // an ordinary one.
        unit.data = {0, 0, 0, 1, static_cast<std::uint8_t>(forceIdr ? 0x26 : 0x02), 0x01};
        // Another 6 bytes, of type 32 (0x40 >> 1), returned with every unit and not just with key
        // frames. This lets the tests see that the session itself decides when to put them in
        // front: 12 bytes for a key frame, 6 otherwise.
        unit.parameterSets = {0, 0, 0, 1, 0x40, 0x01};
        unit.keyFrame = forceIdr;
        unit.hasPicture = true;
        return unit;
    }
    bool setBitrate(std::uint32_t) override { return acceptBitrate_; }
    const VideoBackend::EncoderFormat& negotiatedFormat() const override { return format_; }

private:
    std::shared_ptr<Recorded> recorded_;
    VideoBackend::EncoderFormat format_;
    bool acceptBitrate_ = true;
};

class VideoEncoderSessionTest : public ::testing::Test {
protected:
    BackendEncoderFactory Factory() {
        // Captures the fixture, not copies of its fields, so each call sees the script as it is at
        // that moment.
        return [this](std::uint64_t nativeSize, std::uint32_t fps, const VideoBackend::VideoFormat& format,
                      std::uint32_t bitrate) -> std::unique_ptr<BackendVideoEncoder> {
            // Thrown before anything is recorded, so a failed creation leaves the record as it
            // was.
            if (!script.createFailure.empty()) {
                throw std::runtime_error(script.createFailure);
            }
            ++recorded->created;
            recorded->nativeSize = nativeSize;
            recorded->fps = fps;
            recorded->format = format;
            recorded->bitrate = bitrate;
            return std::make_unique<RecordingEncoder>(recorded, script);
        };
    }

    std::shared_ptr<Recorded> recorded = std::make_shared<Recorded>();
    Script script;
    // Declared last because Factory() captures the fixture: the record and script exist before the
    // session can call it, and they are destroyed after the session.
    VideoEncoderSession session{Factory()};
};

// One session runs through all the cases, so this also covers switching codec and chroma between a
// Stop and the next Start. The chroma "411" is not refused but falls back to 4:2:0. For H.264 the
// expected format is left empty, since no backend encoder is made to compare it with.
TEST_F(VideoEncoderSessionTest, FormatChoosesTheCodecPathAndChroma) {
    struct Case {
        const char* name;
        ShareScreenCodec codec;
        std::string profile, chroma;
        bool backend;
        VideoBackend::VideoFormat expected;
    };
    const Case cases[] = {
        {"h265 444", ShareScreenCodec::H265, "main", "444", true, {"h265", "main", ChromaFormat::Chroma444}},
        {"h265 422", ShareScreenCodec::H265, "main42210", "422", true, {"h265", "main42210", ChromaFormat::Chroma422}},
        {"h265 420", ShareScreenCodec::H265, "main", "420", true, {"h265", "main", ChromaFormat::Chroma420}},
        {"h265 unknown chroma", ShareScreenCodec::H265, "main", "411", true, {"h265", "main", ChromaFormat::Chroma420}},
        {"h264", ShareScreenCodec::H264, "main", "444", false, {}},
    };
    for (const Case& c : cases) {
        *recorded = Recorded{};
        session.SetFormat(c.codec, c.profile, c.chroma);
        ASSERT_TRUE(session.Start(1920, 1080, 60, 20'000'000, false)) << c.name << ": " << session.LastError();
        EXPECT_EQ(session.UsesVideoBackend(), c.backend) << c.name;
        EXPECT_TRUE(session.IsStarted()) << c.name;
        EXPECT_EQ(recorded->created, c.backend ? 1 : 0) << c.name;
        if (c.backend) {
            EXPECT_EQ(recorded->format, c.expected) << c.name;
            // The size travels as one 64-bit value with the height in the upper 32 bits and the
            // width in the lower 32. Swapping the halves would describe a 1080 by 1920 picture.
            EXPECT_EQ(recorded->nativeSize, (std::uint64_t{1080} << 32) | 1920) << c.name;
            EXPECT_EQ(recorded->bitrate, 20'000'000u) << c.name;
            EXPECT_EQ(session.EncoderName(), "recording encoder") << c.name;
            EXPECT_NE(session.GpuDevice(), nullptr) << c.name;
        }
        session.Stop();
        EXPECT_FALSE(session.IsStarted()) << c.name;
    }
}

TEST_F(VideoEncoderSessionTest, KeyFramesAndTimestampsOfTheBackendPath) {
    session.SetFormat(ShareScreenCodec::H265, "main", "420");
    ASSERT_TRUE(session.Start(1920, 1080, 60, 8'000'000, false));
    // A 1920 by 1080 NV12 picture takes 1920 * 1080 * 3 / 2 = 3,110,400 bytes. The 100 extra bytes
    // show that the session cuts the buffer to that length before handing it on.
    const std::vector<std::uint8_t> picture(1920 * 1080 * 3 / 2 + 100, 16);
    std::vector<bool> keyFrames;
    for (int i = 0; i < 4; ++i) {
        // The request must hold for exactly one picture: the third is forced and the fourth is
        // not. The first is forced without any request, because a stream has to open with an IDR.
        if (i == 2) {
            session.RequestKeyFrame();
        }
        H264EncodedFrame out;
        ASSERT_TRUE(session.EncodeNv12(picture, 1920, 1080, 1920, out)) << session.LastError();
        keyFrames.push_back(out.keyFrame);
        // A key frame carries its parameter sets in front.
        EXPECT_EQ(out.data.size(), out.keyFrame ? 12u : 6u);
        EXPECT_EQ(out.width, 1920);
    }
    EXPECT_EQ(recorded->forcedIdr, (std::vector<bool>{true, false, true, false}));
    EXPECT_EQ(keyFrames, recorded->forcedIdr);
    // Each time is worked out from the picture's index, as index * 1,000,000,000 / 60 rounded
    // down. Adding up a rounded step of 16,666,666 would give 33,333,332 for the third picture and
    // drift further from there.
    EXPECT_EQ(recorded->timestamps, (std::vector<std::uint64_t>{0, 16'666'666, 33'333'333, 50'000'000}));
    // Exactly one picture is handed over, however long the caller's buffer.
    EXPECT_EQ(recorded->pictureBytes.front(), 1920u * 1080 * 3 / 2);
    // A new start asks for an IDR again and counts from 0.
    ASSERT_TRUE(session.Start(1920, 1080, 60, 8'000'000, false));
    // This Start came without a Stop before it. The record was not cleared either, so the new
    // picture is the fifth entry and is read with back().
    H264EncodedFrame out;
    ASSERT_TRUE(session.EncodeNv12(picture, 1920, 1080, 1920, out));
    EXPECT_TRUE(recorded->forcedIdr.back());
    EXPECT_EQ(recorded->timestamps.back(), 0u);
}

// A start can fail in the factory, at the bitrate or at the GPU device. After the first two the
// session must hold no backend and no device, and an exception from the factory must surface as
// its own message, not escape from Start.
TEST_F(VideoEncoderSessionTest, BackendFailuresAreTheSessionsText) {
    struct Case {
        const char* name;
        Script script;
        bool started;
        std::string error;
    };
    const Case cases[] = {
        {"encoder does not open", {1920, 1080, true, "no hardware HEVC encoder"}, false, "no hardware HEVC encoder"},
        {"bitrate refused", {1920, 1080, false, ""}, false, "Hardware encoder rejected negotiated bitrate"},
    };
    for (const Case& c : cases) {
        script = c.script;
        session.SetFormat(ShareScreenCodec::H265, "main", "420");
        EXPECT_EQ(session.Start(1920, 1080, 60, 8'000'000, false), c.started) << c.name;
        EXPECT_EQ(session.LastError(), c.error) << c.name;
        EXPECT_FALSE(session.UsesVideoBackend()) << c.name;
        EXPECT_FALSE(session.IsStarted()) << c.name;
        EXPECT_EQ(session.GpuDevice(), nullptr) << c.name;
    }
    // Clears the scripted refusal so that the device is the only thing left to fail. The H.265
    // format set in the loop still applies, as a failed Start does not reset it.
    script = {};
    Gpu::TestHooks::FailNextDeviceCreation(Gpu::DXGI_ERROR_UNSUPPORTED);
    EXPECT_FALSE(session.Start(1920, 1080, 60, 8'000'000, false));
    EXPECT_EQ(session.LastError(), "Intel capture device unavailable");
    EXPECT_FALSE(session.UsesVideoBackend());
}

TEST_F(VideoEncoderSessionTest, PicturesMustMatchTheNegotiatedSizeAndBeWhole) {
    struct Case {
        const char* name;
        std::uint32_t negotiatedHeight;
        std::size_t bytes;
    };
    // The first case passes a whole 1080-line picture to an encoder that negotiated 1088 lines.
    // The second holds 3,110,399 bytes, one fewer than needed, and the third is empty.
    const Case cases[] = {
        {"1080 against 1088", 1088, 1920 * 1080 * 3 / 2},
        {"a byte short", 1080, 1920 * 1080 * 3 / 2 - 1},
        {"no bytes", 1080, 0},
    };
    for (const Case& c : cases) {
        script.negotiatedHeight = c.negotiatedHeight;
        session.SetFormat(ShareScreenCodec::H265, "main", "420");
        // Start succeeds even when the encoder negotiated another height; the difference is only
        // reported once a picture arrives.
        ASSERT_TRUE(session.Start(1920, 1080, 60, 8'000'000, false)) << c.name;
        const std::vector<std::uint8_t> picture(c.bytes, 16);
        H264EncodedFrame out;
        EXPECT_FALSE(session.EncodeNv12(picture, 1920, 1080, 1920, out)) << c.name;
        EXPECT_EQ(session.LastError(), kSizeDiffers) << c.name;
        EXPECT_TRUE(out.data.empty()) << c.name;
    }
    // The record is not reset between cases, so this shows that none of the refused pictures
    // reached the encoder.
    EXPECT_TRUE(recorded->timestamps.empty());
}

// Implements the frame interface without being a D3D11VideoFrame. Its size and pixel format agree
// with the captured frame, which leaves its type as the reason for the refusal.
class OtherFrame : public IGpuVideoFrame {
public:
    std::uint32_t Width() const override { return 64; }
    std::uint32_t Height() const override { return 64; }
    GpuFramePixelFormat PixelFormat() const override { return GpuFramePixelFormat::Bgra; }
};

TEST_F(VideoEncoderSessionTest, CapturedFramesOfAnotherKindAreRefused) {
    CapturedFrame frame;
    frame.width = 64;
    frame.height = 64;
    frame.gpuFrame = std::make_shared<OtherFrame>();
    Nv12Frame out;
    // Not started on the backend path: false without a text.
    EXPECT_FALSE(session.ConvertCapturedFrame(frame, out));
    session.SetFormat(ShareScreenCodec::H265, "main", "420");
    ASSERT_TRUE(session.Start(64, 64, 60, 8'000'000, false));
    // Neither the refused conversion before the start nor the start itself may leave a text
    // behind, so the message checked next belongs to the second conversion.
    EXPECT_EQ(session.LastError(), "");
    EXPECT_FALSE(session.ConvertCapturedFrame(frame, out));
    EXPECT_EQ(session.LastError(), "Incompatible capture frame");
}

// The texture is made on the session's own device because a Direct3D 11 resource can only be used
// with the device that created it. Returns null when the device is of another kind or holds no
// underlying Direct3D device.
std::shared_ptr<IGpuVideoFrame> BgraOn(const std::shared_ptr<IGpuVideoDevice>& device, std::uint32_t width,
                                       std::uint32_t height) {
    const auto d3d = std::dynamic_pointer_cast<D3D11VideoDevice>(device);
    if (!d3d || !d3d->device) {
        return nullptr;
    }
    return std::make_shared<D3D11VideoFrame>(Gpu::Testing::makeTexture(
        *d3d->device, Gpu::Testing::textureDesc(Gpu::DXGI_FORMAT_B8G8R8A8_UNORM, width, height),
        Gpu::Testing::solidBgra(width, height, 30, 160, 220)));
}

class RealEncoderSessionTest : public ::testing::Test {
protected:
    // The registry and the device options are scoped overrides, declared ahead of the session so
    // that they are in force when it is built and until it is gone.
    Media::ScopedTransformRegistry registry{
        Media::MakeSystemTransformRegistry(Media::AccelerationPolicy::PlatformEngines)};
    Gpu::ScopedDeviceOptions options{Gpu::DeviceOptions::forPolicy(Media::AccelerationPolicy::PlatformEngines)};
    VideoEncoderSession session;
};

TEST_F(RealEncoderSessionTest, H265ConvertsCapturedTexturesOfAnySizeAndEncodes) {
    session.SetFormat(ShareScreenCodec::H265, "main444", "444");
    ASSERT_TRUE(session.Start(1280, 720, 60, 20'000'000, true)) << session.LastError();
    EXPECT_TRUE(session.UsesVideoBackend());
    const auto device = session.GpuDevice();
    ASSERT_NE(device, nullptr);
    // The display's size, not the stream's; then a mode change.
    const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{1920, 1080}, {2560, 1440}};
    for (int i = 0; i < 2; ++i) {
        CapturedFrame frame;
        // The frame states the stream's size while its texture has the display's. The conversion
        // must scale, and a change of texture size midway must not need a new Start.
        frame.width = 1280;
        frame.height = 720;
        frame.gpuFrame = BgraOn(device, sizes[i].first, sizes[i].second);
        Nv12Frame nv12;
        ASSERT_TRUE(session.ConvertCapturedFrame(frame, nv12)) << sizes[i].first << ": " << session.LastError();
        EXPECT_EQ(nv12.width, 1280);
        EXPECT_EQ(nv12.height, 720);
        // With 4:4:4 the NV12 structure carries a row of four bytes per pixel, 1280 * 4 = 5120,
        // where real NV12 has one byte per pixel in a row. The same stride must be passed on to
        // the encoder.
        EXPECT_EQ(nv12.stride, 1280 * 4);
        ASSERT_EQ(nv12.bytes.size(), VideoBackend::frameByteSize(1280, 720, ChromaFormat::Chroma444));
        H264EncodedFrame out;
        ASSERT_TRUE(session.EncodeNv12(nv12.bytes, 1280, 720, 1280 * 4, out)) << session.LastError();
        // Only the first picture is sure to be a key frame with parameter sets. For the second
        // size it is enough that it converts and encodes.
        if (i > 0) {
            continue;
        }
        ASSERT_TRUE(out.keyFrame);
        const auto units = SplitAnnexB(out.data.data(), out.data.size());
        // Three parameter sets and at least one unit of picture data.
        ASSERT_GE(units.size(), 4u);
        // HEVC NAL types in the first header byte's bits 1..6: VPS 32, SPS 33, PPS 34.
        EXPECT_EQ((units[0].data[0] >> 1) & 0x3F, 32);
        EXPECT_EQ((units[1].data[0] >> 1) & 0x3F, 33);
        EXPECT_EQ((units[2].data[0] >> 1) & 0x3F, 34);
        const auto described = VideoBackend::videoNegotiation::describeFormat(out.data, true);
        EXPECT_EQ(described.At("profile").AsString(64), "main444");
        EXPECT_EQ(described.At("width").AsUint64(100000), 1280u);
        EXPECT_EQ(described.At("height").AsUint64(100000), 720u);
        const auto pictures = TestSupport::decodeStream("h265", {out.data});
        ASSERT_EQ(pictures.size(), 1u);
        EXPECT_EQ(pictures[0].width, 1280);
        EXPECT_EQ(pictures[0].height, 720);
    }
}

TEST_F(RealEncoderSessionTest, H264EncodesConvertedTexturesOfTheEncodersDevice) {
    session.SetFormat(ShareScreenCodec::H264, "main", "420");
    ASSERT_TRUE(session.Start(1280, 720, 60, 20'000'000, true)) << session.LastError();
    EXPECT_FALSE(session.UsesVideoBackend());
    const auto device = session.GpuDevice();
    ASSERT_NE(device, nullptr);
    // Here the test converts the texture itself and passes the GPU frame on, so the picture
    // reaches the H.264 encoder without a copy in system memory. The source texture has to come
    // from the session's device.
    const auto converter = CreateGpuBgraToNv12();
    std::shared_ptr<IGpuVideoFrame> nv12;
    ASSERT_TRUE(converter->Convert(BgraOn(device, 1920, 1080), 1280, 720, nv12)) << converter->LastError();
    H264EncodedFrame out;
    ASSERT_TRUE(session.EncodeGpuFrame(nv12, out)) << session.LastError();
    EXPECT_TRUE(out.keyFrame);
    // Type 5 is an H.264 IDR slice; H.264 keeps the type in the low five bits of the header byte,
    // unlike HEVC.
    EXPECT_TRUE(ContainsNalType(SplitAnnexB(out.data.data(), out.data.size()), 5));
}

// Uses no fixture because it needs the GPU-only policy in both the registry and the device options
// before the session is built.
TEST(GpuOnlyEncoderSessionTest, H265StartFailsWithTheBackendsText) {
    Media::ScopedTransformRegistry registry(Media::MakeSystemTransformRegistry(Media::AccelerationPolicy::GpuOnly));
    Gpu::ScopedDeviceOptions options(Gpu::DeviceOptions::gpuOnly());
    VideoEncoderSession session;
    session.SetFormat(ShareScreenCodec::H265, "main", "420");
    EXPECT_FALSE(session.Start(1280, 720, 60, 20'000'000, true));
    EXPECT_NE(session.LastError(), "");
    // Ruling out the device message shows that the start got past the device and failed at the
    // encoder. The exact wording is left open.
    EXPECT_NE(session.LastError(), "Intel capture device unavailable");
    EXPECT_FALSE(session.UsesVideoBackend());
}

}  // namespace
}  // namespace ShareScreen
