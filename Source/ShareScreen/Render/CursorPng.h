#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace ShareScreen {

// A peer's cursor PNG to premultiplied BGRA rows of exactly width × 4 bytes. The PNG's
// header must state the declared size before any pixel is decoded. False for empty input
// (silently) and for every failure, each logged; `out` is left empty on failure.
bool DecodeCursorPng(std::span<const std::uint8_t> png, std::uint32_t width, std::uint32_t height,
                     std::vector<std::uint8_t>& out);

}  // namespace ShareScreen
