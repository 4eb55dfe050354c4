#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

// A time stamp drawn on the screen as large black and white blocks, so that it survives
// scaling and lossy video, and read back from a screen image.
namespace LatencyProbe {

inline constexpr int kBlockSize = 48;  // pixels per block side
inline constexpr int kColumns = 16;
inline constexpr int kRows = 4;
inline constexpr int kCodeWidth = kBlockSize * kColumns;
inline constexpr int kCodeHeight = kBlockSize * kRows;

// 48 bits of microseconds and a 16-bit check over them, one bit per block (row by row,
// most significant first; white is 1).
std::uint64_t MakeCode(std::uint64_t microseconds);

// Draws the code into B, G, R, X rows of at least kCodeWidth x kCodeHeight pixels.
void DrawCode(std::uint64_t microseconds, std::uint8_t* pixels, std::size_t stride);

// The microseconds the blocks carry; nothing when a block is neither clearly black nor
// clearly white or the check does not match (a picture caught between two codes).
std::optional<std::uint64_t> ReadCode(const std::uint8_t* pixels, std::size_t stride);

// CLOCK_MONOTONIC in microseconds, modulo 2^48 (the same in every network namespace).
std::uint64_t MonotonicMicroseconds();

}  // namespace LatencyProbe
