#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace rtc {

// The fixed RTP header (RFC 3550 section 5.1):
//   byte 0: V(2) P(1) X(1) CC(4)   byte 1: M(1) PT(7)
//   bytes 2-3 sequence, 4-7 timestamp, 8-11 SSRC, then CC CSRCs, then the extension
//   (16-bit profile, 16-bit length in words, data) when X is set; the payload; and,
//   when P is set, padding whose last byte counts the padding bytes.
constexpr std::size_t kRtpHeaderSize = 12;

struct RtpPacketView {
    bool marker = false;
    uint8_t payloadType = 0;
    uint16_t sequenceNumber = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    std::size_t payloadOffset = 0;  // after CSRCs and extension
    std::size_t payloadSize = 0;    // without padding
};

// Empty unless the bytes are a well-formed RTP packet (version 2, CSRCs, extension and
// padding inside the packet). The payload may be empty.
std::optional<RtpPacketView> ParseRtpPacket(const std::byte* data, std::size_t size);

// Writes a 12-byte header with V=2 and no padding, extension or CSRCs.
void WriteRtpHeader(std::byte* out, bool marker, uint8_t payloadType, uint16_t sequenceNumber,
                    uint32_t timestamp, uint32_t ssrc);

// Serial-number order (RFC 1982): a is newer than b.
inline bool SequenceNewer(uint16_t a, uint16_t b) { return static_cast<int16_t>(static_cast<uint16_t>(a - b)) > 0; }
inline bool TimestampNewer(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

}  // namespace rtc
