// Tests of presenting decoded YUV pictures as a BGRA texture.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <stdexcept>
#include <string>

#include "Platform/Gpu/Device.h"
#include "Support/ErrorOf.h"
#include "Support/Video/GpuTestSupport.h"
#include "VideoBackend/Color/GpuPresentation.h"
#include "VideoBackend/Color/NativeSize.h"
#include "VideoBackend/Color/YuvToBgra.h"

namespace VideoBackend::windows::video {
namespace {

using namespace Platform::Gpu;
using TestSupport::ErrorOf;

// Presents YUV pictures through GpuPresentation and compares the BGRA texture, the error text or
// the device's counters with what is expected. Pictures come in two forms: randomPicture fills CPU
// bytes, while gpuPicture refers to one slice of a texture and leaves the bytes empty. The CPU
// conversion convertYuvToBgra serves as the reference for the output. A presentation is built for
// one device, size and chroma format, and a picture that does not match them is refused. The last
// test covers the probe, which takes no device and follows the device options in force.
Nv12Image randomPicture(std::uint32_t width, std::uint32_t height, ChromaFormat chroma, unsigned seed) {
    std::mt19937 random(seed);
    Nv12Image picture;
    picture.width = width;
    picture.height = height;
    picture.chroma = chroma;
    picture.pixels.resize(frameByteSize(width, height, chroma));
    for (auto& byte : picture.pixels) {
        byte = static_cast<std::uint8_t>(random());
    }
    return picture;
}

// A picture left on the GPU: one slice of a decoder texture array.
Nv12Image gpuPicture(std::shared_ptr<Device> device, std::shared_ptr<Texture2D> texture, std::uint32_t slice) {
    // The chroma format is not set here, so a caller whose texture is not in the default format
    // sets it on the returned picture. The size is read from the texture before the pointer is
    // moved into the frame, as the moved-from pointer is null.
    Nv12Image picture;
    picture.width = texture->desc().Width;
    picture.height = texture->desc().Height;
    picture.gpu = std::make_shared<GpuNv12Frame>();
    picture.gpu->device = std::move(device);
    picture.gpu->texture = std::move(texture);
    picture.gpu->subresourceIndex = slice;
    return picture;
}

TEST(GpuPresentationTest, RefusesPicturesThatDoNotFit) {
    auto device = Device::create({});
    GpuPresentation presentation(device, packNativeSize(1920, 1080), {}, ChromaFormat::Chroma422);
    auto foreign = Device::create({});
    auto foreignArray =
        Testing::makeTexture(*foreign, Testing::textureDesc(DXGI_FORMAT_YUY2, 1920, 1080, D3D11_BIND_DECODER));
    Nv12Image withPixels = gpuPicture(device, foreignArray, 0);
    withPixels.gpu->device = device;
    withPixels.pixels.assign(16, 0);
    withPixels.chroma = ChromaFormat::Chroma422;
    Nv12Image fromForeign = gpuPicture(foreign, foreignArray, 0);
    fromForeign.chroma = ChromaFormat::Chroma422;
    // A 1920x1080 picture in 4:2:2 takes 2 bytes per pixel, 4,147,200 bytes. Dropping one leaves
    // size and chroma correct, so only the byte count can be at fault.
    Nv12Image short422 = randomPicture(1920, 1080, ChromaFormat::Chroma422, 1);
    short422.pixels.pop_back();
    DeviceOptions refusing;
    refusing.colorSpaceConversion = false;

    struct Case {
        const char* name;
        std::function<void()> action;
        const char* text;
    };
    const Case cases[] = {
        {"4:4:4 on a 4:2:2 presentation",
         [&] { presentation.present(randomPicture(1920, 1080, ChromaFormat::Chroma444, 1)); },
         "Invalid full-chroma presentation size/format"},
        {"frame of another device", [&] { presentation.present(fromForeign); },
         "Full-chroma decoder/renderer device mismatch"},
        {"frame that also has pixels", [&] { presentation.present(withPixels); },
         "Full-chroma decoder/renderer device mismatch"},
        {"4,147,199 bytes", [&] { presentation.present(short422); }, "Invalid diagnostic YUV pixels"},
        {"null device", [] { GpuPresentation(nullptr, packNativeSize(64, 32), {}, ChromaFormat::Chroma420); },
         "GPU presentation requires a renderer device"},
        {"refused conversion",
         [&] { GpuPresentation(Device::create(refusing), packNativeSize(64, 32), {}, ChromaFormat::Chroma444); },
         "DirectX full-chroma presentation unsupported"},
    };
    for (const Case& c : cases) {
        // ErrorOf hands back the text of the thrown error, so a case that throws nothing fails
        // here as well.
        EXPECT_EQ(ErrorOf(c.action), c.text) << c.name;
    }
}

TEST(GpuPresentationTest, InputViewsAreRemadeOnlyForANewTextureOrSlice) {
    auto device = Device::create({});
    auto array = Testing::makeTexture(*device, Testing::textureDesc(DXGI_FORMAT_NV12, 64, 32, D3D11_BIND_DECODER, 2));
    GpuPresentation presentation(device, packNativeSize(64, 32), {}, ChromaFormat::Chroma420);
    const auto views = [&] { return device->counters().inputViewsCreated.load(); };
    // Each gpuPicture call makes a new frame object around the same texture. Two slices need two
    // views, and the repeat of slice 1 must leave the count at 2, so reuse has to depend on
    // texture and slice and not on the frame object.
    presentation.present(gpuPicture(device, array, 0));
    presentation.present(gpuPicture(device, array, 1));
    EXPECT_EQ(views(), 2u);
    presentation.present(gpuPicture(device, array, 1));
    EXPECT_EQ(views(), 2u);
    // A slice beyond the array is refused by the view, never read.
    EXPECT_EQ(ErrorOf([&] { presentation.present(gpuPicture(device, array, 2)); }),
              "Retained decoder input view failed (0x80070057)");
}

TEST(GpuPresentationTest, OutputEqualsTheCpuConversion) {
    auto device = Device::create({});  // padded pitch: 256-byte rows
    for (const ChromaFormat chroma : {ChromaFormat::Chroma420, ChromaFormat::Chroma422, ChromaFormat::Chroma444}) {
        // A row of 66 pixels takes 66 bytes in NV12, 132 in YUY2 and 264 in AYUV. None is a
        // multiple of 256, so each format has padded rows, and a copy that ignored the pitch would
        // shift the picture.
        GpuPresentation presentation(device, packNativeSize(66, 34), {}, chroma);
        const Nv12Image picture = randomPicture(66, 34, chroma, 3);
        const auto output = presentation.present(picture);
        const auto desc = output->desc();
        EXPECT_EQ(desc.BindFlags, D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE);
        // The comparison is byte for byte with no tolerance, so a rounding change in either
        // conversion path breaks it.
        EXPECT_EQ(Testing::readBack(*device, output), convertYuvToBgra(picture).pixels) << chromaName(chroma);
    }

    // From slice 1 of a decoder array whose two slices differ.
    const Nv12Image first = randomPicture(66, 34, ChromaFormat::Chroma420, 4);
    const Nv12Image second = randomPicture(66, 34, ChromaFormat::Chroma420, 5);
    // The initial data holds slice 0 and then slice 1, each tightly packed. The seeds differ, so
    // reading slice 0 by mistake would give other pixels.
    std::vector<std::uint8_t> slices = first.pixels;
    slices.insert(slices.end(), second.pixels.begin(), second.pixels.end());
    auto array =
        Testing::makeTexture(*device, Testing::textureDesc(DXGI_FORMAT_NV12, 66, 34, D3D11_BIND_DECODER, 2), slices);
    GpuPresentation presentation(device, packNativeSize(66, 34), {}, ChromaFormat::Chroma420);
    EXPECT_EQ(Testing::readBack(*device, presentation.present(gpuPicture(device, array, 1))),
              convertYuvToBgra(second).pixels);
}

TEST(GpuPresentationTest, ProbeFollowsThePolicy) {
    const Nv12Image black = [] {
        Nv12Image picture;
        picture.width = 320;
        picture.height = 240;
        picture.chroma = ChromaFormat::Chroma422;
        picture.pixels = makeSolidPicture(320, 240, ChromaFormat::Chroma422, 16);
        return picture;
    }();
    EXPECT_EQ(ErrorOf([&] { probeGpuPresentation(black); }), "(no error)");
    // The options apply from this line to the end of the scope, which is why the successful probe
    // has to run before it.
    ScopedDeviceOptions gpuOnly(DeviceOptions::gpuOnly());
    EXPECT_EQ(ErrorOf([&] { probeGpuPresentation(black); }), "Full-chroma video device failed (0x80004002)");
}

}  // namespace
}  // namespace VideoBackend::windows::video
