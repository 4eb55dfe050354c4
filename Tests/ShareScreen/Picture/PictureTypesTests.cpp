/*
 * Checks the types that carry pictures between the stages: which size and format a GPU frame
 * reports, how long it keeps its texture and owner alive, and what a copy of a captured frame
 * shares. A table drives the size and format cases through frames built on real test textures. The
 * lifetime tests watch through weak pointers, which do not keep anything alive themselves. Move
 * and interface properties are checked at compile time.
 */
#include <gtest/gtest.h>

#include <memory>
#include <type_traits>
#include <utility>

#include "Support/Video/GpuTestSupport.h"
#include "ShareScreen/Picture/CapturedFrame.h"
#include "ShareScreen/Picture/D3D11VideoFrame.h"
#include "ShareScreen/Picture/GpuBgraToNv12.h"
#include "ShareScreen/Picture/H264EncodedFrame.h"
#include "ShareScreen/Picture/Nv12Frame.h"

namespace ShareScreen {
namespace {

using namespace Platform::Gpu;
using Platform::Gpu::Testing::makeTexture;
using Platform::Gpu::Testing::textureDesc;

// Queues hand pictures on by moving; a throwing move would make them copy instead.
static_assert(std::is_nothrow_move_assignable_v<Nv12Frame> && std::is_nothrow_move_constructible_v<Nv12Frame>);
static_assert(std::is_nothrow_move_assignable_v<H264EncodedFrame>);
// CreateGpuBgraToNv12 hands out a unique_ptr to this interface, so deleting through it needs the
// virtual destructor.
static_assert(std::is_abstract_v<IGpuBgraToNv12> && std::has_virtual_destructor_v<IGpuBgraToNv12>);

// One texture layout, the slice and overrides given to the frame, and what it must report. An
// override of 0 means the texture's own size: 1920x1088 is reported as it is, but as 1920x1080
// with overrides.
struct PictureCase {
    const char* name;
    DXGI_FORMAT format;
    std::uint32_t textureWidth, textureHeight, arraySize;
    std::int32_t slice, widthOverride, heightOverride;
    std::uint32_t width, height;
    GpuFramePixelFormat pixelFormat;
};

class PictureTypesTest : public ::testing::TestWithParam<PictureCase> {};

TEST_P(PictureTypesTest, FrameReportsSizeAndFormatOfItsSlice) {
    const PictureCase& c = GetParam();
    auto device = Device::create(DeviceOptions{});
    // The 0 is the bind flags; the array size follows it, so that slices 2 and 3 of the padded
    // cases exist.
    auto texture = makeTexture(*device, textureDesc(c.format, c.textureWidth, c.textureHeight, 0, c.arraySize));
    ASSERT_TRUE(texture);
    auto frame = std::make_shared<D3D11VideoFrame>(texture, c.slice, nullptr, c.widthOverride, c.heightOverride);
    EXPECT_EQ(frame->Width(), c.width);
    EXPECT_EQ(frame->Height(), c.height);
    EXPECT_EQ(frame->PixelFormat(), c.pixelFormat);
    EXPECT_EQ(frame->desc.Format, c.format);
    // The slice number serves directly as the subresource index.
    EXPECT_EQ(frame->subresourceIndex, c.slice);
    // Through the interface, as every user but the render window reaches it.
    const IGpuVideoFrame& face = *frame;
    EXPECT_EQ(face.PixelFormat(), c.pixelFormat);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PictureTypesTest,
    ::testing::Values(
        PictureCase{"Bgra", DXGI_FORMAT_B8G8R8A8_UNORM, 64, 32, 1, 0, 0, 0, 64, 32, GpuFramePixelFormat::Bgra},
        PictureCase{"Nv12", DXGI_FORMAT_NV12, 64, 32, 1, 0, 0, 0, 64, 32, GpuFramePixelFormat::Nv12},
        PictureCase{"Ayuv", DXGI_FORMAT_AYUV, 64, 32, 1, 0, 0, 0, 64, 32, GpuFramePixelFormat::Ayuv},
        PictureCase{"Yuy2", DXGI_FORMAT_YUY2, 64, 32, 1, 0, 0, 0, 64, 32, GpuFramePixelFormat::Yuy2},
        PictureCase{"UnlistedRgba", DXGI_FORMAT_R8G8B8A8_UNORM, 64, 32, 1, 0, 0, 0, 64, 32,
                    GpuFramePixelFormat::Bgra},
        PictureCase{"PaddedSliceWithOverrides", DXGI_FORMAT_NV12, 1920, 1088, 4, 2, 1920, 1080, 1920, 1080,
                    GpuFramePixelFormat::Nv12},
        PictureCase{"PaddedSliceWithoutOverrides", DXGI_FORMAT_NV12, 1920, 1088, 4, 3, 0, 0, 1920, 1088,
                    GpuFramePixelFormat::Nv12}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// Uses the raw DXGI_FORMAT numbers, so the mapping is tied to the values and not just to the
// enumerators' names. Formats without an entry of their own, here 28 and 0, fall back to Bgra.
TEST(PictureTypes, FormatNumbersMapAsTheTableSays) {
    const std::pair<std::uint32_t, GpuFramePixelFormat> table[] = {
        {87, GpuFramePixelFormat::Bgra}, {103, GpuFramePixelFormat::Nv12}, {100, GpuFramePixelFormat::Ayuv},
        {107, GpuFramePixelFormat::Yuy2}, {28, GpuFramePixelFormat::Bgra}, {0, GpuFramePixelFormat::Bgra}};
    for (const auto& [number, expected] : table) {
        EXPECT_EQ(PixelFormatOf(static_cast<DXGI_FORMAT>(number)), expected) << number;
        EXPECT_EQ(static_cast<std::uint32_t>(expected), static_cast<std::uint32_t>(PixelFormatOf(
                                                            static_cast<DXGI_FORMAT>(number))));
    }
    // Pins the enumerator's numeric value, so reordering the enum fails here.
    EXPECT_EQ(static_cast<std::uint32_t>(GpuFramePixelFormat::Yuy2), 3u);
}

// The frame shares ownership of both the texture and an unrelated object, and must release both
// with its last holder, not earlier.
TEST(PictureTypes, KeepAliveAndTextureLiveExactlyAsLongAsTheFrame) {
    auto device = Device::create(DeviceOptions{});
    auto texture = makeTexture(*device, textureDesc(DXGI_FORMAT_NV12, 64, 64));
    auto owner = std::make_shared<int>(7);
    std::weak_ptr<int> watchedOwner = owner;
    std::weak_ptr<Texture2D> watchedTexture = texture;
    std::shared_ptr<IGpuVideoFrame> frame =
        std::make_shared<D3D11VideoFrame>(std::move(texture), 0, std::move(owner), 0, 0);
    // Both pointers were moved into the frame and are already null; the resets make plain that the
    // test itself holds no reference when the checks run.
    texture.reset();
    owner.reset();
    EXPECT_FALSE(watchedOwner.expired());
    EXPECT_FALSE(watchedTexture.expired());
    // Two holders share one frame, so dropping the first must free nothing.
    auto secondHolder = frame;
    frame.reset();
    EXPECT_FALSE(watchedOwner.expired()) << "another holder still has the frame";
    secondHolder.reset();
    EXPECT_TRUE(watchedOwner.expired());
    EXPECT_TRUE(watchedTexture.expired());
}

TEST(PictureTypes, DeviceCastsBackToItsDirect3DFace) {
    auto device = Device::create(DeviceOptions{});
    std::shared_ptr<IGpuVideoDevice> face = std::make_shared<D3D11VideoDevice>(device);
    auto cast = std::dynamic_pointer_cast<D3D11VideoDevice>(face);
    ASSERT_TRUE(cast);
    EXPECT_EQ(cast->device, device);

    // A device of another kind must give null from the cast, which is why users have to test the
    // result before they reach for the Direct3D device.
    class OtherDevice : public IGpuVideoDevice {};
    std::shared_ptr<IGpuVideoDevice> other = std::make_shared<OtherDevice>();
    EXPECT_FALSE(std::dynamic_pointer_cast<D3D11VideoDevice>(other));
}

TEST(PictureTypes, CopiedCapturedFrameCopiesBytesAndSharesTheGpuFrame) {
    auto device = Device::create(DeviceOptions{});
    // The captured size deliberately differs from the texture's: 1280x720 over 1920x1080. The copy
    // must keep both, since neither is derived from the other.
    CapturedFrame gpu{1280, 720, {}, std::make_shared<D3D11VideoFrame>(
                                         makeTexture(*device, textureDesc(DXGI_FORMAT_B8G8R8A8_UNORM, 1920, 1080)))};
    const CapturedFrame gpuCopy = gpu;
    EXPECT_EQ(gpuCopy.gpuFrame, gpu.gpuFrame);
    // Exactly two owners, the original and the copy; a third would mean a hidden reference, and
    // one a duplicated frame.
    EXPECT_EQ(gpu.gpuFrame.use_count(), 2);
    EXPECT_EQ(gpuCopy.width, 1280);
    EXPECT_EQ(gpuCopy.gpuFrame->Width(), 1920u);

    CapturedFrame memory{2, 1, {1, 2, 3, 255, 4, 5, 6, 255}, nullptr};
    CapturedFrame memoryCopy = memory;
    memoryCopy.bgra[0] = 9;
    EXPECT_EQ(memory.bgra[0], 1) << "the bytes are copied, not shared";

    const CapturedFrame empty;
    EXPECT_EQ(empty.width, 0);
    EXPECT_TRUE(empty.bgra.empty());
    EXPECT_FALSE(empty.gpuFrame);
}

// A null texture is allowed and gives size 0x0. The format still reads Bgra, the same fallback as
// for format 0, so the format alone does not tell whether there is a picture.
TEST(PictureTypes, FrameWithoutTextureReportsNothing) {
    D3D11VideoFrame frame(nullptr);
    EXPECT_EQ(frame.Width(), 0u);
    EXPECT_EQ(frame.Height(), 0u);
    EXPECT_EQ(frame.PixelFormat(), GpuFramePixelFormat::Bgra);
}

}  // namespace
}  // namespace ShareScreen
