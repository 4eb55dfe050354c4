#pragma once

#include <cstdint>
#include <string>

#include "VideoBackend/Bitstream/VideoFormat.h"

namespace VideoBackend {

// The outcome of probing one format on the hardware.
struct ProbeResult {
    VideoFormat format;
    std::uint32_t width = 0;  // the size proven, or tried when unsupported
    std::uint32_t height = 0;
    bool supported = false;
    std::string reason;  // the failure text; empty when supported
};

}  // namespace VideoBackend
