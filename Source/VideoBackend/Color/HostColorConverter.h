#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "Platform/Gpu/Device.h"
#include "ChromaFormat.h"
#include "Nv12Image.h"

namespace VideoBackend::windows::video {

// Turns captured BGRA pictures into BT.709 limited-range YUV in one chroma (NV12, YUY2
// or AYUV) at the encoder's size, optionally rotated, on the video processor, and reads
// the result back into system memory. A size change runs on the video processor or,
// first, on a high-quality cubic scale. Calls must not overlap; the converter takes no
// lock of its own but switches on the device's multithread protection.
class HostColorConverter {
public:
    using LogFunction = std::function<void(const std::string&)>;

    // Sizes are packed (NativeSize.h). `device` may be null: the converter makes its own.
    // rotation: 0..3 quarter turns clockwise. Throws std::runtime_error.
    HostColorConverter(std::uint64_t sourceSize, std::uint64_t outputSize, LogFunction log,
                       std::shared_ptr<Platform::Gpu::Device> device, std::uint32_t rotation,
                       std::uint32_t videoProcessorScaling, ChromaFormat chroma);
    ~HostColorConverter();
    HostColorConverter(const HostColorConverter&) = delete;
    HostColorConverter& operator=(const HostColorConverter&) = delete;

    // Exactly source width x height x 4 bytes, rows packed, B G R A.
    Nv12Image convertBgra(std::span<const std::uint8_t> bytes, std::uint64_t timestamp);
    // A BGRA texture on the converter's device at the source size.
    Nv12Image convertTexture(const std::shared_ptr<Platform::Gpu::Texture2D>& texture, std::uint64_t timestamp);

    // "identity", "video-processor" or "Direct2D-high-quality-cubic".
    const char* scalingMode() const;
    bool hasCubicScaler() const;
    const std::shared_ptr<Platform::Gpu::Device>& device() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace VideoBackend::windows::video
