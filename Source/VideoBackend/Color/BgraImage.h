#pragma once

#include <cstdint>
#include <vector>

namespace VideoBackend::windows::video {

// A picture in system memory, 4 bytes a pixel in the order B, G, R, A, rows packed.
struct BgraImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;  // width x height x 4
    std::uint64_t timestampNs = 0;
};

}  // namespace VideoBackend::windows::video
