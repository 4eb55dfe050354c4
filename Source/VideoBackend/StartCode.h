#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// Annex-B start codes: 00 00 01, or 00 00 00 01 (which needs four bytes left).
namespace VideoBackend::videoNegotiation {

// 3 or 4 when a start code begins at `pos`, else 0 (also when too few bytes remain).
std::size_t startCodeLength(std::span<const std::uint8_t> bytes, std::size_t pos);

// The first position at or after `from` where a start code begins, or bytes.size().
std::size_t nextStartCode(std::span<const std::uint8_t> bytes, std::size_t from);

}  // namespace VideoBackend::videoNegotiation
