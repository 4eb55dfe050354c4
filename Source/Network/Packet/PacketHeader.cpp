// The 8-byte frame header every TCP and UDP frame starts with.
#include "PacketHeader.h"

#include "ByteOrder.h"

namespace Network {

// Names type codes for display and decodes the length and type at the start of a frame. The two
// work independently: parsing does not look at whether the type is known, so an unlisted code
// passes and gets the fallback name.
std::string PacketTypeName(std::uint32_t code) {
    switch (static_cast<PacketType>(code)) {
        case PacketType::Empty:
            return "Empty Packet";
        case PacketType::LegacyDiscoveryPing:
            return "Legacy Discovery Ping";
        case PacketType::DiscoveryProbeRequest:
            return "Discovery Probe Request";
        case PacketType::DiscoveryProbeResponse:
            return "Discovery Probe Response";
        case PacketType::MediaConnectionHandshake:
            return "Media Connection Handshake";
        case PacketType::ScreenCommand:
            return "Screen Command";
        case PacketType::ImageFrame:
            return "Image Frame";
        case PacketType::RtcSignaling:
            return "RTC Signaling";
        case PacketType::RtpV2Signaling:
            return "RTP V2 Signaling";
        case PacketType::MouseCursor:
            return "Mouse Cursor";
        case PacketType::VideoNegotiation:
            return "Video Negotiation";
    }
    return "Unknown Packet Type";
}

bool ParsePacketHeader(const std::uint8_t* data, std::size_t size, PacketHeader& out) {
    if (data == nullptr || size < kPacketHeaderSize) {
        return false;
    }
    out.length = ReadBigEndian32(data);
    out.type = ReadBigEndian32(data + 4);
    // Only the range is checked, not whether the frame has fully arrived: 8 bytes in hand with a
    // length of 20 give true, and the caller still needs 12 more. A length of 7 gives false with
    // both fields already stored.
    return out.length >= kPacketHeaderSize && out.length <= kMaxPacketLength;
}

}  // namespace Network
