/*
 * Converts unsigned 16, 32 and 64-bit integers to and from bytes with the highest byte first,
 * using shifts, so the result does not depend on the machine's own byte order. The loads read from
 * a bare pointer, while the appends grow the caller's vector.
 */
#pragma once

#include <cstdint>
#include <vector>

// Big-endian (network order) integers at a pointer or appended to a byte vector. The caller
// checks that the bytes are there.
namespace Bitstream {

inline std::uint16_t LoadU16BigEndian(const std::uint8_t* bytes) {
    return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}

inline std::uint32_t LoadU32BigEndian(const std::uint8_t* bytes) {
    // Widened before the shift: a byte of 0x80 or more moved up 24 places would not fit a signed
    // int.
    return (static_cast<std::uint32_t>(bytes[0]) << 24) | (static_cast<std::uint32_t>(bytes[1]) << 16) |
           (static_cast<std::uint32_t>(bytes[2]) << 8) | static_cast<std::uint32_t>(bytes[3]);
}

inline std::uint64_t LoadU64BigEndian(const std::uint8_t* bytes) {
    return (std::uint64_t{LoadU32BigEndian(bytes)} << 32) | LoadU32BigEndian(bytes + 4);
}

inline void AppendU16BigEndian(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

inline void AppendU32BigEndian(std::vector<std::uint8_t>& out, std::uint32_t value) {
    // The shift must be signed, as the loop ends when it drops from 0 to -8.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

inline void AppendU64BigEndian(std::vector<std::uint8_t>& out, std::uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

}  // namespace Bitstream
