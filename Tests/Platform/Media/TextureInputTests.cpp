/*
 * Feeds NV12 textures to the H.264 encoder transform and checks which devices and textures it
 * accepts and that the right pixels are encoded. OpenEncoder prepares the transform, ManagerOf
 * wraps a device for it, and TextureSample turns a texture slice into input. A texture is accepted
 * only after the manager of its own device has been set. The encoded result comes back through
 * Pull and is decoded for comparison with the source gradient.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Platform/Gpu/Device.h"
#include "Platform/Gpu/DeviceOptions.h"
#include "Platform/Media/AvEncoderTransform.h"
#include "Platform/Media/CodecApi.h"
#include "Platform/Media/DxgiBuffer.h"
#include "Platform/Media/QueryInterface.h"
#include "Support/GpuTestSupport.h"
#include "Support/VideoTestStreams.h"

namespace {

using namespace Platform::Media;
namespace Gpu = Platform::Gpu;

// A picture is 96 * 64 * 3 / 2 = 9216 bytes when its rows are packed.
constexpr std::uint32_t kWidth = 96;
constexpr std::uint32_t kHeight = 64;

std::shared_ptr<MediaType> VideoType(const Guid& subtype) {
    std::shared_ptr<MediaType> type;
    MFCreateMediaType(&type);
    type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    type->SetGUID(MF_MT_SUBTYPE, subtype);
    MFSetAttributeSize(*type, MF_MT_FRAME_SIZE, kWidth, kHeight);
    MFSetAttributeRatio(*type, MF_MT_FRAME_RATE, 30, 1);
    type->SetUINT32(MF_MT_AVG_BITRATE, 2'000'000);
    return type;
}

// Sets the output type before the input type, since the input is judged against a chosen output.
// No streaming messages are sent, so these tests also rely on input being taken without them.
std::shared_ptr<Transform> OpenEncoder() {
    AvEncoderConfig config;
    config.codecName = "libx264";
    config.outputSubtype = MFVideoFormat_H264;
    config.inputSubtypes = {MFVideoFormat_NV12};
    config.preset = "superfast";
    auto transform = MakeAvEncoderTransform(config);
    std::shared_ptr<CodecApi> codec;
    QueryInterface(transform, &codec);
    // These two settings let a single picture come out at once; otherwise Pull could find nothing
    // after one input.
    codec->SetValue(CODECAPI_AVLowLatencyMode, PropVariant::Bool(true));
    codec->SetValue(CODECAPI_AVEncMPVDefaultBPictureCount, PropVariant::Ui4(0));
    EXPECT_EQ(transform->SetOutputType(0, VideoType(MFVideoFormat_H264), 0), S_OK);
    EXPECT_EQ(transform->SetInputType(0, VideoType(MFVideoFormat_NV12), 0), S_OK);
    return transform;
}

// ResetDevice needs the token that came with this very manager, so the two calls belong together.
std::shared_ptr<DxgiDeviceManager> ManagerOf(const std::shared_ptr<Gpu::Device>& device) {
    std::uint32_t token = 0;
    std::shared_ptr<DxgiDeviceManager> manager;
    EXPECT_EQ(MFCreateDXGIDeviceManager(&token, &manager), S_OK);
    EXPECT_EQ(manager->ResetDevice(device, token), S_OK);
    return manager;
}

// Luma rising left to right, a grey chroma plane.
std::vector<std::uint8_t> GradientNv12() {
    std::vector<std::uint8_t> bytes(kWidth * kHeight * 3 / 2, 128);
    for (std::uint32_t row = 0; row < kHeight; ++row) {
        for (std::uint32_t column = 0; column < kWidth; ++column) {
            // The brightest column is 32 + 95 * 2 = 222, so the ramp never wraps within a byte.
            bytes[row * kWidth + column] = static_cast<std::uint8_t>(32 + column * 2);
        }
    }
    return bytes;
}

std::shared_ptr<Sample> TextureSample(const std::shared_ptr<Gpu::Texture2D>& texture, std::uint32_t slice) {
    std::shared_ptr<MediaBuffer> buffer;
    EXPECT_EQ(MFCreateDXGISurfaceBuffer(texture, slice, false, &buffer), S_OK);
    std::shared_ptr<Sample> sample;
    MFCreateSample(&sample);
    sample->AddBuffer(buffer);
    sample->SetSampleTime(0);
    return sample;
}

// Supplies its own 1 MiB buffer, so it suits only a transform that leaves allocation to the
// caller. It expects a finished picture and records a failure if there is none.
std::vector<std::uint8_t> Pull(Transform& transform) {
    std::shared_ptr<MediaBuffer> memory;
    MFCreateMemoryBuffer(1 << 20, &memory);
    OutputDataBuffer output;
    MFCreateSample(&output.sample);
    output.sample->AddBuffer(memory);
    std::uint32_t status = 0;
    EXPECT_EQ(transform.ProcessOutput(0, std::span(&output, 1), &status), S_OK);
    std::vector<std::uint8_t> bytes;
    CopySampleBytes(*output.sample, &bytes);
    return bytes;
}

// Acceptance depends on the device behind the manager: the gpuOnly one is refused, and the refusal
// does not stop a suitable one from being set next.
TEST(EncoderTextureInput, TheDeviceManagerIsTakenOnlyForADeviceWithVideo) {
    auto transform = OpenEncoder();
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
    auto transform = OpenEncoder();
    ASSERT_EQ(transform->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER, ManagerOf(device)), S_OK);
    // The blank first slice makes a wrong slice visible, as its luma of 0 is far from the
    // gradient's minimum of 32.
    std::vector<std::uint8_t> slices(kWidth * kHeight * 3 / 2, 0);
    const std::vector<std::uint8_t> gradient = GradientNv12();
    slices.insert(slices.end(), gradient.begin(), gradient.end());
    auto texture = Gpu::Testing::makeTexture(
        *device, Gpu::Testing::textureDesc(Gpu::DXGI_FORMAT_NV12, kWidth, kHeight, Gpu::D3D11_BIND_RENDER_TARGET, 2),
        slices);
    ASSERT_GT(texture->rowPitch(), kWidth);
    // Watches the texture without keeping it alive, so the check below fails if the encoder still
    // owns a reference.
    std::weak_ptr<Gpu::Texture2D> watched = texture;
    ASSERT_EQ(transform->ProcessInput(0, TextureSample(texture, 1), 0), S_OK);
    texture.reset();
    EXPECT_TRUE(watched.expired());  // nothing of the encoder holds the texture after the call

    const auto pictures = TestSupport::decodeStream("h264", {Pull(*transform)});
    // Must be fatal, because the next line refers to the first element.
    ASSERT_EQ(pictures.size(), 1u);
    const std::vector<std::uint8_t>& planes = pictures[0].planes;
    // Compares 12 points of row 32, from 32 at column 0 to 208 at column 88, leaving 4 levels for
    // coding loss.
    for (std::uint32_t column = 0; column < kWidth; column += 8) {
        const int expected = gradient[kHeight / 2 * kWidth + column];
        EXPECT_NEAR(planes[kHeight / 2 * kWidth + column], expected, 4) << "column " << column;
    }
}

// Goes through the refusals in turn: no manager, a foreign device, a format other than NV12, and a
// width of 94 instead of 96. The first two concern the device and share one code; the last two
// concern the picture and share another.
TEST(EncoderTextureInput, TexturesTheEncoderCannotReadAreRefused) {
    auto device = Gpu::Device::create({});
    auto other = Gpu::Device::create({});
    auto transform = OpenEncoder();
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
    const auto smaller = Gpu::Testing::textureDesc(Gpu::DXGI_FORMAT_NV12, kWidth - 2, kHeight);
    EXPECT_EQ(transform->ProcessInput(0, TextureSample(Gpu::Testing::makeTexture(*device, smaller), 0), 0),
              E_INVALIDARG);
}

}  // namespace
