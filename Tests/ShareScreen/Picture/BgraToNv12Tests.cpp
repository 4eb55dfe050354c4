/*
 * Checks the BGRA to NV12 conversion in its CPU form and its GPU form against one table of
 * colours. The CPU tests compare exact bytes, including truncated chroma and padded rows. The GPU
 * tests read the output texture back, allow one level of difference, and use a callback that
 * counts processor set-ups to show when the converter reuses its processor. Refused input must
 * clear the output in both forms, and the GPU converter must also leave an error text that the
 * next success empties.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Gpu/Device.h"
#include "Platform/Gpu/DeviceOptions.h"
#include "ShareScreen/Picture/BgraToNv12.h"
#include "ShareScreen/Picture/D3D11VideoFrame.h"
#include "ShareScreen/Picture/GpuBgraToNv12.h"
#include "Support/Video/GpuTestSupport.h"

namespace ShareScreen {
namespace {

namespace Gpu = Platform::Gpu;
using Gpu::Testing::makeTexture;
using Gpu::Testing::readBack;
using Gpu::Testing::solidBgra;
using Gpu::Testing::textureDesc;

// The one text shared by every refusal of a frame or size, as opposed to the set-up errors, which
// carry a result code.
constexpr char kInvalidInput[] = "Invalid GPU BGRA frame or NV12 dimensions";

// One BGR input with the limited-range Y, U and V expected for it; black is luma 16 and white 235,
// not 0 and 255.
struct Colour {
    const char* name;
    std::uint8_t b, g, r;
    std::uint8_t y, u, v;
};

// The CPU routine's exact values; the video processor rounds chroma its own way (white
// U 128), so its pictures are compared within one level.
const Colour kColours[] = {
    {"black", 0, 0, 0, 16, 128, 128},
    {"white", 255, 255, 255, 235, 127, 128},
    {"red", 0, 0, 255, 63, 102, 240},
    {"blue", 255, 0, 0, 32, 240, 118},
};

// Every luma byte equals `y` and every chroma pair (u, v), within `tolerance`; the
// first mismatch is reported.
void ExpectUniformNv12(const std::vector<std::uint8_t>& nv12, std::size_t width, std::size_t height,
                       const Colour& colour, int tolerance) {
    // NV12 holds a full-size luma plane and then one U, V pair per 2x2 block: 16x8 gives 128 + 64
    // = 192 bytes. A failed assertion leaves only this helper, and the calling test goes on.
    ASSERT_EQ(nv12.size(), width * height * 3 / 2);
    for (std::size_t i = 0; i < width * height; ++i) {
        if (std::abs(int{nv12[i]} - colour.y) > tolerance) {
            // The int{} makes the byte print as a number; a std::uint8_t would be streamed as a
            // character.
            FAIL() << colour.name << " luma " << int{nv12[i]} << " at " << i;
        }
    }
    // The chroma plane starts right after the luma and is walked two bytes at a time, U before V.
    for (std::size_t i = width * height; i < nv12.size(); i += 2) {
        if (std::abs(int{nv12[i]} - colour.u) > tolerance || std::abs(int{nv12[i + 1]} - colour.v) > tolerance) {
            FAIL() << colour.name << " chroma " << int{nv12[i]} << "," << int{nv12[i + 1]} << " at " << i;
        }
    }
}

// Tolerance 0 pins the CPU routine to the table, so a change in its rounding shows here. The
// output stride equals the width, with no row padding.
TEST(ConvertBgraToNv12Test, UniformColoursGiveTheIntegerBt709Values) {
    for (const Colour& colour : kColours) {
        const auto bgra = solidBgra(16, 8, colour.b, colour.g, colour.r);
        Nv12Frame out;
        ASSERT_TRUE(ConvertBgraToNv12(bgra.data(), 16, 8, 16 * 4, out)) << colour.name;
        EXPECT_EQ(out.width, 16);
        EXPECT_EQ(out.height, 8);
        EXPECT_EQ(out.stride, 16);
        EXPECT_FALSE(out.bytesAreBgra);
        ExpectUniformNv12(out.bytes, 16, 8, colour, 0);
    }
}

TEST(ConvertBgraToNv12Test, ChromaIsTheTruncatedMeanOfTheBlock) {
    // One red pixel (top left) and three black ones: U (102 + 3 x 128) / 4, V (240 + 3 x 128) / 4.
    const std::vector<std::uint8_t> bgra{0, 0, 255, 255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255};
    Nv12Frame out;
    ASSERT_TRUE(ConvertBgraToNv12(bgra.data(), 2, 2, 8, out));
    // U is 486 / 4 = 121.5, cut to 121, and V is 624 / 4 = 156 exactly. Luma stays per pixel, so
    // only the red one gives 63.
    EXPECT_EQ(out.bytes, (std::vector<std::uint8_t>{63, 16, 16, 16, 121, 156}));
}

TEST(ConvertBgraToNv12Test, RowsAreReadAtTheStride) {
    // 4x2 at a 24-byte stride: a white row then a black row, the padding a bright green
    // that would show in every plane if it were read as pixels.
    std::vector<std::uint8_t> bgra(24 * 2, 0);
    for (std::size_t i = 0; i < bgra.size(); i += 4) {
        // Of each 24-byte row the first 16 bytes are the four pixels and the last 8 are padding,
        // so bytes 16 to 23 and 40 to 47 turn green.
        const bool padding = i % 24 >= 16;
        const bool white = i < 24 && !padding;
        bgra[i] = white ? 255 : 0;
        bgra[i + 1] = white || padding ? 255 : 0;
        bgra[i + 2] = white ? 255 : 0;
        bgra[i + 3] = 255;
    }
    Nv12Frame out;
    ASSERT_TRUE(ConvertBgraToNv12(bgra.data(), 4, 2, 24, out));
    // Chroma of a block of two white and two black pixels: (2 x 127 + 2 x 128) / 4, 128.
    EXPECT_EQ(out.bytes, (std::vector<std::uint8_t>{235, 235, 235, 235, 16, 16, 16, 16, 127, 128, 127, 128}));
}

// Each case breaks one condition and keeps the others valid, so a refusal can only come from the
// condition it names. The short stride is 15 because four BGRA pixels need 16 bytes.
TEST(ConvertBgraToNv12Test, BadInputGivesFalseAndAnEmptyFrame) {
    struct Case {
        const char* name;
        bool nullPointer;
        int width, height, stride;
    };
    const Case cases[] = {
        {"odd width", false, 3, 2, 16},        {"odd height", false, 4, 3, 16},
        {"zero width", false, 0, 2, 16},       {"zero height", false, 4, 0, 16},
        {"negative width", false, -2, 2, 16},  {"negative height", false, 4, -2, 16},
        {"short stride", false, 4, 2, 15},     {"negative stride", false, 4, 2, -16},
        {"null pointer", true, 4, 2, 16},
    };
    // 64 bytes cover the largest positive case, three rows of 16, so a routine that wrongly
    // accepted it would still read inside the buffer.
    const std::vector<std::uint8_t> bgra(64, 200);
    for (const Case& c : cases) {
        Nv12Frame out;
        // The frame starts out filled, so the checks below prove that a refusal clears an earlier
        // picture instead of just leaving a new frame alone.
        out.width = 7;
        out.bytes.assign(10, 1);
        EXPECT_FALSE(ConvertBgraToNv12(c.nullPointer ? nullptr : bgra.data(), c.width, c.height, c.stride, out))
            << c.name;
        EXPECT_TRUE(out.bytes.empty()) << c.name;
        EXPECT_EQ(out.width, 0) << c.name;
    }
}

std::shared_ptr<Gpu::Device> MakeDevice(const Gpu::DeviceOptions& options = {}) {
    return Gpu::Device::create(options);
}

// Wraps a new single-colour texture on the given device. Colours left out give black, which suits
// the tests that look only at sizes and devices.
std::shared_ptr<IGpuVideoFrame> BgraFrame(Gpu::Device& device, std::uint32_t width, std::uint32_t height,
                                          std::uint8_t b = 0, std::uint8_t g = 0, std::uint8_t r = 0) {
    return std::make_shared<D3D11VideoFrame>(
        makeTexture(device, textureDesc(Gpu::DXGI_FORMAT_B8G8R8A8_UNORM, width, height),
                    solidBgra(width, height, b, g, r)));
}

// Gives null both for a null frame and for a frame of another type, so callers can compare or
// assert on the result without a separate cast check.
std::shared_ptr<Gpu::Texture2D> TextureOf(const std::shared_ptr<IGpuVideoFrame>& frame) {
    const auto d3d = std::dynamic_pointer_cast<D3D11VideoFrame>(frame);
    return d3d ? d3d->texture : nullptr;
}

class GpuBgraToNv12Test : public ::testing::Test {
protected:
    // The callback counts attempts to set up the processor, failed ones included. It captures the
    // fixture, which owns the converter and so outlives it.
    std::unique_ptr<IGpuBgraToNv12> converter = CreateGpuBgraToNv12([this] { ++builds; });
    int builds = 0;
};

TEST_F(GpuBgraToNv12Test, UniformPicturesConvertAtTheSameSizeAndScaled) {
    const auto device = MakeDevice();
    struct Size {
        int width, height;
    };
    // The input stays 1920x1080 in both rounds: the first converts at the same size, the second
    // scales down. One converter serves all eight conversions.
    for (const Size size : {Size{1920, 1080}, Size{1280, 720}}) {
        for (const Colour& colour : kColours) {
            const auto input = BgraFrame(*device, 1920, 1080, colour.b, colour.g, colour.r);
            std::shared_ptr<IGpuVideoFrame> output;
            ASSERT_TRUE(converter->Convert(input, size.width, size.height, output))
                << colour.name << " " << converter->LastError();
            EXPECT_EQ(converter->LastError(), "");
            ASSERT_EQ(output->PixelFormat(), GpuFramePixelFormat::Nv12);
            ASSERT_EQ(output->Width(), static_cast<std::uint32_t>(size.width));
            ASSERT_EQ(output->Height(), static_cast<std::uint32_t>(size.height));
            // One level of tolerance is what lets white pass with U 128 where the table says 127.
            ExpectUniformNv12(readBack(*device, TextureOf(output)), size.width, size.height, colour, 1);
        }
    }
}

TEST_F(GpuBgraToNv12Test, EachCallMakesANewRenderTargetOnTheInputsDevice) {
    const auto device = MakeDevice();
    const auto input = BgraFrame(*device, 64, 32);
    std::shared_ptr<Gpu::Texture2D> previous;
    for (int call = 0; call < 3; ++call) {
        // Read after the input exists, so the difference of one is the output texture alone. It
        // also holds on the first call, where the processor is set up.
        const std::uint64_t before = device->counters().texturesCreated;
        std::shared_ptr<IGpuVideoFrame> output;
        ASSERT_TRUE(converter->Convert(input, 64, 32, output)) << converter->LastError();
        EXPECT_EQ(device->counters().texturesCreated, before + 1);
        const auto texture = TextureOf(output);
        ASSERT_TRUE(texture);
        EXPECT_EQ(texture->GetDevice(), device);
        EXPECT_EQ(texture->desc().Format, Gpu::DXGI_FORMAT_NV12);
        EXPECT_EQ(texture->desc().BindFlags, Gpu::D3D11_BIND_RENDER_TARGET);
        EXPECT_EQ(texture->desc().Usage, Gpu::D3D11_USAGE_DEFAULT);
        EXPECT_EQ(texture->desc().CPUAccessFlags, 0u);
        EXPECT_NE(texture, previous);
        // Holding the last texture keeps its address in use, so the next output cannot compare
        // equal to it by landing in freed memory.
        previous = texture;
    }
}

// The steps share one converter and depend on their order, since each expected count includes the
// builds before it. Every step makes a new input texture, which shows that the rebuild depends on
// device and sizes and not on the texture.
TEST_F(GpuBgraToNv12Test, TheProcessorIsRebuiltOnlyForAnotherDeviceOrSize) {
    const auto first = MakeDevice();
    const auto second = MakeDevice();
    struct Step {
        const char* name;
        std::shared_ptr<Gpu::Device> device;
        std::uint32_t inputWidth, inputHeight;
        int outputWidth, outputHeight;
        int buildsAfter;
    };
    // The last step returns to a device already used and still costs a build, so only the latest
    // processor is kept, not one per device.
    const Step steps[] = {
        {"first call", first, 64, 32, 32, 16, 1},
        {"same device and sizes", first, 64, 32, 32, 16, 1},
        {"same again", first, 64, 32, 32, 16, 1},
        {"another device", second, 64, 32, 32, 16, 2},
        {"another input size", second, 128, 32, 32, 16, 3},
        {"another output size", second, 128, 32, 64, 16, 4},
        {"back to the first device", first, 128, 32, 64, 16, 5},
    };
    for (const Step& step : steps) {
        std::shared_ptr<IGpuVideoFrame> output;
        ASSERT_TRUE(converter->Convert(BgraFrame(*step.device, step.inputWidth, step.inputHeight), step.outputWidth,
                                       step.outputHeight, output))
            << step.name << ": " << converter->LastError();
        EXPECT_EQ(builds, step.buildsAfter) << step.name;
        EXPECT_EQ(TextureOf(output)->GetDevice(), step.device) << step.name;
    }
}

// Refusal comes before any set-up: the build count is still 0 after all eight cases.
TEST_F(GpuBgraToNv12Test, InvalidFramesAndSizesAreRefused) {
    const auto device = MakeDevice();
    const auto bgra = BgraFrame(*device, 64, 32);
    const auto nv12 = std::make_shared<D3D11VideoFrame>(
        makeTexture(*device, textureDesc(Gpu::DXGI_FORMAT_NV12, 64, 32, Gpu::D3D11_BIND_RENDER_TARGET)));
    struct Case {
        const char* name;
        std::shared_ptr<IGpuVideoFrame> frame;
        int width, height;
    };
    const Case cases[] = {
        {"NV12 input", nv12, 64, 32},     {"no frame", nullptr, 64, 32},
        {"odd width", bgra, 63, 32},      {"odd height", bgra, 64, 31},
        {"zero width", bgra, 0, 32},      {"zero height", bgra, 64, 0},
        {"negative width", bgra, -2, 32}, {"negative height", bgra, 64, -2},
    };
    for (const Case& c : cases) {
        // Preset to a real frame, so the null check proves that a failed call drops what the
        // caller passed in.
        std::shared_ptr<IGpuVideoFrame> output = bgra;
        EXPECT_FALSE(converter->Convert(c.frame, c.width, c.height, output)) << c.name;
        EXPECT_EQ(output, nullptr) << c.name;
        EXPECT_EQ(converter->LastError(), kInvalidInput) << c.name;
    }
    EXPECT_EQ(builds, 0);
}

// One converter runs both cases on different devices, so the second error must replace the first.
// The codes are HRESULTs printed as signed decimals: -2147467263 is 0x80004001 and -2147467262 is
// 0x80004002.
TEST_F(GpuBgraToNv12Test, SetUpFailuresNameTheResult) {
    Gpu::DeviceOptions withoutNv12Output;
    withoutNv12Output.processorOutputs = {Gpu::DXGI_FORMAT_B8G8R8A8_UNORM};
    struct Case {
        const char* name;
        Gpu::DeviceOptions options;
        std::string error;
    };
    const Case cases[] = {
        {"no NV12 output", withoutNv12Output, "GPU video processor initialization hr=-2147467263"},
        {"no video device", Gpu::DeviceOptions::gpuOnly(), "GPU video processor initialization hr=-2147467262"},
    };
    for (const Case& c : cases) {
        const auto device = MakeDevice(c.options);
        std::shared_ptr<IGpuVideoFrame> output;
        EXPECT_FALSE(converter->Convert(BgraFrame(*device, 64, 32), 64, 32, output)) << c.name;
        EXPECT_EQ(output, nullptr) << c.name;
        EXPECT_EQ(converter->LastError(), c.error) << c.name;
    }
}

// Runs a good call, a failing one and the first one again on a single converter, to show that a
// failure leaves no half-built processor in use.
TEST_F(GpuBgraToNv12Test, AFailedSetUpIsRetriedFromTheStart) {
    const auto device = MakeDevice();
    const auto input = BgraFrame(*device, 1280, 720);
    std::shared_ptr<IGpuVideoFrame> output;
    ASSERT_TRUE(converter->Convert(input, 1280, 720, output)) << converter->LastError();
    // Wider than any texture: the enumerator refuses it.
    EXPECT_FALSE(converter->Convert(input, 16386, 16, output));
    // The width 16386 is even and positive, so it passes the converter's own size check and the
    // error comes from the set-up. The code is 0x80070057 as a signed decimal.
    EXPECT_EQ(converter->LastError(), "GPU video processor initialization hr=-2147024809");
    EXPECT_EQ(builds, 2);
    // The sizes of the good processor are still stored, but the device was forgotten.
    ASSERT_TRUE(converter->Convert(input, 1280, 720, output)) << converter->LastError();
    // The third call asks for the sizes of the first, yet counts as a new build. Had the failed
    // attempt kept the device, matching sizes alone could have passed for a usable processor.
    EXPECT_EQ(builds, 3);
    EXPECT_EQ(converter->LastError(), "");
    ASSERT_TRUE(output);
}

}  // namespace
}  // namespace ShareScreen
