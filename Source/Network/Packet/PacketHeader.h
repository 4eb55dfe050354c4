#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Network {

// Every frame, on TCP and UDP alike:
//   0  4  length   big-endian u32, whole frame including this header, 8..0x1000000
//   4  4  type     big-endian u32 packet type code
//   8  .. payload  length - 8 bytes, may be empty
inline constexpr std::size_t kPacketHeaderSize = 8;
inline constexpr std::uint32_t kMaxPacketLength = 0x1000000;
inline constexpr std::size_t kMaxPacketPayloadSize = kMaxPacketLength - kPacketHeaderSize;

struct PacketHeader {
    std::uint32_t length = 0;
    std::uint32_t type = 0;
};

// Four-letter codes are the big-endian reading of their ASCII letters.
enum class PacketType : std::uint32_t {
    Empty = 0,
    LegacyDiscoveryPing = 3,
    DiscoveryProbeRequest = 0x514D5051,     // QMPQ
    DiscoveryProbeResponse = 0x514D5052,    // QMPR
    MediaConnectionHandshake = 0x53434D48,  // SCMH
    ScreenCommand = 0x53435243,             // SCRC
    ImageFrame = 0x53435246,                // SCRF
    RtcSignaling = 0x53435253,              // SCRS
    RtpV2Signaling = 0x53435254,            // SCRT
    MouseCursor = 0x53435255,               // SCRU
    VideoNegotiation = 0x5343564E,          // SCVN
};

// The display name used in log lines; "Unknown Packet Type" for any other code.
std::string PacketTypeName(std::uint32_t code);

// False with `out` untouched when data is null or shorter than a header. Otherwise
// stores both fields and returns whether the length is within 8..0x1000000.
bool ParsePacketHeader(const std::uint8_t* data, std::size_t size, PacketHeader& out);

}  // namespace Network
