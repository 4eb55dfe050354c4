// The texts that name where a picture went: per device and per engine, they name what
// really ran.
#include <gtest/gtest.h>

#include <string>

#include "Platform/Gpu/DeviceOptions.h"
#include "ShareScreen/Picture/EngineTexts.h"

namespace {

using ShareScreen::ShareScreenCodec;

// One set of device options and the device name the texts must then contain; the name also labels
// the test instance.
struct DevicePath {
    const char* name;
    Platform::Gpu::DeviceOptions options;
    std::string device;
};

Platform::Gpu::DeviceOptions Named(const char* adapter) {
    Platform::Gpu::DeviceOptions options;
    options.adapterName = adapter;
    return options;
}

class EngineTextsPerDevice : public testing::TestWithParam<DevicePath> {};

// Compares whole strings, so a changed word, space or order in a text fails here. Only the parts
// built from d vary between the devices.
TEST_P(EngineTextsPerDevice, NameTheDeviceThatRanAndNoGpuForCpuEngines) {
    const DevicePath& path = GetParam();
    // The text functions take no device, so the options must be in force before the first call and
    // stay so until the last.
    const Platform::Gpu::ScopedDeviceOptions scope(path.options);
    const std::string& d = path.device;
    EXPECT_EQ(ShareScreen::EngineDeviceName(), d);
    EXPECT_EQ(ShareScreen::BackendDecoderText(ShareScreenCodec::H264), "libavcodec " + d + " software");
    EXPECT_FALSE(ShareScreen::BackendDecoderRunsOnGpu(ShareScreenCodec::H264));
    // The H.265 text is the same for every device in the table, even where the other engines
    // report CPU.
    EXPECT_EQ(ShareScreen::BackendDecoderText(ShareScreenCodec::H265), "Intel oneVPL VA-API hardware");
    EXPECT_TRUE(ShareScreen::BackendDecoderRunsOnGpu(ShareScreenCodec::H265));
    // The two calls differ in both arguments: the first gives the short NV12 form, the second the
    // YUV form that adds the chroma and the encoder and reports a CPU readback.
    EXPECT_EQ(ShareScreen::SenderPipelineText(false, "420"),
              "sender video pipeline capture=" + d + " BGRA-to-NV12=" + d +
                  " encoderInput=system-memory uncompressedCpuReadback=NO");
    EXPECT_EQ(ShareScreen::SenderPipelineText(true, "444"),
              "sender video pipeline capture=" + d + " BGRA-to-YUV=" + d +
                  " chroma=444 encoder=Intel-oneVPL encoderInput=system-memory uncompressedCpuReadback=YES");
    EXPECT_EQ(ShareScreen::ReceiverColorConversionText(),
              "receiver color conversion: " + d +
                  " VideoProcessorBlt, native YUV -> BGRA; CPU-readback=YES CPU-upload=YES pixel-copy=YES");
    // Guards against the names of an interface that did not run. It works because none of the
    // device names in the table contains these words.
    for (const std::string& text :
         {ShareScreen::BackendDecoderText(ShareScreenCodec::H264), ShareScreen::SenderPipelineText(false, "420"),
          ShareScreen::SenderPipelineText(true, "420"), ShareScreen::ReceiverColorConversionText()}) {
        EXPECT_EQ(text.find("D3D11"), std::string::npos) << text;
        EXPECT_EQ(text.find("DXGI"), std::string::npos) << text;
        EXPECT_EQ(text.find("GPU"), std::string::npos) << text;
    }
}

// Default and GPU-only options both read as CPU; only a named adapter puts another name into the
// texts. GoogleTest needs the labels to be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Devices, EngineTextsPerDevice,
                         testing::Values(DevicePath{"PlatformEngines", Platform::Gpu::DeviceOptions{}, "CPU"},
                                         DevicePath{"GpuOnly", Platform::Gpu::DeviceOptions::gpuOnly(), "CPU"},
                                         DevicePath{"NamedAdapter", Named("TestAdapter"), "TestAdapter"}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// The word hardware or an API name is not what counts: Media Foundation gives false, and so does
// an empty name, while oneVPL gives true even with D3D11 in its text.
TEST(EngineTexts, OnlyVaapiAndOneVplEnginesRunOnAGpu) {
    const struct {
        const char* engine;
        bool gpu;
    } cases[] = {
        {"libx264 H.264 encoder", false},
        {"libx265 HEVC encoder", false},
        {"libavcodec H.264 decoder", false},
        {"Media Foundation video encoder", false},
        {"VA-API H.264 encoder (h264_vaapi)", true},
        {"VA-API HEVC encoder (hevc_vaapi)", true},
        {"Intel oneVPL D3D11 hardware", true},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ShareScreen::EngineRunsOnGpu(c.engine), c.gpu) << c.engine;
}

}  // namespace
