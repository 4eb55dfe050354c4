#pragma once

#include <cstdint>

namespace VideoBackend::windows::video {

// Which engines the encoder and decoder fronts may use.
enum class AccelerationMode : std::int32_t {
    HardwareThenSoftware = 0,  // software only after a hardware failure
    SoftwareOnly = 1,          // HEVC is refused
    HardwareOnly = 2,          // every failure goes to the caller
};

// Where decoded pictures are delivered. Values other than Gpu mean system memory.
enum class DecoderOutput : std::int32_t {
    SystemMemory = 0,  // copied into Nv12Image::pixels
    Gpu = 1,           // Nv12Image::gpu set, no pixels
};

}  // namespace VideoBackend::windows::video
