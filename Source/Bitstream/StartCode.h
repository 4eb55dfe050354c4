#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// Annex-B start codes: 00 00 01 (length 3) or 00 00 00 01 (length 4) in front of each NAL
// unit. Never reads outside the span.
namespace Bitstream {

// 3 or 4 when a start code begins exactly at `position` (4 needs four bytes left), else 0.
std::size_t StartCodeLength(std::span<const std::uint8_t> bytes, std::size_t position);

// The first position at or after `from` where a start code begins, or bytes.size(). Where
// 00 00 00 01 and the 00 00 01 inside it both qualify, the 4-byte code is the one found.
std::size_t NextStartCode(std::span<const std::uint8_t> bytes, std::size_t from);

// NextStartCode with its length; false when there is none.
bool FindStartCode(std::span<const std::uint8_t> bytes, std::size_t from, std::size_t& position,
                   std::size_t& length);

}  // namespace Bitstream
