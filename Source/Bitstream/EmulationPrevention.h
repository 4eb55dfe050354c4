#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// Emulation prevention of H.264 and H.265 NAL unit payloads: an encoder puts 0x03 after two
// zero bytes when the next byte is 0..3, so that no start code appears inside a unit.
namespace Bitstream {

// True when the byte at `index` is such an inserted 0x03: at index 2 or later, behind two
// 0x00 input bytes.
inline bool IsEmulationPreventionByte(std::span<const std::uint8_t> payload, std::size_t index) {
    return index >= 2 && index < payload.size() && payload[index] == 0x03 && payload[index - 1] == 0 &&
           payload[index - 2] == 0;
}

// The RBSP of a payload: every emulation-prevention byte dropped.
std::vector<std::uint8_t> RemoveEmulationPrevention(std::span<const std::uint8_t> payload);

// Appends `rbsp` with emulation prevention applied: a 0x03 goes in after two zero bytes
// when the next byte is 0..3.
void AppendEmulationPrevented(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> rbsp);

}  // namespace Bitstream
