#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace ShareScreen {

// BT.709 limited range NV12 (even width and height, width x height x 3 / 2 bytes) to BGRA,
// in integer arithmetic; false for another size.
bool ConvertNv12ToBgra(std::span<const std::uint8_t> nv12, std::uint32_t width, std::uint32_t height,
                       std::vector<std::uint8_t>& bgra);

}  // namespace ShareScreen
