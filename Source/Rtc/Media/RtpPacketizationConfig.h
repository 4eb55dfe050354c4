#pragma once

#include <cstdint>
#include <string>

namespace rtc {

// The sending side of one RTP stream, shared by its packetizer (which advances the
// sequence number and sets the timestamp) and its sender-report reporter.
class RtpPacketizationConfig {
public:
    // The sequence number and start timestamp start at random values (RFC 3550 5.1).
    RtpPacketizationConfig(uint32_t ssrc, std::string cname, uint8_t payloadType, uint32_t clockRate);

    const uint32_t ssrc;
    const std::string cname;
    const uint8_t payloadType;
    const uint32_t clockRate;
    uint16_t sequenceNumber;
    uint32_t timestamp;
    const uint32_t startTimestamp;
};

}  // namespace rtc
