/*
 * Drives the H.264 encoder transform through its Media Foundation style interface, with pictures
 * held in plain memory and in NV12 textures. openEncoder negotiates the types and starts the
 * stream, each test then pushes a sample with ProcessInput, and pull or pullDecoded fetches what
 * came out. The order of calls matters: a synchronous transform holds one finished picture and
 * refuses more input until it is pulled. Pictures are checked by status codes, by sample
 * attributes, or by decoding the result and comparing its luma with the source. Texture tests must
 * also hand over a device manager before the first texture.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "Platform/Gpu/Device.h"
#include "Platform/Gpu/DeviceOptions.h"
#include "Platform/Media/Transforms/AvEncoderTransform.h"
#include "Platform/Media/Transforms/CodecApi.h"
#include "Platform/Media/Objects/DxgiBuffer.h"
#include "Platform/Media/Objects/MediaEvent.h"
#include "Platform/Media/Objects/QueryInterface.h"
#include "Support/Video/GpuTestSupport.h"
#include "Support/Media/VideoMediaType.h"
#include "Support/Video/VideoTestStreams.h"

namespace {

using namespace Platform::Media;

// Even dimensions are needed because NV12 halves the chroma in both directions. One 64x48 picture
// takes 64 * 48 = 3072 luma bytes plus 1536 chroma bytes, 4608 in all.
constexpr std::uint32_t kWidth = 64;
constexpr std::uint32_t kHeight = 48;

// The defaults match what picture() and GradientNv12() produce, so a test that passes its own size
// must build its own bytes too.
struct PictureSize {
    std::uint32_t width = kWidth;
    std::uint32_t height = kHeight;
    std::uint32_t bitrate = 1'000'000;
};

std::shared_ptr<MediaType> videoType(const Guid& subtype, const PictureSize& size = {}) {
    return TestSupport::VideoMediaType(subtype, size.width, size.height, 30, size.bitrate);
}

// Negotiates in the one order the transform accepts and checks the refusals on the way. The same
// NV12 input type fails before the output type is set and succeeds after it, while YUY2 fails
// because it is not in inputSubtypes. The checks are EXPECT and not ASSERT because a fatal
// assertion cannot be used in a function that returns a value.
std::shared_ptr<Transform> openEncoder(bool asynchronous, const PictureSize& size = {}) {
    AvEncoderConfig config;
    config.codecName = "libx264";
    config.outputSubtype = MFVideoFormat_H264;
    config.inputSubtypes = {MFVideoFormat_NV12};
    config.preset = "superfast";
    config.asynchronous = asynchronous;
    // Only the asynchronous variant hands out its own samples; pull reads this back from the
    // stream flags to decide who allocates.
    config.providesSamples = asynchronous;
    auto transform = MakeAvEncoderTransform(config);
    std::shared_ptr<CodecApi> codec;
    QueryInterface(transform, &codec);
    // Low latency and no B pictures keep the encoder from holding pictures back for lookahead or
    // reordering. Without them one ProcessInput would not have to yield one output, which the
    // tests here count on.
    codec->SetValue(CODECAPI_AVLowLatencyMode, PropVariant::Bool(true));
    codec->SetValue(CODECAPI_AVEncMPVDefaultBPictureCount, PropVariant::Ui4(0));
    EXPECT_EQ(transform->SetInputType(0, videoType(MFVideoFormat_NV12, size), 0), MF_E_TRANSFORM_TYPE_NOT_SET);
    EXPECT_EQ(transform->SetOutputType(0, videoType(MFVideoFormat_H264, size), 0), S_OK);
    EXPECT_EQ(transform->SetInputType(0, videoType(MFVideoFormat_YUY2, size), 0), MF_E_INVALIDMEDIATYPE);
    EXPECT_EQ(transform->SetInputType(0, videoType(MFVideoFormat_NV12, size), 0), S_OK);
    EXPECT_EQ(transform->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, nullptr), S_OK);
    EXPECT_EQ(transform->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, nullptr), S_OK);
    return transform;
}

// Builds a diagonal-like luma texture over neutral chroma (128). The time shifts the pattern, so
// pictures with different times usually differ: the first byte is 16 at time 0 and 16 + 333333 %
// 200 = 149 at time 333333. Luma stays within 16 to 215.
std::shared_ptr<Sample> picture(std::int64_t time) {
    std::vector<std::uint8_t> bytes(kWidth * kHeight * 3 / 2, 128);
    for (std::size_t i = 0; i < kWidth * kHeight; ++i) {
        bytes[i] = static_cast<std::uint8_t>(16 + (i * 7 + static_cast<std::size_t>(time)) % 200);
    }
    std::shared_ptr<Sample> sample;
    MakeSampleFromBytes(bytes, &sample);
    sample->SetSampleTime(time);
    return sample;
}

// Runs one ProcessOutput call and returns its code unjudged, so callers can test failures as well.
// When the caller has to bring the memory, *out is set even if the call fails, so a non-null
// sample is no sign of success; check the HRESULT.
HRESULT pull(Transform& transform, std::shared_ptr<Sample>* out, std::uint32_t bufferSize = 1 << 20) {
    OutputDataBuffer buffer;
    OutputStreamInfo info;
    transform.GetOutputStreamInfo(0, &info);
    // A transform that provides samples gets a null sample here and fills it in itself. Otherwise
    // a buffer of bufferSize bytes is attached, 1 MiB unless a test asks for less.
    if ((info.flags & MFT_OUTPUT_STREAM_PROVIDES_SAMPLES) == 0) {
        std::shared_ptr<MediaBuffer> memory;
        MFCreateMemoryBuffer(bufferSize, &memory);
        MFCreateSample(&buffer.sample);
        buffer.sample->AddBuffer(memory);
    }
    std::uint32_t status = 0;
    const HRESULT hr = transform.ProcessOutput(0, std::span(&buffer, 1), &status);
    *out = buffer.sample;
    return hr;
}

// The luma and chroma planes of the one picture the transform has ready, decoded with libavcodec.
std::vector<std::uint8_t> pullDecoded(Transform& transform) {
    std::shared_ptr<Sample> out;
    // The checks here do not stop the function, so a failure ends in an empty vector. Callers
    // assert that the result is not empty before they index into it.
    EXPECT_EQ(pull(transform, &out), S_OK);
    if (!out) {
        return {};
    }
    std::vector<std::uint8_t> accessUnit;
    CopySampleBytes(*out, &accessUnit);
    const auto pictures = TestSupport::decodeStream("h264", {accessUnit});
    EXPECT_EQ(pictures.size(), 1u);
    return pictures.empty() ? std::vector<std::uint8_t>{} : pictures[0].planes;
}

// Steps three pictures through a synchronous transform and checks the full cycle each time: input
// taken, second input refused, one output, then nothing left.
TEST(EncoderTransform, OnePictureInOnePictureOutWithItsTimeAndKeyFlag) {
    auto transform = openEncoder(false);
    std::shared_ptr<Sample> out;
    EXPECT_EQ(pull(*transform, &out), MF_E_TRANSFORM_NEED_MORE_INPUT);
    // Times are in units of 100 ns, so 333'333 is one frame at 30 frames per second and the
    // pictures carry 0, 333333 and 666666.
    for (std::int64_t i = 0; i < 3; ++i) {
        ASSERT_EQ(transform->ProcessInput(0, picture(i * 333'333), 0), S_OK);
        // Output is waiting: a synchronous transform takes no more input.
        EXPECT_EQ(transform->ProcessInput(0, picture(1), 0), MF_E_NOTACCEPTING);
        ASSERT_EQ(pull(*transform, &out), S_OK);
        // Starts at a value no picture uses, so a time that was never written cannot pass, not
        // even for the first picture at 0.
        std::int64_t time = -1;
        out->GetSampleTime(&time);
        EXPECT_EQ(time, i * 333'333);
        std::uint32_t clean = 0;
        out->GetUINT32(MFSampleExtension_CleanPoint, &clean);
        // Only the first picture opens the stream as a key frame; the two after it are predicted.
        EXPECT_EQ(clean, i == 0 ? 1u : 0u);
        EXPECT_EQ(pull(*transform, &out), MF_E_TRANSFORM_NEED_MORE_INPUT);
    }
    std::shared_ptr<MediaType> current;
    // Read after encoding: the output type now carries the sequence header that a muxer or decoder
    // needs.
    transform->GetOutputCurrentType(0, &current);
    std::uint32_t headerSize = 0;
    EXPECT_EQ(current->GetBlobSize(MF_MT_MPEG_SEQUENCE_HEADER, &headerSize), S_OK);
    EXPECT_GT(headerSize, 8u);
}

// Forces a key frame on the second picture, because the first is one anyway and would prove
// nothing.
TEST(EncoderTransform, ForcedKeyFrameAndBufferTooSmallAndDrain) {
    auto transform = openEncoder(false);
    std::shared_ptr<Sample> out;
    ASSERT_EQ(transform->ProcessInput(0, picture(0), 0), S_OK);
    ASSERT_EQ(pull(*transform, &out), S_OK);
    std::shared_ptr<CodecApi> codec;
    QueryInterface(transform, &codec);
    // The property takes a 32-bit unsigned value. A Bool is refused rather than converted, and an
    // unknown key gets a different code from a wrong value type.
    EXPECT_EQ(codec->SetValue(CODECAPI_AVEncVideoForceKeyFrame, PropVariant::Bool(true)), E_INVALIDARG);
    EXPECT_EQ(codec->SetValue(CODECAPI_AVEncVideoForceKeyFrame, PropVariant::Ui4(1)), S_OK);
    EXPECT_EQ(codec->SetValue(CodecApiKey{"NoSuchProperty"}, PropVariant::Ui4(1)), E_NOTIMPL);
    ASSERT_EQ(transform->ProcessInput(0, picture(1), 0), S_OK);
    // Too small a buffer keeps the packet for a second try.
    EXPECT_EQ(pull(*transform, &out, 4), MF_E_BUFFERTOOSMALL);
    // The retry returns the packet kept from the failed call, still marked as the forced key
    // frame.
    ASSERT_EQ(pull(*transform, &out), S_OK);
    std::uint32_t clean = 0;
    out->GetUINT32(MFSampleExtension_CleanPoint, &clean);
    EXPECT_EQ(clean, 1u);

    // Every picture was already pulled, so the drain has nothing to release and the next pull asks
    // for input at once.
    EXPECT_EQ(transform->ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, nullptr), S_OK);
    EXPECT_EQ(pull(*transform, &out), MF_E_TRANSFORM_NEED_MORE_INPUT);
    // The stream starts again after a drain.
    EXPECT_EQ(transform->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, nullptr), S_OK);
    ASSERT_EQ(transform->ProcessInput(0, picture(2), 0), S_OK);
    ASSERT_EQ(pull(*transform, &out), S_OK);
}

// Walks the event protocol of an asynchronous transform: unlock, wait for a request, give one
// picture, wait for the output event, pull, and get the next request.
TEST(EncoderTransform, AsynchronousTransformTakesInputOnlyWhenUnlockedAndAsked) {
    auto transform = openEncoder(true);
    std::shared_ptr<MediaEventGenerator> events;
    ASSERT_EQ(QueryInterface(transform, &events), S_OK);
    EXPECT_EQ(transform->ProcessInput(0, picture(0), 0), MF_E_TRANSFORM_ASYNC_LOCKED);
    std::shared_ptr<Attributes> attributes;
    transform->GetAttributes(&attributes);
    std::uint32_t async = 0;
    attributes->GetUINT32(MF_TRANSFORM_ASYNC, &async);
    EXPECT_EQ(async, 1u);
    // The caller sets this to declare that it understands the event model. Until then ProcessInput
    // answers MF_E_TRANSFORM_ASYNC_LOCKED, as checked above.
    attributes->SetUINT32(MF_TRANSFORM_ASYNC_UNLOCK, 1);

    // Returns the type of the next queued event, or 0 if there is none. The no-wait flag keeps an
    // empty queue from blocking the test, so an expected event must already be queued when this is
    // called.
    auto nextEvent = [&events] {
        std::shared_ptr<MediaEvent> event;
        std::uint32_t type = 0;
        if (Succeeded(events->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event))) {
            event->GetType(&type);
        }
        return type;
    };
    EXPECT_EQ(nextEvent(), METransformNeedInput);
    // One request stands at a time, so it allows exactly one picture; the second ProcessInput
    // below is refused.
    EXPECT_EQ(nextEvent(), 0u);
    ASSERT_EQ(transform->ProcessInput(0, picture(0), 0), S_OK);
    EXPECT_EQ(transform->ProcessInput(0, picture(1), 0), MF_E_NOTACCEPTING);
    EXPECT_EQ(nextEvent(), METransformHaveOutput);
    std::shared_ptr<Sample> out;
    ASSERT_EQ(pull(*transform, &out), S_OK);
    ASSERT_TRUE(out);  // provided by the transform
    EXPECT_EQ(nextEvent(), METransformNeedInput);
}

// Flat blocks above, a gradient and a fine 2x2 grey checker below: the key frame must keep
// the detail (variance-based adaptive quantisation left the checker at 35 dB).
TEST(EncoderTransform, KeyFramesKeepFineDetailBesideFlatAreas) {
    // At 30 frames per second, 20 Mbit/s averages about 83 kB a picture against 345,600 raw bytes.
    // That leaves ample room for the detail, so a loss points to how the bits are spread.
    const PictureSize size{640, 360, 20'000'000};
    auto transform = openEncoder(false, size);
    std::vector<std::uint8_t> bytes(size.width * size.height * 3 / 2, 128);
    for (std::uint32_t row = 0; row < size.height; ++row) {
        for (std::uint32_t column = 0; column < size.width; ++column) {
            // Squares of 2x2 pixels alternate by the parity of their column and row index. At row
            // 180, column 320 gives 160 + 90 = 250, even, so 110; column 322 gives 251, odd, so
            // 145.
            const std::uint32_t detail = (column / 2 + row / 2) % 2 ? 145 : 110;
            // The lower left half ramps from 16 at column 0 to 16 + 319 * 220 / 320 = 235 at
            // column 319; the right half holds the checker.
            const std::uint32_t lower = column < size.width / 2 ? 16 + column * 220 / (size.width / 2) : detail;
            bytes[row * size.width + column] =
                static_cast<std::uint8_t>(row < size.height / 2 ? 40 + (column / 32 + row / 32) % 6 * 30 : lower);
        }
    }
    std::shared_ptr<Sample> sample;
    MakeSampleFromBytes(bytes, &sample);
    sample->SetSampleTime(0);
    ASSERT_EQ(transform->ProcessInput(0, sample, 0), S_OK);
    const std::vector<std::uint8_t> planes = pullDecoded(*transform);
    ASSERT_FALSE(planes.empty());
    // Luma PSNR of the checker alone.
    double squares = 0;
    // Covers the lower right quarter only, so the easy flat areas cannot lift the average. The
    // same index serves both arrays, which relies on decoded rows being packed without padding.
    for (std::size_t row = size.height / 2; row < size.height; ++row) {
        for (std::size_t column = size.width / 2; column < size.width; ++column) {
            const std::size_t i = row * size.width + column;
            const double difference = double(planes[i]) - double(bytes[i]);
            squares += difference * difference;
        }
    }
    // Evaluated left to right this is 640 / 2 * 360 / 2 = 57600, the number of pixels summed
    // above.
    const double mse = squares / (size.width / 2 * size.height / 2);
    // 40 dB allows a mean squared error of up to 65025 / 10000, about 6.5. An exact match would
    // divide by zero, so it counts as 99 dB.
    EXPECT_GE(mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse), 40.0) << mse;
}

// --- NV12 textures as input ------------------------------------------------------------

namespace Gpu = Platform::Gpu;

// The token issued at creation must be passed back to ResetDevice, which ties the device to this
// manager.
std::shared_ptr<DxgiDeviceManager> ManagerOf(const std::shared_ptr<Gpu::Device>& device) {
    std::uint32_t token = 0;
    std::shared_ptr<DxgiDeviceManager> manager;
    EXPECT_EQ(MFCreateDXGIDeviceManager(&token, &manager), S_OK);
    EXPECT_EQ(manager->ResetDevice(device, token), S_OK);
    return manager;
}

// Luma rising left to right (2 levels a column), a grey chroma plane.
std::vector<std::uint8_t> GradientNv12() {
    std::vector<std::uint8_t> bytes(kWidth * kHeight * 3 / 2, 128);
    for (std::uint32_t row = 0; row < kHeight; ++row) {
        for (std::uint32_t column = 0; column < kWidth; ++column) {
            bytes[row * kWidth + column] = static_cast<std::uint8_t>(32 + column * 2);
        }
    }
    return bytes;
}

// Wraps one array slice of a texture as the only buffer of a sample, so ProcessInput takes it just
// like a picture in memory.
std::shared_ptr<Sample> TextureSample(const std::shared_ptr<Gpu::Texture2D>& texture, std::uint32_t slice) {
    std::shared_ptr<MediaBuffer> buffer;
    EXPECT_EQ(MFCreateDXGISurfaceBuffer(texture, slice, false, &buffer), S_OK);
    std::shared_ptr<Sample> sample;
    MFCreateSample(&sample);
    sample->AddBuffer(buffer);
    sample->SetSampleTime(0);
    return sample;
}

// A device created with gpuOnly options is refused, one with the default options is accepted, and
// a null manager is a valid message too.
TEST(EncoderTextureInput, TheDeviceManagerIsTakenOnlyForADeviceWithVideo) {
    auto transform = openEncoder(false);
    auto withVideo = Gpu::Device::create({});
    auto basic = Gpu::Device::create(Gpu::DeviceOptions::gpuOnly());
    EXPECT_EQ(transform->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER, ManagerOf(basic)), MF_E_UNSUPPORTED_D3D_TYPE);
    EXPECT_EQ(transform->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER, ManagerOf(withVideo)), S_OK);
    EXPECT_EQ(transform->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER, nullptr), S_OK);
}

// A padded row pitch (96 bytes stored at 256) and the second slice of an array: the
// encoder must read the planes where the texture keeps them.
TEST(EncoderTextureInput, AnNv12SliceOfTheDeviceIsEncodedInPlace) {
    auto device = Gpu::Device::create({});
    auto transform = openEncoder(false);
    ASSERT_EQ(transform->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER, ManagerOf(device)), S_OK);
    // Slice 0 is all zero and the gradient follows it from byte 4608. Reading the wrong slice
    // would give luma near 0 where at least 32 is expected.
    std::vector<std::uint8_t> slices(kWidth * kHeight * 3 / 2, 0);
    const std::vector<std::uint8_t> gradient = GradientNv12();
    slices.insert(slices.end(), gradient.begin(), gradient.end());
    auto texture = Gpu::Testing::makeTexture(
        *device, Gpu::Testing::textureDesc(Gpu::DXGI_FORMAT_NV12, kWidth, kHeight, Gpu::D3D11_BIND_RENDER_TARGET, 2),
        slices);
    // Guards the test itself: with a pitch equal to the width there would be no padding to get
    // wrong.
    ASSERT_GT(texture->rowPitch(), kWidth);
    std::weak_ptr<Gpu::Texture2D> watched = texture;
    ASSERT_EQ(transform->ProcessInput(0, TextureSample(texture, 1), 0), S_OK);
    // The sample was a temporary and is already gone, so this drops the last reference held by the
    // test. The output is pulled only afterwards, and so cannot depend on the texture.
    texture.reset();
    EXPECT_TRUE(watched.expired());  // nothing of the encoder holds the texture after the call

    const std::vector<std::uint8_t> planes = pullDecoded(*transform);
    ASSERT_FALSE(planes.empty());
    // Samples the middle row at every eighth column. Expected values rise by 16 from one sample to
    // the next, so the tolerance of 4 absorbs coding loss but not a shift of three columns, which
    // is 6 levels.
    for (std::uint32_t column = 0; column < kWidth; column += 8) {
        const int expected = gradient[kHeight / 2 * kWidth + column];
        EXPECT_NEAR(planes[kHeight / 2 * kWidth + column], expected, 4) << "column " << column;
    }
}

// A texture with no manager set or from another device is answered with the D3D code; a wrong
// format or size on the right device is an invalid argument.
TEST(EncoderTextureInput, TexturesTheEncoderCannotReadAreRefused) {
    auto device = Gpu::Device::create({});
    auto other = Gpu::Device::create({});
    auto transform = openEncoder(false);
    const auto nv12 = Gpu::Testing::textureDesc(Gpu::DXGI_FORMAT_NV12, kWidth, kHeight);
    // Before any device manager.
    EXPECT_EQ(transform->ProcessInput(0, TextureSample(Gpu::Testing::makeTexture(*device, nv12), 0), 0),
              MF_E_UNSUPPORTED_D3D_TYPE);
    ASSERT_EQ(transform->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER, ManagerOf(device)), S_OK);
    EXPECT_EQ(transform->ProcessInput(0, TextureSample(Gpu::Testing::makeTexture(*other, nv12), 0), 0),
              MF_E_UNSUPPORTED_D3D_TYPE);
    const auto bgra = Gpu::Testing::textureDesc(Gpu::DXGI_FORMAT_B8G8R8A8_UNORM, kWidth, kHeight);
    EXPECT_EQ(transform->ProcessInput(0, TextureSample(Gpu::Testing::makeTexture(*device, bgra), 0), 0),
              E_INVALIDARG);
    // Two columns less keeps the width even, so the texture is still valid NV12 and only the
    // mismatch with the negotiated size is tested.
    const auto smaller = Gpu::Testing::textureDesc(Gpu::DXGI_FORMAT_NV12, kWidth - 2, kHeight);
    EXPECT_EQ(transform->ProcessInput(0, TextureSample(Gpu::Testing::makeTexture(*device, smaller), 0), 0),
              E_INVALIDARG);
}

}  // namespace
