#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "VideoBackend/Color/BgraImage.h"
#include "VideoBackend/Color/Nv12Image.h"
#include "VideoProcessorMftConverter.h"

namespace VideoBackend::windows::video {

enum class ColorConversionMode : std::uint32_t {
    Automatic = 0,  // the GPU, with a switch to the CPU for good on failure or sustained slowdown
    CpuOnly = 1,
    GpuOnly = 2,    // the GPU; its failures reach the caller
};

// Decoded pictures to BGRA: 4:2:0 through the Video Processor transform with a read-back,
// other chromas on the CPU. Runs on the caller's thread; calls come one at a time.
class Nv12ToBgraConverter {
public:
    using LogFunction = std::function<void(const std::string&)>;

    Nv12ToBgraConverter(ColorConversionMode mode, LogFunction log, ColorClock clock = std::chrono::steady_clock::now);
    ~Nv12ToBgraConverter();
    Nv12ToBgraConverter(const Nv12ToBgraConverter&) = delete;
    Nv12ToBgraConverter& operator=(const Nv12ToBgraConverter&) = delete;

    // Throws std::runtime_error.
    BgraImage convert(const Nv12Image& picture);
    bool hardwareVerified() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace VideoBackend::windows::video
