// Tests of converting decoded pictures to BGRA.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/Gpu/Device.h"
#include "Platform/Media/Objects/DxgiBuffer.h"
#include "Platform/Media/Transforms/TransformRegistry.h"
#include "Platform/Media/Transforms/VideoProcessorTransform.h"
#include "Support/ErrorOf.h"
#include "Support/Video/GpuTestSupport.h"
#include "VideoBackend/Color/NativeSize.h"
#include "VideoBackend/Mf/Nv12ToBgraConverter.h"
#include "VideoBackend/Color/YuvToBgra.h"

namespace VideoBackend::windows::video {
namespace {

using namespace Platform::Gpu;
using Platform::Media::VideoProcessorBehaviour;
using TestSupport::ErrorOf;

// Compares Nv12ToBgraConverter with the CPU routine convertYuvToBgra pixel by pixel, and pins down
// when it builds a transform, falls back to the CPU, logs and reports verified hardware. The
// helpers supply pictures in memory or on a GPU texture, a registry that counts transform
// creations, a log recorder and a clock that moves by scripted steps. A test sets up the registry
// first, then hands the recorder's and clock's closures to a converter and calls convert. Those
// closures point back at their helpers, so the helpers must outlive the converter.
Nv12Image randomPicture(std::uint32_t width, std::uint32_t height, unsigned seed,
                        ChromaFormat chroma = ChromaFormat::Chroma420) {
    std::mt19937 random(seed);
    Nv12Image picture;
    picture.width = width;
    picture.height = height;
    picture.chroma = chroma;
    // The time stamp follows from the seed, so seed 3 gives 1003. It is never zero, which lets a
    // test see that it was carried over.
    picture.timestampNs = 1000 + seed;
    picture.pixels.resize(frameByteSize(width, height, chroma));
    for (auto& byte : picture.pixels) {
        // The cast keeps the low eight bits of each draw. The generator's sequence is fixed by the
        // standard, so a seed gives the same picture on each run.
        byte = static_cast<std::uint8_t>(random());
    }
    return picture;
}

// Builds a picture that only refers to a texture: the size comes from the texture's description
// and pixels stays empty. The slice is used directly as the subresource index, which is right as
// long as the texture has a single mip level.
Nv12Image gpuPicture(const std::shared_ptr<Device>& device, const std::shared_ptr<Texture2D>& texture,
                     std::uint32_t slice) {
    Nv12Image picture;
    picture.width = texture->desc().Width;
    picture.height = texture->desc().Height;
    picture.gpu = std::make_shared<GpuNv12Frame>();
    picture.gpu->device = device;
    picture.gpu->texture = texture;
    picture.gpu->subresourceIndex = slice;
    return picture;
}

// Installs a registry holding one Video Processor transform and counts its creations.
class VideoProcessorRegistry {
public:
    explicit VideoProcessorRegistry(VideoProcessorBehaviour behaviour = {})
        : registry_(std::make_shared<Platform::Media::TransformRegistry>()), scope_(registry_) {
        auto entry = Platform::Media::VideoProcessorEntry(behaviour);
        // A copy is taken before entry.create is replaced, because the counting wrapper still has
        // to call the real factory.
        auto create = entry.create;
        // The wrapper captures this, so the object has to stay at its address for as long as the
        // registry can create transforms.
        entry.create = [this, create] {
            ++created;
            return create();
        };
        registry_->Register(entry);
    }
    int created = 0;

private:
    // Must stay declared before scope_, since members are initialized in declaration order and
    // scope_ is built from this pointer.
    std::shared_ptr<Platform::Media::TransformRegistry> registry_;
    Platform::Media::ScopedTransformRegistry scope_;
};

struct Recorder {
    std::vector<std::string> lines;
    // The returned function appends to this recorder through this, so the recorder must live as
    // long as the converter that holds the function.
    Nv12ToBgraConverter::LogFunction function() {
        return [this](const std::string& line) { lines.push_back(line); };
    }
};

// A clock the test scripts: each call returns the current time, then moves it on by the
// next scripted step (0 once the script is used up).
class ScriptedClock {
public:
    // Each read returns the time before the step is applied, so a step is the gap between that
    // read and the next. With the steps 50, 0, 0 the first read gives 0 ms, and the second and
    // third give 50 ms.
    ColorClock function() {
        return [this] {
            const auto now = time_;
            ++calls;
            if (!steps_.empty()) {
                // Steps are fractional milliseconds, while the clock counts whole ticks, so the
                // conversion has to be explicit.
                time_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    std::chrono::duration<double, std::milli>(steps_.front()));
                steps_.pop_front();
            }
            return now;
        };
    }
    void push(std::initializer_list<double> steps) { steps_.insert(steps_.end(), steps); }
    // One GPU conversion by an existing converter reads the clock seven times: start,
    // upload start, submit, output, read-back start, read-back end, end.
    void gpuPicture(double ms) { push({ms, 0, 0, 0, 0, 0, 0}); }
    // The CPU timing reads it twice.
    void cpuPicture(double ms) { push({ms, 0}); }
    // True once the clock was read at least as often as steps were scripted. Surplus reads do not
    // show here, so tests that need the exact number compare calls as well.
    bool scriptUsed() const { return steps_.empty(); }
    int calls = 0;

private:
    std::chrono::steady_clock::time_point time_{};
    std::deque<double> steps_;
};

// Expected word for word when the picture came from memory; kGpuLine is its counterpart for
// pictures already on a texture.
const char* const kMemoryLine =
    "Color conversion: D3D11 hardware Video Processor MFT, verified GPU output; includes NV12 upload and BGRA readback";
const char* const kGpuLine = "Color conversion: explicit diagnostic GPU NV12 to CPU BGRA readback";

TEST(Nv12ToBgraConverterTest, OtherChromasGoToTheCpuEvenInGpuOnly) {
    VideoProcessorRegistry registry;
    ScopedDeviceOptions gpuOnly(DeviceOptions::gpuOnly());
    Nv12ToBgraConverter converter(ColorConversionMode::GpuOnly, {});
    for (const ChromaFormat chroma : {ChromaFormat::Chroma422, ChromaFormat::Chroma444}) {
        const Nv12Image picture = randomPicture(64, 32, 1, chroma);
        EXPECT_EQ(converter.convert(picture).pixels, convertYuvToBgra(picture).pixels);
    }
    // With no transform created, the equal pixels above can only have come from the CPU path.
    EXPECT_EQ(registry.created, 0);
    // The same converter does take 4:2:0 to the GPU path. In GpuOnly mode the refusal of this
    // device reaches the caller instead of leading to a CPU conversion.
    EXPECT_EQ(ErrorOf([&] { converter.convert(randomPicture(64, 32, 1)); }),
              "Software GPU is not hardware color conversion");
}

TEST(Nv12ToBgraConverterTest, RefusesBadSizesInEveryMode) {
    VideoProcessorRegistry registry;
    Nv12Image short1080 = randomPicture(1920, 1080, 2);
    // One byte short of the 1920 * 1080 * 3 / 2 = 3110400 bytes that 4:2:0 needs, so the size
    // itself is valid and only the buffer is wrong.
    short1080.pixels.pop_back();
    Nv12Image odd = randomPicture(1920, 1080, 2);
    // Changed after the buffer was filled, so the width is odd and the buffer no longer fits it
    // either. The text expected below shows that the native size check is the one that reports.
    odd.width = 1921;
    // Taken from validateNativeSize itself, so the test requires the same error without repeating
    // its wording.
    const std::string nativeText = ErrorOf([] { validateNativeSize(packNativeSize(1921, 1080)); });
    for (const auto mode : {ColorConversionMode::Automatic, ColorConversionMode::CpuOnly, ColorConversionMode::GpuOnly}) {
        Nv12ToBgraConverter converter(mode, {});
        EXPECT_EQ(ErrorOf([&] { converter.convert(short1080); }), "Invalid color NV12 image size");
        EXPECT_EQ(ErrorOf([&] { converter.convert(odd); }), nativeText);
    }
}

TEST(Nv12ToBgraConverterTest, GpuOutputEqualsTheCpuConversionFromMemoryAndFromItsOwnSlice) {
    VideoProcessorRegistry registry;
    Recorder log;
    Nv12ToBgraConverter converter(ColorConversionMode::GpuOnly, log.function());
    EXPECT_FALSE(converter.hardwareVerified());
    const Nv12Image inMemory = randomPicture(66, 34, 3);
    const BgraImage fromMemory = converter.convert(inMemory);
    EXPECT_EQ(fromMemory.pixels, convertYuvToBgra(inMemory).pixels);
    EXPECT_EQ(fromMemory.timestampNs, inMemory.timestampNs);
    // The flag was false on the new converter and turns true only through a successful GPU
    // conversion.
    EXPECT_TRUE(converter.hardwareVerified());

    // Slice 2 of a decoder array whose slices all differ (rows at a padded pitch).
    auto device = Device::create({});
    std::vector<Nv12Image> slices;
    std::vector<std::uint8_t> bytes;
    for (unsigned i = 0; i < 3; ++i) {
        // Seeds 10, 11 and 12 give each slice its own contents, so reading a wrong slice cannot
        // pass the comparison.
        slices.push_back(randomPicture(66, 34, 10 + i));
        // The slices are appended one after another without padding, in array order.
        bytes.insert(bytes.end(), slices.back().pixels.begin(), slices.back().pixels.end());
    }
    auto array = Testing::makeTexture(*device, Testing::textureDesc(DXGI_FORMAT_NV12, 66, 34, D3D11_BIND_DECODER, 3),
                                      bytes);
    EXPECT_EQ(converter.convert(gpuPicture(device, array, 2)).pixels, convertYuvToBgra(slices[2]).pixels);
    EXPECT_EQ(log.lines, (std::vector<std::string>{kMemoryLine, kGpuLine}));
    EXPECT_EQ(registry.created, 2);  // the GPU frame's device needed a converter of its own
}

TEST(Nv12ToBgraConverterTest, NewSizeOrDeviceMakesANewConverterAndLogsAgain) {
    VideoProcessorRegistry registry;
    Recorder log;
    Nv12ToBgraConverter converter(ColorConversionMode::Automatic, log.function());
    // The first picture makes a transform, the second has the same size and reuses it, and the
    // third makes another because the size changed.
    converter.convert(randomPicture(64, 32, 4));
    converter.convert(randomPicture(64, 32, 5));
    converter.convert(randomPicture(32, 16, 6));
    auto first = Device::create({});
    auto second = Device::create({});
    auto onFirst = Testing::makeTexture(*first, Testing::textureDesc(DXGI_FORMAT_NV12, 32, 16, D3D11_BIND_DECODER));
    auto onSecond = Testing::makeTexture(*second, Testing::textureDesc(DXGI_FORMAT_NV12, 32, 16, D3D11_BIND_DECODER));
    // The texture has the size of the last memory picture, so the device alone is the reason for
    // the third transform. The repeat reuses it, and the second device brings the count to four.
    converter.convert(gpuPicture(first, onFirst, 0));
    converter.convert(gpuPicture(first, onFirst, 0));
    converter.convert(gpuPicture(second, onSecond, 0));
    EXPECT_EQ(registry.created, 4);
    // One line for each new converter and none for the reused ones: two for memory pictures, then
    // two for GPU frames.
    EXPECT_EQ(log.lines, (std::vector<std::string>{kMemoryLine, kMemoryLine, kGpuLine, kGpuLine}));
}

TEST(Nv12ToBgraConverterTest, TransformWithoutD3D11SupportFallsBackOrFails) {
    // The false turns off the transform's D3D11 support, so conversion fails while the transform
    // is being set up and not at its output.
    VideoProcessorRegistry registry(VideoProcessorBehaviour{false, VideoProcessorBehaviour::Output::CallerSample});
    const Nv12Image picture = randomPicture(64, 32, 7);

    Recorder log;
    Nv12ToBgraConverter automatic(ColorConversionMode::Automatic, log.function());
    EXPECT_EQ(automatic.convert(picture).pixels, convertYuvToBgra(picture).pixels);
    EXPECT_EQ(automatic.convert(picture).pixels, convertYuvToBgra(picture).pixels);
    EXPECT_FALSE(automatic.hardwareVerified());
    // Two conversions leave a single line, because the second goes straight to the CPU without
    // trying the GPU again.
    EXPECT_EQ(log.lines, (std::vector<std::string>{
                             "Color conversion: CPU fallback; GPU unavailable: Color MFT does not support D3D11"}));
    EXPECT_EQ(registry.created, 1);  // the CPU path is kept for good

    Nv12ToBgraConverter gpuOnly(ColorConversionMode::GpuOnly, {});
    EXPECT_EQ(ErrorOf([&] { gpuOnly.convert(picture); }), "Color MFT does not support D3D11");
    EXPECT_EQ(ErrorOf([&] { gpuOnly.convert(picture); }), "Color MFT does not support D3D11");
    // One creation by the automatic converter plus one for each of the two failed calls here. A
    // failed setup is not remembered in GpuOnly mode.
    EXPECT_EQ(registry.created, 3);  // built again on the next call
}

TEST(Nv12ToBgraConverterTest, TransformOutputFaultsCarryTheirTexts) {
    struct Case {
        VideoProcessorBehaviour::Output output;
        const char* text;
    };
    // Both cases support D3D11 and differ only in how they deliver output: one returns a sample of
    // its own instead of the caller's, the other returns none.
    for (const Case& c : {Case{VideoProcessorBehaviour::Output::OwnSample, "Color MFT did not honor caller-owned GPU output"},
                          Case{VideoProcessorBehaviour::Output::NoSample, "Color MFT did not return an output sample"}}) {
        // Registry and converter are made anew in each round, so the second case cannot meet a
        // transform from the first.
        VideoProcessorRegistry registry(VideoProcessorBehaviour{true, c.output});
        Nv12ToBgraConverter converter(ColorConversionMode::GpuOnly, {});
        EXPECT_EQ(ErrorOf([&] { converter.convert(randomPicture(64, 32, 8)); }), c.text);
        EXPECT_FALSE(converter.hardwareVerified());
    }
}

TEST(Nv12ToBgraConverterTest, SustainedSlowdownSwitchesOnlyWhenTheCpuIsClearlyFaster) {
    VideoProcessorRegistry registry;
    Recorder log;
    ScriptedClock clock;
    Nv12ToBgraConverter converter(ColorConversionMode::Automatic, log.function(), clock.function());
    const Nv12Image picture = randomPicture(64, 32, 9);

    // The steps have to be queued in the order the converter reads the clock, and building the
    // inner converter takes one read of its own before the first picture.
    clock.push({0});  // the converter's construction
    clock.gpuPicture(50);  // the first picture is never counted
    converter.convert(picture);
    // Seven slow pictures and a fast one: the count starts again, no CPU timing.
    for (int i = 0; i < 7; ++i) {
        clock.gpuPicture(40);
        converter.convert(picture);
    }
    // A single 10 ms picture clears the run of seven slow ones, so eight slow pictures in a row
    // are needed again.
    clock.gpuPicture(10);
    converter.convert(picture);
    // Eight slow ones: one CPU timing, 35 ms is not below 0.75 x 40 ms.
    for (int i = 0; i < 8; ++i) {
        clock.gpuPicture(40);
        // The CPU timing happens inside the eighth slow call, so its steps must be queued before
        // that call. The limit is 0.75 * 40 = 30 ms, and 35 ms is above it, so the GPU stays in
        // use.
        if (i == 7) {
            clock.cpuPicture(35);
        }
        converter.convert(picture);
    }
    EXPECT_TRUE(clock.scriptUsed());
    // The sum is 1 + 7 + 49 + 7 + 56 + 2 = 122 reads. A CPU timing at any earlier picture would
    // raise it.
    EXPECT_EQ(clock.calls, 1 + 7 + 7 * 7 + 7 + 8 * 7 + 2);  // exactly one CPU timing so far
    EXPECT_TRUE(converter.hardwareVerified());
    EXPECT_EQ(log.lines, (std::vector<std::string>{kMemoryLine}));

    // Eight more slow ones and a CPU at 20 ms: the switch, for good.
    for (int i = 0; i < 8; ++i) {
        clock.gpuPicture(40);
        // This time 20 ms is below the limit of 30 ms, so the eighth picture causes the switch.
        if (i == 7) {
            clock.cpuPicture(20);
        }
        converter.convert(picture);
    }
    EXPECT_TRUE(clock.scriptUsed());
    // Verification is withdrawn with the switch, although earlier pictures did pass through the
    // GPU.
    EXPECT_FALSE(converter.hardwareVerified());
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[1],
              "Color conversion: CPU fallback; sustained GPU readback slowdown, gpuMs=40.000000 cpuMs=20.000000");
    // After the switch the clock is not read any more, so nothing can lead back to the GPU or to
    // another CPU timing.
    const int callsAfterSwitch = clock.calls;
    EXPECT_EQ(converter.convert(picture).pixels, convertYuvToBgra(picture).pixels);
    EXPECT_EQ(clock.calls, callsAfterSwitch);
}

TEST(Nv12ToBgraConverterTest, GpuFramesNeverSwitch) {
    VideoProcessorRegistry registry;
    ScriptedClock clock;
    Nv12ToBgraConverter converter(ColorConversionMode::Automatic, {}, clock.function());
    auto device = Device::create({});
    auto texture = Testing::makeTexture(*device, Testing::textureDesc(DXGI_FORMAT_NV12, 64, 32, D3D11_BIND_DECODER));
    clock.push({0});
    // Twenty pictures at 100 ms are far more than the eight in a row that make the converter time
    // the CPU for memory pictures.
    for (int i = 0; i < 20; ++i) {
        clock.gpuPicture(100);
        converter.convert(gpuPicture(device, texture, 0));
    }
    EXPECT_TRUE(clock.scriptUsed());
    // 1 + 140 = 141 reads; a CPU timing would add two.
    EXPECT_EQ(clock.calls, 1 + 20 * 7);  // no CPU timing ever
    EXPECT_TRUE(converter.hardwareVerified());
}

TEST(Nv12ToBgraConverterTest, StatisticsLineAfterFiveSecondsWithAveragesSinceTheLastOne) {
    VideoProcessorRegistry registry;
    Recorder log;
    ScriptedClock clock;
    Nv12ToBgraConverter converter(ColorConversionMode::GpuOnly, log.function(), clock.function());
    const Nv12Image picture = randomPicture(64, 32, 11);
    // Steps per picture: start, upload, submit-to-output, gap, read-back, 0, 0.
    clock.push({0});
    clock.push({0, 2, 3, 0, 4, 0, 0});
    converter.convert(picture);
    EXPECT_EQ(log.lines.size(), 1u);  // only the path line
    // The 5000 ms lie between start and upload, so they pass the five second mark without entering
    // a stage average. The averages over both pictures are (2 + 4) / 2 = 3, (3 + 5) / 2 = 4 and (4
    // + 6) / 2 = 5.
    clock.push({5000, 4, 5, 0, 6, 0, 0});
    converter.convert(picture);
    // This picture takes 1 + 7 + 7 + 7 = 22 ms, far less than five seconds after the last line, so
    // no further line appears.
    clock.push({1, 7, 7, 0, 7, 0, 0});
    converter.convert(picture);
    EXPECT_TRUE(clock.scriptUsed());
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[1],
              "GPU color stages: uploadSubmitAvgMs=3.000000 mftSubmitAvgMs=4.000000 readbackWaitAndCopyAvgMs=5.000000");
}

TEST(VideoProcessorTransformTest, SystemRegistryMakesItAndSurfaceBuffersCheckTheSlice) {
    std::shared_ptr<Platform::Media::Transform> transform;
    // No scoped registry is installed here, so the transform is looked up by its class identifier
    // in the default one.
    ASSERT_EQ(Platform::Media::CoCreateInstance(Platform::Media::CLSID_VideoProcessorMFT, &transform), S_OK);
    std::shared_ptr<Platform::Media::Attributes> attributes;
    ASSERT_EQ(transform->GetAttributes(&attributes), S_OK);
    std::uint32_t aware = 0;
    // A client reads this attribute to learn whether the transform accepts D3D11 devices and
    // textures.
    EXPECT_EQ(attributes->GetUINT32(Platform::Media::MF_SA_D3D11_AWARE, &aware), S_OK);
    EXPECT_EQ(aware, 1u);

    auto device = Device::create({});
    auto array = Testing::makeTexture(*device, Testing::textureDesc(DXGI_FORMAT_NV12, 8, 8, D3D11_BIND_DECODER, 2));
    std::shared_ptr<Platform::Media::MediaBuffer> buffer;
    EXPECT_EQ(Platform::Media::MFCreateDXGISurfaceBuffer(array, 1, false, &buffer), S_OK);
    // The array has two slices, so index 1 is the last valid one and index 2 is refused.
    EXPECT_EQ(Platform::Media::MFCreateDXGISurfaceBuffer(array, 2, false, &buffer), E_INVALIDARG);
    std::uint32_t token = 0;
    std::shared_ptr<Platform::Media::DxgiDeviceManager> manager;
    ASSERT_EQ(Platform::Media::MFCreateDXGIDeviceManager(&token, &manager), S_OK);
    // The manager accepts a device only with the token handed out at its creation. The refused
    // call does no lasting harm, as the right token works afterwards.
    EXPECT_EQ(manager->ResetDevice(device, token + 1), E_INVALIDARG);
    EXPECT_EQ(manager->ResetDevice(device, token), S_OK);
}

}  // namespace
}  // namespace VideoBackend::windows::video
