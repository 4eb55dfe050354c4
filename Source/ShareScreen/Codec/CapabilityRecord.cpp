// The empty capability record a capability list fills with formats.
#include "CapabilityRecord.h"

namespace ShareScreen {

// Copies the caller's negotiation details into a fresh record and leaves every field it does not
// name at its default, for the caller to complete.
VideoCapabilities MakeCapabilityRecord(VideoCapabilityDirection direction, VideoNegotiationOperation operation,
                                       std::uint32_t pixelWidth, std::uint32_t pixelHeight,
                                       std::uint32_t logicalWidth, std::uint32_t logicalHeight, float backingScale,
                                       std::uint32_t requestId, bool webrtcRtpV2) {
    VideoCapabilities capabilities;
    capabilities.requestId = requestId;
    capabilities.direction = direction;
    capabilities.operation = operation;
    capabilities.pixelWidth = pixelWidth;
    capabilities.pixelHeight = pixelHeight;
    // Each side falls back on its own: logical 1280x0 with pixels 2560x1440 becomes 1280x1440, so
    // pass both or neither to keep the proportions.
    capabilities.logicalWidth = logicalWidth != 0 ? logicalWidth : pixelWidth;
    capabilities.logicalHeight = logicalHeight != 0 ? logicalHeight : pixelHeight;
    capabilities.backingScale = backingScale;
    capabilities.webrtcRtpV2 = webrtcRtpV2;
    return capabilities;
}

}  // namespace ShareScreen
