#pragma once

#include <cstdint>

namespace rtc {

// What travels with one whole picture through a media-handler chain: the RTP timestamp
// the packetizer stamps on every packet, and on receipt the payload type it came with.
struct FrameInfo {
    explicit FrameInfo(uint32_t rtpTimestamp) : timestamp(rtpTimestamp) {}

    uint32_t timestamp = 0;
    uint8_t payloadType = 0;
};

}  // namespace rtc
