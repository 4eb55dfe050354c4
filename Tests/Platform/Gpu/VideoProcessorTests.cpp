/*
 * Pushes small pictures with known colours through the GPU layer and checks the bytes that come
 * back. The conversion and rotation tests build a texture with makeTexture, run it through
 * Testing::blit with a wanted format, size and rotation, and compare the result with a table or
 * with a computed pixel position. The capability test does no drawing: it narrows DeviceOptions
 * and asks the enumerator what it would accept. The last test scales a picture through a Direct2D
 * effect into a texture and reads that texture back. Each test creates its own devices, so nothing
 * carries over between tests.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "Platform/Gpu/Device.h"
#include "Platform/Gpu/Direct2D.h"
#include "Support/Video/GpuTestSupport.h"

namespace Platform::Gpu {
namespace {

using Testing::BlitRequest;
using Testing::makeTexture;
using Testing::solidBgra;
using Testing::textureDesc;

struct Primary {
    const char* name;
    // Input colour in the order the bytes have in a B8G8R8A8 texture, which is also the argument
    // order of solidBgra.
    std::uint8_t b, g, r;
    // Expected output for that colour. Luma is compared exactly, while the subsampled layouts get
    // a tolerance of 1 on u and v.
    std::uint8_t y, u, v;
};

// BT.709 studio-range values of the full-range primaries.
constexpr Primary kPrimaries[] = {
    {"black", 0, 0, 0, 16, 128, 128},
    {"white", 255, 255, 255, 235, 128, 128},
    {"red", 0, 0, 255, 63, 102, 240},
    {"blue", 255, 0, 0, 32, 240, 118},
};

// Takes ints so that the difference of two bytes can go below zero instead of wrapping. A miss is
// recorded without ending the test, so the remaining layouts and colours are still checked.
void expectNear(int actual, int expected, int tolerance, const std::string& where) {
    EXPECT_LE(std::abs(actual - expected), tolerance) << where << ": " << actual << " vs " << expected;
}

TEST(GpuVideoProcessorTest, BgraPrimariesBecomeStudioRangeYuvInEveryLayout) {
    auto device = Device::create({});
    for (const Primary& p : kPrimaries) {
        auto input = makeTexture(*device, textureDesc(DXGI_FORMAT_B8G8R8A8_UNORM, 4, 2, D3D11_BIND_RENDER_TARGET),
                                 solidBgra(4, 2, p.b, p.g, p.r));
        const std::string name = p.name;

        const auto nv12 = Testing::blit(*device, input, {DXGI_FORMAT_NV12, 4, 2});
        // 4x2 in NV12 is 8 luma bytes plus one half-height row of two U,V pairs: 8 + 4 = 12. The
        // assertion also keeps the indexing below in range.
        ASSERT_EQ(nv12.size(), 12u);
        for (int i = 0; i < 8; ++i) {
            EXPECT_EQ(nv12[i], p.y) << name << " NV12 luma";
        }
        // The chroma plane starts right after the 8 luma bytes, with U ahead of V. The first pair
        // stands for the whole picture because the input is one flat colour.
        expectNear(nv12[8], p.u, 1, name + " NV12 U");
        expectNear(nv12[9], p.v, 1, name + " NV12 V");

        const auto yuy2 = Testing::blit(*device, input, {DXGI_FORMAT_YUY2, 4, 2});
        // YUY2 packs two pixels into the four bytes Y0 U Y1 V, so 4 * 2 pixels take 16 bytes.
        ASSERT_EQ(yuy2.size(), 16u);
        EXPECT_EQ(yuy2[0], p.y) << name << " YUY2 Y0";
        EXPECT_EQ(yuy2[2], p.y) << name << " YUY2 Y1";
        expectNear(yuy2[1], p.u, 1, name + " YUY2 U");
        expectNear(yuy2[3], p.v, 1, name + " YUY2 V");

        const auto ayuv = Testing::blit(*device, input, {DXGI_FORMAT_AYUV, 4, 2});
        // Four bytes per pixel make 32, stored as V, U, Y, A. No pixels share chroma in this
        // layout, and its values are compared without a tolerance.
        ASSERT_EQ(ayuv.size(), 32u);
        EXPECT_EQ(ayuv[0], p.v) << name << " AYUV V";
        EXPECT_EQ(ayuv[1], p.u) << name << " AYUV U";
        EXPECT_EQ(ayuv[2], p.y) << name << " AYUV Y";
        EXPECT_EQ(ayuv[3], 255) << name << " AYUV A";
    }
}

TEST(GpuVideoProcessorTest, QuarterTurnMovesTheCornerPixel) {
    auto device = Device::create({});
    // 4x2 picture, black but for a red top-left pixel.
    auto pixels = solidBgra(4, 2, 0, 0, 0);
    // Byte 2 of a BGRA pixel is red, so this changes the first pixel alone.
    pixels[2] = 255;
    auto input = makeTexture(*device, textureDesc(DXGI_FORMAT_B8G8R8A8_UNORM, 4, 2), pixels);
    struct Case {
        // x and y say where the red pixel must land in the rotated output. Width and height
        // describe that output, so they are swapped for the odd quarter turns.
        std::uint32_t rotation, width, height, x, y;
    };
    // Clockwise: top-left goes to top-right, bottom-right, bottom-left.
    for (const Case& c : {Case{1, 2, 4, 1, 0}, Case{2, 4, 2, 3, 1}, Case{3, 2, 4, 0, 3}}) {
        // For rotation 1 the 4x2 input becomes 2 wide and 4 high, and source pixel (0,0) must
        // arrive at (1,0), which puts its red byte at (0 * 2 + 1) * 4 + 2 = 6.
        const auto out = Testing::blit(*device, input, {DXGI_FORMAT_B8G8R8A8_UNORM, c.width, c.height, 0, c.rotation});
        ASSERT_EQ(out.size(), std::size_t{c.width} * c.height * 4);
        for (std::uint32_t y = 0; y < c.height; ++y) {
            for (std::uint32_t x = 0; x < c.width; ++x) {
                // Checks the red byte at every position, so a second copy of the corner pixel
                // fails just as a missing one does.
                EXPECT_EQ(out[(y * c.width + x) * 4 + 2], (x == c.x && y == c.y) ? 255 : 0)
                    << "rotation " << c.rotation << " at " << x << "," << y;
            }
        }
    }
}

TEST(GpuVideoProcessorTest, RefusedAnswersComeFromTheOptions) {
    DeviceOptions options;
    // NV12 is listed for input alone and BGRA for output alone, so the flag checks below can tell
    // the two lists apart.
    options.processorInputs = {DXGI_FORMAT_NV12};
    options.processorOutputs = {DXGI_FORMAT_B8G8R8A8_UNORM};
    options.colorSpaceConversion = false;
    options.featureCaps = 0;
    auto device = Device::create(options);
    std::shared_ptr<VideoDevice> video;
    ASSERT_EQ(device->QueryVideoDevice(&video), S_OK);
    VideoProcessorContentDesc content{};
    content.InputWidth = content.OutputWidth = 16;
    content.InputHeight = content.OutputHeight = 16;
    std::shared_ptr<VideoProcessorEnumerator> enumerator;
    ASSERT_EQ(video->CreateVideoProcessorEnumerator(content, &enumerator), S_OK);
    std::uint32_t flags = 0;
    ASSERT_EQ(enumerator->CheckVideoProcessorFormat(DXGI_FORMAT_B8G8R8A8_UNORM, &flags), S_OK);
    // Compared for equality, not masked: an extra input bit on an output-only format must fail
    // too.
    EXPECT_EQ(flags, D3D11_VIDEO_PROCESSOR_FORMAT_SUPPORT_OUTPUT);
    ASSERT_EQ(enumerator->CheckVideoProcessorFormat(DXGI_FORMAT_NV12, &flags), S_OK);
    EXPECT_EQ(flags, D3D11_VIDEO_PROCESSOR_FORMAT_SUPPORT_INPUT);
    // Starts as the opposite of the expected answer, so the check below fails if the call leaves
    // it untouched.
    bool supported = true;
    // A conversion that is not supported is no error here: the call returns S_OK and the answer is
    // in the last argument.
    ASSERT_EQ(enumerator->CheckVideoProcessorFormatConversion(DXGI_FORMAT_NV12, DXGI_COLOR_SPACE_YCBCR_STUDIO_G22_LEFT_P709,
                                                              DXGI_FORMAT_B8G8R8A8_UNORM,
                                                              DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P709, &supported),
              S_OK);
    EXPECT_FALSE(supported);
    VideoProcessorCaps caps;
    ASSERT_EQ(enumerator->GetVideoProcessorCaps(&caps), S_OK);
    EXPECT_EQ(caps.FeatureCaps & D3D11_VIDEO_PROCESSOR_FEATURE_CAPS_ROTATION, 0u);

    // Asks the same question of a device with default options, which shows that the refusal above
    // came from the options and not from the formats. The supported flag is still false at this
    // point, so the new answer must be written.
    auto healthy = Device::create({});
    ASSERT_EQ(healthy->QueryVideoDevice(&video), S_OK);
    ASSERT_EQ(video->CreateVideoProcessorEnumerator(content, &enumerator), S_OK);
    ASSERT_EQ(enumerator->CheckVideoProcessorFormatConversion(DXGI_FORMAT_NV12, DXGI_COLOR_SPACE_YCBCR_STUDIO_G22_LEFT_P709,
                                                              DXGI_FORMAT_B8G8R8A8_UNORM,
                                                              DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P709, &supported),
              S_OK);
    EXPECT_TRUE(supported);
}

TEST(GpuScaleEffectTest, BicubicScaleOfAFlatPictureStaysFlatAndNeedsAShaderResourceInput) {
    auto device = Device::create({});
    // The Direct2D objects are made in a fixed chain: the DXGI device comes from the GPU device,
    // the Direct2D device from factory and DXGI device, and the context from the Direct2D device.
    std::shared_ptr<DxgiDevice> dxgi;
    ASSERT_EQ(device->QueryDxgiDevice(&dxgi), S_OK);
    std::shared_ptr<D2DFactory> factory;
    ASSERT_EQ(D2D1CreateFactory(D2D1_FACTORY_TYPE_SINGLE_THREADED, &factory), S_OK);
    std::shared_ptr<D2DDevice> d2dDevice;
    ASSERT_EQ(factory->CreateDevice(dxgi, &d2dDevice), S_OK);
    std::shared_ptr<D2DDeviceContext> context;
    ASSERT_EQ(d2dDevice->CreateDeviceContext(0, &context), S_OK);

    auto output = makeTexture(*device, textureDesc(DXGI_FORMAT_B8G8R8A8_UNORM, 24, 12,
                                                   D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE));
    D2DBitmapProperties1 targetProperties;
    // Marks the bitmap as something to draw into and never as a source. The pixels are read back
    // later through the texture beneath it.
    targetProperties.options = D2D1_BITMAP_OPTIONS_TARGET | D2D1_BITMAP_OPTIONS_CANNOT_DRAW;
    std::shared_ptr<D2DBitmap> target;
    ASSERT_EQ(context->CreateBitmapFromDxgiSurface(output, targetProperties, &target), S_OK);
    context->SetTarget(target);

    // A cubic filter whose weights add up to one leaves a flat colour unchanged, so the result can
    // be compared byte for byte without knowing the kernel.
    const auto flat = solidBgra(32, 16, 40, 120, 200);
    auto unbound = makeTexture(*device, textureDesc(DXGI_FORMAT_B8G8R8A8_UNORM, 32, 16), flat);
    std::shared_ptr<D2DBitmap> input;
    // This texture has the same size, format and pixels as the readable one below. The missing
    // shader-resource bind flag is what makes the call fail.
    EXPECT_EQ(context->CreateBitmapFromDxgiSurface(unbound, {}, &input), E_INVALIDARG);
    auto readable = makeTexture(*device, textureDesc(DXGI_FORMAT_B8G8R8A8_UNORM, 32, 16, D3D11_BIND_SHADER_RESOURCE), flat);
    ASSERT_EQ(context->CreateBitmapFromDxgiSurface(readable, {}, &input), S_OK);

    std::shared_ptr<D2DScaleEffect> effect;
    ASSERT_EQ(context->CreateScaleEffect(&effect), S_OK);
    // Both factors are 0.75, so the 32x16 input fills the 24x12 target exactly and no border is
    // left to compare.
    ASSERT_EQ(effect->SetScale(24.0f / 32.0f, 12.0f / 16.0f), S_OK);
    ASSERT_EQ(effect->SetInterpolationMode(D2D1_SCALE_INTERPOLATION_MODE_HIGH_QUALITY_CUBIC), S_OK);
    effect->SetInput(0, input);
    context->BeginDraw();
    // The cubic scaling is done inside the effect; the nearest-neighbour mode belongs to the draw
    // of its result, which is already at target size. Source copy replaces the target's pixels
    // instead of blending with whatever it held.
    context->DrawImage(*effect, 0, 0, {0, 0, 24, 12}, D2D1_INTERPOLATION_MODE_NEAREST_NEIGHBOR,
                       D2D1_COMPOSITE_MODE_SOURCE_COPY);
    // Direct2D reports errors of the draw calls here, so this must succeed before the read-back
    // means anything.
    ASSERT_EQ(context->EndDraw(), S_OK);
    EXPECT_EQ(Testing::readBack(*device, output), solidBgra(24, 12, 40, 120, 200));
}

}  // namespace
}  // namespace Platform::Gpu
