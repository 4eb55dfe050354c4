// BT.709 limited range NV12 to BGRA on the CPU, for pictures of the H.264 decoder.
#include "Nv12ToBgra.h"

#include <algorithm>

namespace ShareScreen {
namespace {

std::uint8_t Clamp255(int value) {
    return static_cast<std::uint8_t>(std::clamp(value, 0, 255));
}

}  // namespace

bool ConvertNv12ToBgra(std::span<const std::uint8_t> nv12, std::uint32_t width, std::uint32_t height,
                       std::vector<std::uint8_t>& bgra) {
    const std::uint64_t lumaBytes = std::uint64_t{width} * height;
    if (width == 0 || height == 0 || width % 2 != 0 || height % 2 != 0 || nv12.size() < lumaBytes * 3 / 2) {
        return false;
    }
    bgra.resize(static_cast<std::size_t>(lumaBytes * 4));
    const std::uint8_t* chroma = nv12.data() + lumaBytes;
    std::uint8_t* pixel = bgra.data();
    for (std::uint32_t row = 0; row < height; ++row) {
        const std::uint8_t* luma = nv12.data() + std::uint64_t{row} * width;
        const std::uint8_t* pairs = chroma + std::uint64_t{row / 2} * width;
        for (std::uint32_t column = 0; column < width; ++column) {
            const int y = std::max(0, luma[column] - 16);
            const int u = pairs[(column / 2) * 2] - 128;
            const int v = pairs[(column / 2) * 2 + 1] - 128;
            *pixel++ = Clamp255((298 * y + 541 * u + 128) >> 8);
            *pixel++ = Clamp255((298 * y - 55 * u - 136 * v + 128) >> 8);
            *pixel++ = Clamp255((298 * y + 459 * v + 128) >> 8);
            *pixel++ = 255;
        }
    }
    return true;
}

}  // namespace ShareScreen
