/*
 * Accepts a picture size only when both width and height lie within 2 to 16384, ends included.
 */
#include "Protocol/ShareScreenConfig.h"

namespace ShareScreen {

namespace {
constexpr std::uint32_t kMinSide = 2;
constexpr std::uint32_t kMaxSide = 16384;
}  // namespace

bool IsValidResolution(std::uint32_t width, std::uint32_t height) {
    return width >= kMinSide && width <= kMaxSide && height >= kMinSide && height <= kMaxSide;
}

}  // namespace ShareScreen
