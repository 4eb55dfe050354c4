#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Protocol/ShareScreenCodec.h"

namespace ShareScreen {

enum class VideoNegotiationMessageType : std::uint32_t {
    VideoCapabilities = 0,
    VideoOffer = 1,
    VideoAccept = 2,
    VideoReject = 3,
    VideoProbeReady = 4,
    VideoReady = 5,
    VideoCommit = 6,
    VideoCommitAck = 7,
    VideoAbort = 8,
};

enum class VideoNegotiationOperation : std::uint32_t { Extend = 0, Mirror = 1 };

enum class VideoCapabilityDirection : std::uint32_t { Encode = 0, Decode = 1 };

// One format that a side can encode or decode.
struct VideoFormatCapability {
    std::string capabilityId;
    ShareScreenCodec codec = ShareScreenCodec::H264;
    std::string profile = "main";
    std::string chroma = "420";  // "420", "422" or "444"
    std::uint32_t bitDepth = 8;
    std::string backend = "hardware";
    std::string verification = "session-tested";
    std::uint32_t maxWidth = 0;
    std::uint32_t maxHeight = 0;
    std::uint32_t maxFps = 0;
    std::uint64_t maxPixelsPerSecond = 0;  // 0: no limit
    std::uint32_t widthAlignment = 2;
    std::uint32_t heightAlignment = 2;
};

// One side's advertisement.
struct VideoCapabilities {
    std::uint32_t requestId = 0;  // not written; read from the message
    std::uint32_t capabilitiesRevision = 1;
    VideoNegotiationOperation operation = VideoNegotiationOperation::Extend;
    VideoCapabilityDirection direction = VideoCapabilityDirection::Encode;
    std::uint32_t pixelWidth = 0;
    std::uint32_t pixelHeight = 0;
    std::uint32_t logicalWidth = 0;
    std::uint32_t logicalHeight = 0;
    float backingScale = 1.0f;
    bool webrtcRtpV2 = false;
    bool tcpMediaV1 = true;
    std::vector<VideoFormatCapability> formats;
};

// One negotiated stream: a candidate, an offer or a commitment.
struct VideoStreamConfiguration {
    std::string negotiationId;
    std::uint32_t requestId = 0;
    std::uint32_t streamEpoch = 0;
    VideoNegotiationOperation operation = VideoNegotiationOperation::Extend;
    ShareScreenCodec codec = ShareScreenCodec::H264;
    std::string profile = "main";
    std::string chroma = "420";
    std::uint32_t bitDepth = 8;
    std::string transport = "tcp-media-v1";  // or "webrtc-rtp-v2"
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t logicalWidth = 0;
    std::uint32_t logicalHeight = 0;
    bool hiDPI = false;
    std::uint32_t fps = 0;
    std::uint32_t bitrateInitial = 0;  // bit/s
    std::uint32_t bitrateMinimum = 20000000;
    std::uint32_t bitrateMaximum = 400000000;

    // All eighteen fields: a commitment must repeat the accepted offer exactly.
    bool operator==(const VideoStreamConfiguration&) const = default;
};

struct VideoNegotiationMessage {
    VideoNegotiationMessageType type = VideoNegotiationMessageType::VideoCapabilities;
    std::uint32_t requestId = 0;
    std::uint32_t streamEpoch = 0;
    std::string negotiationId;
    std::string reason;
    VideoCapabilities capabilities;          // VideoCapabilities only
    VideoStreamConfiguration configuration;  // VideoOffer and VideoCommit only
    std::uint32_t decodedFrames = 0;         // VideoReady only
};

// "Unknown" for a value outside the enumeration.
const char* VideoNegotiationMessageTypeName(VideoNegotiationMessageType type);
// "mirror" for Mirror, "extend" for every other value.
const char* VideoNegotiationOperationName(VideoNegotiationOperation operation);
// "h265" for H.265, "h264" for every other value.
const char* ShareScreenCodecJsonName(ShareScreenCodec codec);

}  // namespace ShareScreen
