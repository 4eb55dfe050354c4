#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Platform/Gpu/Device.h"
#include "VideoBackend/Color/BgraImage.h"
#include "VideoBackend/Color/Nv12Image.h"

namespace VideoBackend::windows::video {

using ColorClock = std::function<std::chrono::steady_clock::time_point()>;

// NV12 pictures of one size, in memory or on one device, through the Video Processor
// transform into a BGRA texture of its own, optionally read back. Calls come one at a
// time; the device's multithread protection is switched on for other users.
class VideoProcessorMftConverter {
public:
    using LogFunction = std::function<void(const std::string&)>;

    // `size` is packed (NativeSize.h); `device` may be null (a device of its own).
    // Throws std::runtime_error.
    VideoProcessorMftConverter(std::uint64_t size, LogFunction log, std::shared_ptr<Platform::Gpu::Device> device,
                               ColorClock clock = std::chrono::steady_clock::now);
    ~VideoProcessorMftConverter();
    VideoProcessorMftConverter(const VideoProcessorMftConverter&) = delete;
    VideoProcessorMftConverter& operator=(const VideoProcessorMftConverter&) = delete;

    // The converter's BGRA texture holding the picture.
    const std::shared_ptr<Platform::Gpu::Texture2D>& convertToTexture(const Nv12Image& picture);
    BgraImage convertToBgra(const Nv12Image& picture);

    bool verified() const;
    std::uint32_t width() const;
    std::uint32_t height() const;
    const std::shared_ptr<Platform::Gpu::Device>& device() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace VideoBackend::windows::video
