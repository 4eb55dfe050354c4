#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Bitstream/BigEndian.h"

// Big-endian (network order) integer access for the frame header and the probe payload.
// Callers check the length before reading.
namespace Network {

inline void AppendBigEndian32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    Bitstream::AppendU32BigEndian(out, value);
}

inline std::uint32_t ReadBigEndian32(const std::uint8_t* data) { return Bitstream::LoadU32BigEndian(data); }

}  // namespace Network
