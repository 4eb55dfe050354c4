#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "GpuVideoFrame.h"

namespace ShareScreen {

// One captured picture at the size the capture was started with (the GPU texture may
// have another). Exactly one of `bgra` (packed rows, memory path) and `gpuFrame` is set
// in a frame that carries a picture. A copy copies the bytes and shares the GPU frame.
struct CapturedFrame {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint8_t> bgra;
    std::shared_ptr<IGpuVideoFrame> gpuFrame;
};

}  // namespace ShareScreen
