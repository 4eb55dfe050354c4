#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ChromaFormat.h"
#include "GpuNv12Frame.h"

namespace VideoBackend::windows::video {

// One decoded or converted picture, in system memory or on the GPU.
struct Nv12Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // A CPU picture: exactly frameByteSize(width, height, chroma) bytes in the chroma's
    // layout. Empty for a GPU picture.
    std::vector<std::uint8_t> pixels;
    std::uint64_t timestampNs = 0;
    // True: a hardware decoder made it (also its CPU read-back); false: the software
    // decoder; empty: no decoder made it (converter output, test pictures).
    std::optional<bool> hardware;
    std::shared_ptr<GpuNv12Frame> gpu;  // set while the picture stays on the GPU; shared on copy
    ChromaFormat chroma = ChromaFormat::Chroma420;
    std::string codec = "h264";
};

}  // namespace VideoBackend::windows::video
