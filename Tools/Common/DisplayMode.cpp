#include "Common/DisplayMode.h"

#include "Protocol/Negotiation/ShareScreenConfig.h"

namespace DisplayControl {
namespace {

constexpr std::int32_t kRefreshRate = 60;

bool IsEven(std::int32_t pixels) { return pixels % 2 == 0; }

}  // namespace

bool DisplayMode::IsValid() const {
    // A negative side turns into a size far beyond the limit.
    return ShareScreen::IsValidResolution(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)) &&
           IsEven(width) && IsEven(height) && refreshRate == kRefreshRate;
}

}  // namespace DisplayControl
