#pragma once

#include <cstdint>

#include "Protocol/Negotiation/VideoNegotiationTypes.h"

namespace ShareScreen {

// A capability record with the sizes and transports filled in and no format; a logical
// side of 0 takes the pixel side.
VideoCapabilities MakeCapabilityRecord(VideoCapabilityDirection direction, VideoNegotiationOperation operation,
                                       std::uint32_t pixelWidth, std::uint32_t pixelHeight,
                                       std::uint32_t logicalWidth, std::uint32_t logicalHeight, float backingScale,
                                       std::uint32_t requestId, bool webrtcRtpV2);

}  // namespace ShareScreen
