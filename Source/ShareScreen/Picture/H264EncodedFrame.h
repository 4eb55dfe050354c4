#pragma once

#include <cstdint>
#include <vector>

namespace ShareScreen {

// One encoded access unit in Annex-B form with four-byte start codes; a key frame
// carries its parameter sets first.
struct H264EncodedFrame {
    std::vector<std::uint8_t> data;
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool keyFrame = false;
};

}  // namespace ShareScreen
