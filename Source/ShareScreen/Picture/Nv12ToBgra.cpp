// NV12 pictures in memory to BGRA, with the platform layer's BT.709 conversion.
#include "Nv12ToBgra.h"

#include "Platform/Gpu/PixelConversion.h"

namespace ShareScreen {

bool ConvertNv12ToBgra(std::span<const std::uint8_t> nv12, std::uint32_t width, std::uint32_t height,
                       std::vector<std::uint8_t>& bgra) {
    // Widened to 64 bits before multiplying, so large sizes do not wrap. For 1920x1080 this is
    // 2073600, the input needs 3110400 bytes and the output takes 8294400.
    const std::uint64_t lumaBytes = std::uint64_t{width} * height;
    if (width == 0 || height == 0 || width % 2 != 0 || height % 2 != 0 || nv12.size() < lumaBytes * 3 / 2) {
        return false;
    }
    bgra.resize(static_cast<std::size_t>(lumaBytes * 4));
    // Chroma starts right after the luma; surplus input bytes are ignored.
    Platform::Gpu::nv12ToBgra(nv12.data(), nv12.data() + lumaBytes, width, width, height, bgra.data(),
                              std::uint64_t{width} * 4);
    return true;
}

}  // namespace ShareScreen
