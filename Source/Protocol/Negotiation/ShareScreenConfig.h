#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "Protocol/Wire/ScreenCommand.h"

namespace ShareScreen {

// The settings of one share. The video negotiator keeps a copy per negotiation and hands
// the sender start a copy with the negotiated fields overwritten.
struct ShareScreenConfig {
    std::uint32_t width = 1280;
    std::uint32_t height = 720;
    std::uint32_t fps = 60;
    std::uint32_t bitrate = 20000000;      // bit/s
    std::uint32_t bitrateCap = 400000000;  // bit/s
    std::uint32_t placement = 1;           // 2: left of the primary display, else right
    bool isExtend = false;
    bool hiDPI = false;
    bool showCursor = true;
    bool showVideoInfo = false;
    bool h264 = true;  // false: H.265
    bool negotiated = false;
    std::string profile = "main";
    std::string chroma = "420";
    std::string transport;  // "webrtc-rtp-v2", "tcp-media-v1" or empty
};

// The one picture-size test: both sides 2 to 16384 inclusive.
bool IsValidResolution(std::uint32_t width, std::uint32_t height);

// The start logs' text: "resolution=WxH fps=.. bitrate=.. bitrateCap=.. hiDPI=YES|NO cursor=YES|NO".
std::string DescribeShareScreenConfig(const ShareScreenConfig& config);

struct PrimaryDisplaySizeValue {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The sender configuration that a peer's Request Start Server asks for. A width or height
// of 0 takes the primary display's, asked of primaryDisplaySize only then.
ShareScreenConfig ShareScreenConfigFromCommand(const ScreenCommand& command,
                                               const std::function<PrimaryDisplaySizeValue()>& primaryDisplaySize);

}  // namespace ShareScreen
