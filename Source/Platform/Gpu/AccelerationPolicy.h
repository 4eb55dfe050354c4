#pragma once

#include <cstdint>

namespace Platform::Gpu {

// What counts as a "hardware" engine. PlatformEngines: the best engine this machine has
// (a GPU codec when a render node opens, else the CPU codec libraries). GpuOnly: real
// GPU engines only, so the no-hardware paths can run on a machine without a GPU.
enum class AccelerationPolicy : std::uint32_t {
    PlatformEngines = 0,
    GpuOnly = 1,
};

}  // namespace Platform::Gpu
