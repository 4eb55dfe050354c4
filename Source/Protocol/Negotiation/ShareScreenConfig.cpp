// The settings of one share and the picture-size check.
#include "ShareScreenConfig.h"

#include <algorithm>

namespace ShareScreen {

namespace {
constexpr std::uint32_t kMinSide = 2;
constexpr std::uint32_t kMaxSide = 16384;
constexpr std::uint32_t kDefaultBitrate = 20000000;
constexpr std::uint32_t kDefaultBitrateCap = 400000000;
constexpr std::uint32_t kHiDpiFlag = 0x1;

const char* YesNo(bool value) { return value ? "YES" : "NO"; }
}  // namespace

// A size left at 0 by ShareScreenConfigFromCommand fails here.
bool IsValidResolution(std::uint32_t width, std::uint32_t height) {
    return width >= kMinSide && width <= kMaxSide && height >= kMinSide && height <= kMaxSide;
}

}  // namespace ShareScreen

namespace ShareScreen {

std::string DescribeShareScreenConfig(const ShareScreenConfig& config) {
    return "resolution=" + std::to_string(config.width) + "x" + std::to_string(config.height) +
           " fps=" + std::to_string(config.fps) + " bitrate=" + std::to_string(config.bitrate) +
           " bitrateCap=" + std::to_string(config.bitrateCap) + " hiDPI=" + YesNo(config.hiDPI) +
           " cursor=" + YesNo(config.showCursor);
}

// Fields not set here, such as codec, profile, chroma and transport, keep the defaults of
// ShareScreenConfig. The size is not checked against IsValidResolution.
ShareScreenConfig ShareScreenConfigFromCommand(const ScreenCommand& command,
                                               const std::function<PrimaryDisplaySizeValue()>& primaryDisplaySize) {
    ShareScreenConfig config;
    config.isExtend = false;
    config.hiDPI = (command.flags & kHiDpiFlag) != 0;
    config.showCursor = true;
    config.fps = 60;
    // The command's bit rate is taken as the cap, not as the starting rate: 0 gives a cap of
    // 400000000 and a start of 20000000, while 8000000 gives 8000000 for both.
    config.bitrateCap = command.bitrate != 0 ? command.bitrate : kDefaultBitrateCap;
    config.bitrate = std::min(kDefaultBitrate, config.bitrateCap);
    PrimaryDisplaySizeValue primary;
    // Each side is filled on its own: 0 x 1080 on a 2560 x 1440 display becomes 2560 x 1080.
    // Without a callback a missing side stays 0.
    if ((command.width == 0 || command.height == 0) && primaryDisplaySize) primary = primaryDisplaySize();
    config.width = command.width != 0 ? command.width : primary.width;
    config.height = command.height != 0 ? command.height : primary.height;
    return config;
}

}  // namespace ShareScreen
