// Texts naming the device or engine a picture went through.
#include "EngineTexts.h"

#include "Platform/Gpu/DeviceOptions.h"

namespace ShareScreen {

std::string EngineDeviceName() { return Platform::Gpu::currentDeviceOptions().adapterName; }

bool EngineRunsOnGpu(const std::string& engineName) {
    return engineName.rfind("VA-API ", 0) == 0 || engineName.rfind("Intel oneVPL", 0) == 0;
}

bool BackendDecoderRunsOnGpu(ShareScreenCodec codec) { return codec == ShareScreenCodec::H265; }

std::string BackendDecoderText(ShareScreenCodec codec) {
    // HEVC goes to oneVPL, which drives Intel GPUs through VA-API; H.264 to libavcodec on
    // the engine's device.
    if (BackendDecoderRunsOnGpu(codec)) return "Intel oneVPL VA-API hardware";
    return "libavcodec " + EngineDeviceName() + " software";
}

std::string SenderPipelineText(bool videoBackend, const std::string& chroma) {
    const std::string device = EngineDeviceName();
    if (videoBackend) {
        return "sender video pipeline capture=" + device + " BGRA-to-YUV=" + device + " chroma=" + chroma +
               " encoder=Intel-oneVPL encoderInput=system-memory uncompressedCpuReadback=YES";
    }
    return "sender video pipeline capture=" + device + " BGRA-to-NV12=" + device +
           " encoderInput=system-memory uncompressedCpuReadback=NO";
}

std::string ReceiverColorConversionText() {
    return "receiver color conversion: " + EngineDeviceName() +
           " VideoProcessorBlt, native YUV -> BGRA; CPU-readback=YES CPU-upload=YES pixel-copy=YES";
}

}  // namespace ShareScreen
