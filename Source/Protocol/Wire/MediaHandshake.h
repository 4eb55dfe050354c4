#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Share {

enum class MediaHandshakeType : std::uint32_t {
    Offer = 1,  // on the Control connection
    Open = 2,   // on the Media connection
    Ready = 3,  // on the Media connection
};

// The 'SCMH' payload, exactly 20 bytes, big-endian:
//   0 tag 0x4B564D48 ("KVMH")  4 version 1  8 type 1..3  12 sessionId high  16 sessionId low
struct MediaHandshake {
    MediaHandshakeType type = MediaHandshakeType::Offer;
    std::uint64_t sessionId = 0;  // never 0 on the wire
};

inline constexpr std::uint32_t kMediaHandshakeTag = 0x4B564D48;
inline constexpr std::size_t kMediaHandshakeSize = 20;

// "Offer", "Open", "Ready", else "Unknown".
const char* MediaHandshakeTypeName(MediaHandshakeType type);

// Empty when sessionId is 0; the type is written unchecked.
std::vector<std::uint8_t> SerializeMediaHandshake(const MediaHandshake& handshake);
// `out` changes only on success.
bool ParseMediaHandshake(const std::vector<std::uint8_t>& bytes, MediaHandshake& out);

}  // namespace Share
