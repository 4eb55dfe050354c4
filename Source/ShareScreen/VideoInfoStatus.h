#pragma once

#include <cstdint>
#include <string>

namespace ShareScreen {

// A snapshot of the running stream for the video information overlay; all false, 0 and
// empty while idle.
struct VideoInfoStatus {
    bool active = false;
    bool sending = false;
    bool receiving = false;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps = 0;
    std::string codec;
    std::string backend;
    std::string transport;  // "Negotiating", "RTP/SRTP V2" or "TCP"
    double measuredFps = 0;
    double captureAvgGapMs = 0;
    double receiveAvgGapMs = 0;
    bool captureStatsValid = false;
    bool receiveStatsValid = false;

    bool operator==(const VideoInfoStatus&) const = default;
};

}  // namespace ShareScreen
