/*
 * Builds ready-made format, capability and configuration values for the negotiation tests, so that
 * a test spells out just the fields it cares about. The format builder feeds the capability
 * builder, while the configuration builder stands alone and describes a 2560 x 1440 H.265 4:4:4
 * stream at 60 fps.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Protocol/Negotiation/VideoNegotiationTypes.h"

namespace ShareScreen::Testing {

inline VideoFormatCapability MakeFormat(ShareScreenCodec codec, const std::string& chroma, std::uint32_t maxWidth = 3840,
                                        std::uint32_t maxHeight = 2160, std::uint32_t maxFps = 60) {
    VideoFormatCapability format;
    // Size and rate are not part of the id, so formats that differ only there share one: H265 with
    // "444" gives "h265-444" at 1080p and at 4K alike.
    format.capabilityId = std::string(codec == ShareScreenCodec::H265 ? "h265-" : "h264-") + chroma;
    format.codec = codec;
    format.chroma = chroma;
    format.maxWidth = maxWidth;
    format.maxHeight = maxHeight;
    format.maxFps = maxFps;
    return format;
}

inline VideoCapabilities MakeCapabilities(VideoCapabilityDirection direction, std::vector<VideoFormatCapability> formats,
                                          std::uint32_t requestId = 7,
                                          VideoNegotiationOperation operation = VideoNegotiationOperation::Extend) {
    VideoCapabilities caps;
    caps.requestId = requestId;
    caps.direction = direction;
    caps.operation = operation;
    caps.pixelWidth = 2560;
    caps.pixelHeight = 1440;
    caps.formats = std::move(formats);
    return caps;
}

// A configuration that passes the reader.
inline VideoStreamConfiguration MakeConfiguration() {
    VideoStreamConfiguration config;
    // Request id 7 equals the default in MakeCapabilities, so the two builders fit into one
    // negotiation without further edits.
    config.negotiationId = "windows-1-1";
    config.requestId = 7;
    config.streamEpoch = 1;
    config.codec = ShareScreenCodec::H265;
    config.chroma = "444";
    config.transport = "webrtc-rtp-v2";
    config.width = 2560;
    config.height = 1440;
    config.logicalWidth = 2560;
    config.logicalHeight = 1440;
    config.fps = 60;
    config.bitrateInitial = 80000000;
    return config;
}

}  // namespace ShareScreen::Testing
