/*
 * Reads and writes 16- and 32-bit fields byte by byte, so neither the host's byte order nor the
 * pointer's alignment matters; the 32-bit functions combine two 16-bit halves, high half first.
 */
#pragma once

#include <cstddef>
#include <cstdint>

namespace rtc {

// Big-endian (network order) field access on byte buffers; callers check the bounds.
inline uint16_t ReadU16(const std::byte* p) {
    return static_cast<uint16_t>((std::to_integer<unsigned>(p[0]) << 8) | std::to_integer<unsigned>(p[1]));
}

inline uint32_t ReadU32(const std::byte* p) {
    return (static_cast<uint32_t>(ReadU16(p)) << 16) | ReadU16(p + 2);
}

inline void WriteU16(std::byte* p, uint16_t value) {
    p[0] = static_cast<std::byte>(value >> 8);
    // The cast keeps the low eight bits: 0x1234 is stored as 12 34.
    p[1] = static_cast<std::byte>(value);
}

inline void WriteU32(std::byte* p, uint32_t value) {
    WriteU16(p, static_cast<uint16_t>(value >> 16));
    WriteU16(p + 2, static_cast<uint16_t>(value));
}

inline uint8_t ByteAt(const std::byte* p, std::size_t index) { return std::to_integer<uint8_t>(p[index]); }

}  // namespace rtc
