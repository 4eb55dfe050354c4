// The one size rule of every encoded, decoded and converted picture.
#include "NativeSize.h"

#include <stdexcept>

namespace VideoBackend::windows::video {
namespace {

constexpr std::uint32_t kMaxSide = 8192;
constexpr std::uint64_t kMaxPixels = 8'294'400;  // 3840 x 2160

bool validSide(std::uint32_t side) {
    return side % 2 == 0 && side >= 2 && side <= kMaxSide;
}

}  // namespace

void validateNativeSize(std::uint64_t size) {
    const std::uint32_t width = nativeWidth(size);
    const std::uint32_t height = nativeHeight(size);
    if (!validSide(width) || !validSide(height) || std::uint64_t{width} * height > kMaxPixels) {
        // The text names H.264 whatever the codec; callers keep it as their error.
        throw std::runtime_error(
            "H264 requires even native dimensions, each <=8192 and <=8294400 pixels; no automatic 1080p "
            "scaling");
    }
}

}  // namespace VideoBackend::windows::video
