// Tests of converting captured BGRA pictures to YUV at the encoder's size.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/Gpu/Device.h"
#include "Support/ErrorOf.h"
#include "Support/Video/GpuTestSupport.h"
#include "VideoBackend/Color/HostColorConverter.h"
#include "VideoBackend/Color/NativeSize.h"

namespace VideoBackend::windows::video {
namespace {

using namespace Platform::Gpu;
using Testing::solidBgra;
using TestSupport::ErrorOf;

// Converts BGRA pictures with HostColorConverter and checks the scaling mode, the bytes, the error
// texts and the log lines. Input enters either as CPU bytes through convertBgra or as a texture
// through convertTexture, and the YUV result is read back into CPU memory. makeConverter builds
// the converter, on a device given by the test when the test has to inject a fault, read counters
// or supply a texture. Recorder collects log lines; its callback keeps a pointer to the Recorder,
// which must therefore stay in place and outlive the converter.
struct Recorder {
    std::vector<std::string> lines;
    HostColorConverter::LogFunction function() {
        return [this](const std::string& line) { lines.push_back(line); };
    }
};

// Takes plain widths and heights and packs them, and moves the rarely used arguments to the end
// with defaults. The order differs from the constructor's, where the log function comes third and
// the chroma format last. A null device is passed on as it is.
std::unique_ptr<HostColorConverter> makeConverter(std::uint32_t sourceWidth, std::uint32_t sourceHeight,
                                                  std::uint32_t outputWidth, std::uint32_t outputHeight,
                                                  std::shared_ptr<Device> device = nullptr,
                                                  ChromaFormat chroma = ChromaFormat::Chroma420,
                                                  std::uint32_t rotation = 0, std::uint32_t vpScaling = 0,
                                                  HostColorConverter::LogFunction log = {}) {
    return std::make_unique<HostColorConverter>(packNativeSize(sourceWidth, sourceHeight),
                                                packNativeSize(outputWidth, outputHeight), std::move(log),
                                                std::move(device), rotation, vpScaling, chroma);
}

TEST(HostColorConverterTest, ScalingModeFollowsTheSizes) {
    struct Case {
        std::uint32_t sourceWidth, sourceHeight, rotation, vpScaling;
        const char* mode;
        bool cubic;
    };
    // The mode depends on the source size after rotation: 1080x1920 with rotation 1 becomes
    // 1920x1080, equals the output and needs no scaling. When the sizes differ, vpScaling 0
    // selects the cubic scaler and 1 leaves the scaling to the video processor.
    const Case cases[] = {
        {1920, 1080, 0, 0, "identity", false},
        {2560, 1440, 0, 0, "Direct2D-high-quality-cubic", true},
        {2560, 1440, 0, 1, "video-processor", false},
        {1080, 1920, 1, 0, "identity", false},
    };
    for (const Case& c : cases) {
        auto converter = makeConverter(c.sourceWidth, c.sourceHeight, 1920, 1080, nullptr, ChromaFormat::Chroma420,
                                       c.rotation, c.vpScaling);
        EXPECT_STREQ(converter->scalingMode(), c.mode) << c.sourceWidth << "x" << c.sourceHeight;
        EXPECT_EQ(converter->hasCubicScaler(), c.cubic) << c.sourceWidth << "x" << c.sourceHeight;
    }
}

TEST(HostColorConverterTest, QuarterTurnPutsTheTopLeftPixelTopRight) {
    // 4:4:4 keeps a full sample set for each pixel, so a single red pixel can be found again
    // without being averaged with its neighbours. The source is portrait and the output landscape,
    // so the turn happens without scaling.
    auto converter = makeConverter(1080, 1920, 1920, 1080, nullptr, ChromaFormat::Chroma444, 1);
    auto pixels = solidBgra(1080, 1920, 0, 0, 0);
    // Pixels are stored as B, G, R, A, so byte 2 is the red of the first pixel.
    pixels[2] = 255;  // red top-left
    const Nv12Image out = converter->convertBgra(pixels, 0);
    // Stops the test on a wrong size, as the reads below index into the buffer. 1920 x 1080 x 4
    // bytes is 8,294,400.
    ASSERT_EQ(out.pixels.size(), 8294400u);
    // The last pixel of row 0 starts at byte 1919 x 4 = 7676. AYUV stores V, U, Y, A, so its luma
    // is at 7678.
    const std::size_t topRight = (1920 - 1) * 4;
    EXPECT_EQ(out.pixels[topRight + 2], 63) << "red luma at the top-right";
    EXPECT_EQ(out.pixels[2], 16) << "black luma at the top-left";
}

TEST(HostColorConverterTest, ErrorsCarryTheirTexts) {
    // The expected text is taken from validateNativeSize itself, so the converter must pass on
    // that same error and the wording is not repeated here.
    const std::string nativeSizeText = ErrorOf([] { validateNativeSize(packNativeSize(1921, 1080)); });
    // Builds a device from the default options with one change, so that a refusal can be traced to
    // that one capability.
    const auto refusing = [](const std::function<void(DeviceOptions&)>& change) {
        DeviceOptions options;
        change(options);
        return Device::create(options);
    };
    // The cases with bad input share this converter and device, and the conversion after the loop
    // uses the converter once more to show that a refused call leaves it usable.
    auto device = Device::create({});
    auto converter = makeConverter(64, 32, 64, 32, device);
    // The height stays at 32, which matches the converter. Each texture case then differs in one
    // property: owner, format, array size or width.
    const auto texture = [&](std::shared_ptr<Device> owner, DXGI_FORMAT format, std::uint32_t width,
                             std::uint32_t arraySize) {
        return Testing::makeTexture(*owner, Testing::textureDesc(format, width, 32, 0, arraySize));
    };
    struct Case {
        const char* name;
        std::function<void()> action;
        std::string text;
    };
    // 10000x10000 has shorter sides than the 16385 case but 100,000,000 pixels, so it covers the
    // total size and not the side length. The short buffer has 8191 bytes where 64 x 32 x 4 = 8192
    // are needed.
    const Case cases[] = {
        {"source width 1", [] { makeConverter(1, 1080, 1920, 1080); }, "Host GPU source exceeds capture memory limit"},
        {"source width 16385", [] { makeConverter(16385, 1080, 1920, 1080); },
         "Host GPU source exceeds capture memory limit"},
        {"source 10000x10000", [] { makeConverter(10000, 10000, 1920, 1080); },
         "Host GPU source exceeds capture memory limit"},
        {"output 1921x1080", [] { makeConverter(1920, 1080, 1921, 1080); }, nativeSizeText},
        {"rotation 4", [] { makeConverter(64, 32, 64, 32, nullptr, ChromaFormat::Chroma420, 4); },
         "Invalid Host GPU rotation"},
        {"BGRA input refused",
         [&] { makeConverter(64, 32, 64, 32, refusing([](DeviceOptions& o) { o.processorInputs = {DXGI_FORMAT_NV12}; })); },
         "DirectX BGRA input unsupported"},
        {"AYUV output refused",
         [&] {
             // 4:4:4 output needs AYUV, which a device offering only NV12 cannot produce.
             makeConverter(64, 32, 64, 32,
                           refusing([](DeviceOptions& o) { o.processorOutputs = {DXGI_FORMAT_NV12}; }),
                           ChromaFormat::Chroma444);
         },
         "DirectX NV12 output unsupported"},
        {"BT.709 conversion refused",
         [&] { makeConverter(64, 32, 64, 32, refusing([](DeviceOptions& o) { o.colorSpaceConversion = false; })); },
         "DirectX BT.709 RGB -> limited NV12 unsupported"},
        {"rotation refused",
         [&] {
             // A 32x64 source turned by a quarter is 64x32 and fits the output, so the missing
             // rotation capability is the only reason for refusal.
             makeConverter(32, 64, 64, 32, refusing([](DeviceOptions& o) { o.featureCaps = 0; }),
                           ChromaFormat::Chroma420, 1);
         },
         "DirectX video rotation unsupported"},
        {"one byte short", [&] { converter->convertBgra(std::vector<std::uint8_t>(64 * 32 * 4 - 1), 0); },
         "Invalid Host BGRA data size"},
        {"no texture", [&] { converter->convertTexture(nullptr, 0); }, "Missing Host GPU input texture"},
        {"texture of another device",
         [&] { converter->convertTexture(texture(Device::create({}), DXGI_FORMAT_B8G8R8A8_UNORM, 64, 1), 0); },
         "Invalid Host GPU input texture/device"},
        {"R8G8B8A8 texture", [&] { converter->convertTexture(texture(device, DXGI_FORMAT_R8G8B8A8_UNORM, 64, 1), 0); },
         "Invalid Host GPU input texture/device"},
        {"array of two", [&] { converter->convertTexture(texture(device, DXGI_FORMAT_B8G8R8A8_UNORM, 64, 2), 0); },
         "Invalid Host GPU input texture/device"},
        {"one pixel wider", [&] { converter->convertTexture(texture(device, DXGI_FORMAT_B8G8R8A8_UNORM, 65, 1), 0); },
         "Invalid Host GPU input texture/device"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ErrorOf(c.action), c.text) << c.name;
    }
    // After the failed calls the converter still converts.
    EXPECT_EQ(converter->convertBgra(solidBgra(64, 32, 0, 0, 0), 5).timestampNs, 5u);
}

TEST(HostColorConverterTest, PrimariesBecomeExactStudioValuesInEveryChroma) {
    struct Primary {
        const char* name;
        std::uint8_t b, g, r, y, u, v;
    };
    // Values are BT.709 in limited range, where luma runs from 16 to 235 and chroma from 16 to
    // 240. Red has a luma weight of 0.2126, so Y = 16 + 219 x 0.2126 = 62.6, rounded to 63. Blue
    // has 0.0722, so Y = 16 + 219 x 0.0722 = 31.8, rounded to 32.
    const Primary primaries[] = {
        {"black", 0, 0, 0, 16, 128, 128},
        {"white", 255, 255, 255, 235, 128, 128},
        {"red", 0, 0, 255, 63, 102, 240},
        {"blue", 255, 0, 0, 32, 240, 118},
    };
    // Chroma may be off by one from rounding, while luma is compared exactly. The arguments are
    // int, so the difference can go below zero before abs.
    const auto near = [](int actual, int expected) { return std::abs(actual - expected) <= 1; };
    for (const ChromaFormat chroma : {ChromaFormat::Chroma420, ChromaFormat::Chroma422, ChromaFormat::Chroma444}) {
        auto converter = makeConverter(64, 32, 64, 32, nullptr, chroma);
        for (const Primary& p : primaries) {
            const Nv12Image out = converter->convertBgra(solidBgra(64, 32, p.b, p.g, p.r), 0);
            ASSERT_EQ(out.pixels.size(), frameByteSize(64, 32, chroma));
            EXPECT_EQ(out.chroma, chroma);
            // The result holds plain CPU bytes: no hardware information and no GPU frame are
            // attached.
            EXPECT_FALSE(out.hardware.has_value());
            EXPECT_EQ(out.gpu, nullptr);
            int y = 0, u = 0, v = 0;
            // The first pixel's samples sit at different places in each format. AYUV stores V, U,
            // Y, A per pixel. YUY2 stores Y0, U, Y1, V per pair of pixels. NV12 has 64 x 32 = 2048
            // luma bytes first, then U and V in turn, so U is at 2048 and V at 2049. The picture
            // is one solid colour, so sharing chroma between pixels does not alter the values.
            if (chroma == ChromaFormat::Chroma444) {
                v = out.pixels[0], u = out.pixels[1], y = out.pixels[2];
            } else if (chroma == ChromaFormat::Chroma422) {
                y = out.pixels[0], u = out.pixels[1], v = out.pixels[3];
            } else {
                y = out.pixels[0], u = out.pixels[64 * 32], v = out.pixels[64 * 32 + 1];
            }
            EXPECT_EQ(y, p.y) << p.name << " " << chromaName(chroma);
            EXPECT_TRUE(near(u, p.u)) << p.name << " " << chromaName(chroma) << " U " << u;
            EXPECT_TRUE(near(v, p.v)) << p.name << " " << chromaName(chroma) << " V " << v;
        }
    }
}

TEST(HostColorConverterTest, FullHdOutputSizesPerChroma) {
    struct Case {
        ChromaFormat chroma;
        std::size_t bytes;
    };
    // 1920x1080 has 2,073,600 pixels, stored at 1.5, 2 and 4 bytes each. 4:4:4 takes 4 bytes and
    // not 3 because AYUV also carries an alpha byte.
    for (const Case c : {Case{ChromaFormat::Chroma420, 3110400}, Case{ChromaFormat::Chroma422, 4147200},
                         Case{ChromaFormat::Chroma444, 8294400}}) {
        auto converter = makeConverter(1920, 1080, 1920, 1080, nullptr, c.chroma);
        const Nv12Image out = converter->convertBgra(solidBgra(1920, 1080, 0, 0, 0), 9);
        EXPECT_EQ(out.pixels.size(), c.bytes);
        EXPECT_EQ(out.width, 1920u);
        EXPECT_EQ(out.height, 1080u);
        EXPECT_EQ(out.codec, "h264");
    }
}

TEST(HostColorConverterTest, PaddedPitchRowsComeBackPacked) {
    auto device = Device::create({});  // rows at a pitch of 256 bytes
    auto converter = makeConverter(64, 32, 64, 32, device);
    // Each row its own grey: 0, 8, 16, ...
    std::vector<std::uint8_t> pixels;
    for (std::uint32_t row = 0; row < 32; ++row) {
        // The largest value is 31 x 8 = 248, so the grey never wraps and the rows keep rising.
        const auto grey = static_cast<std::uint8_t>(row * 8);
        const auto line = solidBgra(64, 1, grey, grey, grey);
        pixels.insert(pixels.end(), line.begin(), line.end());
    }
    const Nv12Image out = converter->convertBgra(pixels, 0);
    int previous = -1;
    for (std::uint32_t row = 0; row < 32; ++row) {
        // Packed output starts row n at n x 64. Had the 256-byte pitch been kept, row 1 would be
        // read from the padding of row 0.
        const std::uint8_t first = out.pixels[row * 64];
        for (std::uint32_t column = 0; column < 64; ++column) {
            ASSERT_EQ(out.pixels[row * 64 + column], first) << "row " << row << " column " << column;
        }
        // A grey step of 8 is about 6.9 in limited-range luma, so neighbouring rows stay distinct
        // after rounding. A repeated, swapped or lost row breaks the strict rise.
        EXPECT_GT(first, previous) << "row " << row;
        previous = first;
    }
    // Grey has no colour, so the U and V bytes after the luma plane stay at the midpoint 128.
    for (std::size_t i = 64 * 32; i < out.pixels.size(); ++i) {
        EXPECT_NEAR(out.pixels[i], 128, 1) << "chroma byte " << i;
    }
}

TEST(HostColorConverterTest, InjectedRemovalFailsTheHealthCheckAndUnmaps) {
    auto device = Device::create({});
    auto converter = makeConverter(64, 32, 64, 32, device);
    // The removal comes after construction, so the error arises in the conversion and not while
    // the converter is being built. 0x887a0005 is DXGI_ERROR_DEVICE_REMOVED.
    device->InjectRemoval();
    EXPECT_EQ(ErrorOf([&] { converter->convertBgra(solidBgra(64, 32, 0, 0, 0), 0); }),
              "Host DirectX video device health failed (0x887a0005)");
    // A conversion that fails must not leave a texture mapped, so the count has to be back at zero
    // after the exception.
    EXPECT_EQ(device->counters().openMappings.load(), 0);
}

TEST(HostColorConverterTest, FirstConversionIsLoggedOnceWithItsInput) {
    // Declared before the converter, so it is destroyed after it and the callback's pointer stays
    // valid.
    Recorder upload;
    auto converter = makeConverter(64, 32, 64, 32, nullptr, ChromaFormat::Chroma420, 0, 0, upload.function());
    converter->convertBgra(solidBgra(64, 32, 0, 0, 0), 0);
    converter->convertBgra(solidBgra(64, 32, 0, 0, 0), 0);
    // Comparing the whole list checks the wording and also that the second conversion added no
    // line.
    EXPECT_EQ(upload.lines, (std::vector<std::string>{
                                "Host color: DirectX D3D11 VideoProcessorBlt BGRA -> NV12, verified hardware output; "
                                "source=64x32 output=64x32 input=CPU-upload scaling=identity NV12 CPU readback=yes"}));

    Recorder shared;
    auto device = Device::create({});
    auto onDevice = makeConverter(64, 32, 64, 32, device, ChromaFormat::Chroma422, 0, 0, shared.function());
    // The texture is created on the converter's own device, as one from another device is refused.
    // It skips the CPU upload, which the log shows as shared-GPU-texture.
    onDevice->convertTexture(Testing::makeTexture(*device, Testing::textureDesc(DXGI_FORMAT_B8G8R8A8_UNORM, 64, 32,
                                                                                 D3D11_BIND_SHADER_RESOURCE)),
                             0);
    ASSERT_EQ(shared.lines.size(), 1u);
    EXPECT_NE(shared.lines[0].find("BGRA -> YUY2"), std::string::npos) << shared.lines[0];
    EXPECT_NE(shared.lines[0].find(" input=shared-GPU-texture "), std::string::npos) << shared.lines[0];

    Recorder cubic;
    // Halving 128x64 to 64x32 brings in the cubic scaler, which the log names together with its
    // extra GPU copy of the input.
    auto scaling = makeConverter(128, 64, 64, 32, nullptr, ChromaFormat::Chroma444, 0, 0, cubic.function());
    const Nv12Image out = scaling->convertBgra(solidBgra(128, 64, 255, 255, 255), 0);
    // Byte 2 is the luma of the first AYUV pixel; white has to stay at 235 after scaling, with no
    // overshoot.
    EXPECT_EQ(out.pixels[2], 235);
    ASSERT_EQ(cubic.lines.size(), 1u);
    EXPECT_NE(cubic.lines[0].find("BGRA -> AYUV"), std::string::npos) << cubic.lines[0];
    EXPECT_NE(cubic.lines[0].find(" scaling=Direct2D-high-quality-cubic cubicInputGpuCopy=yes NV12 CPU readback=yes"),
              std::string::npos)
        << cubic.lines[0];
}

TEST(HostColorConverterTest, GpuOnlyPolicyRefusesTheSoftwareAdapter) {
    // The options must be in place before the converter is built, because no device is passed in
    // and the refusal comes from the constructor.
    ScopedDeviceOptions gpuOnly(DeviceOptions::gpuOnly());
    EXPECT_EQ(ErrorOf([] { makeConverter(64, 32, 64, 32); }), "Host color requires a hardware GPU");
}

}  // namespace
}  // namespace VideoBackend::windows::video
