#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// Annex-B byte streams: NAL units each behind a start code 00 00 01 or 00 00 00 01.
namespace VideoBackend::videoNegotiation {

using ByteView = std::span<const std::uint8_t>;

// Bounds of one byte stream handed to the splitter: 32 MiB and 8192 NAL units.
inline constexpr std::size_t kMaxAnnexBBytes = 0x2000000;
inline constexpr std::size_t kMaxNalUnits = 8192;

// 3 or 4 when a start code begins at `pos` (4 needs four bytes left), else 0.
std::size_t startCodeLength(ByteView bytes, std::size_t pos);

// The first position at or after `from` where a start code begins, or bytes.size().
std::size_t nextStartCode(ByteView bytes, std::size_t from);

// The NAL units of a byte stream, as views into it without start codes and without
// trailing zero bytes. Throws Failure "unexpected_format" for an empty or oversized
// input, one that does not begin with a start code, an empty unit or too many units.
std::vector<ByteView> splitAnnexB(ByteView bytes);

}  // namespace VideoBackend::videoNegotiation
