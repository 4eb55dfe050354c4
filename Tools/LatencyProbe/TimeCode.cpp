/*
 * Turns a microsecond time into a 64-bit code, paints it as a grid of black and white blocks and
 * recovers it from a captured image. DrawCode gets its bits from MakeCode, and ReadCode collects
 * them in the same order before it recomputes the check. Both sides keep to the low 48 bits of the
 * clock, so a decoded value can be compared directly with MonotonicMicroseconds.
 */
#include "LatencyProbe/TimeCode.h"

#include <time.h>

namespace LatencyProbe {
namespace {

constexpr std::uint64_t kTimeMask = (std::uint64_t{1} << 48) - 1;
// Only the block's middle is looked at: its edges blur into the neighbours.
constexpr int kSampleInset = kBlockSize / 4;
// Both limits themselves are accepted: a mean of 80 reads as black and 176 as white, while 81 to
// 175 rejects the picture.
constexpr int kDarkBelow = 80;
constexpr int kLightAbove = 176;

std::uint16_t Check(std::uint64_t time) {
    // CRC-16/CCITT over the six bytes.
    std::uint16_t crc = 0xFFFF;
    // Starts with the most significant of the six bytes. The nonzero start value keeps the check
    // of time 0 from being 0, so an all-black area does not pass as a code.
    for (int byte = 5; byte >= 0; --byte) {
        crc ^= static_cast<std::uint16_t>(((time >> (byte * 8)) & 0xFF) << 8);
        for (int bit = 0; bit < 8; ++bit) {
            crc = static_cast<std::uint16_t>((crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1);
        }
    }
    return crc;
}

}  // namespace

std::uint64_t MakeCode(std::uint64_t microseconds) {
    const std::uint64_t time = microseconds & kTimeMask;
    return (time << 16) | Check(time);
}

void DrawCode(std::uint64_t microseconds, std::uint8_t* pixels, std::size_t stride) {
    const std::uint64_t code = MakeCode(microseconds);
    for (int row = 0; row < kRows; ++row) {
        for (int column = 0; column < kColumns; ++column) {
            // Row 0, column 0 holds bit 63 and row 3, column 0 holds bit 15, so the bottom row is
            // the check.
            const int bit = 63 - (row * kColumns + column);
            const std::uint8_t value = ((code >> bit) & 1) != 0 ? 0xFF : 0x00;
            for (int y = 0; y < kBlockSize; ++y) {
                std::uint8_t* line =
                    pixels + static_cast<std::size_t>(row * kBlockSize + y) * stride + column * kBlockSize * 4;
                for (int x = 0; x < kBlockSize * 4; ++x) line[x] = value;
            }
        }
    }
}

std::optional<std::uint64_t> ReadCode(const std::uint8_t* pixels, std::size_t stride) {
    std::uint64_t code = 0;
    for (int row = 0; row < kRows; ++row) {
        for (int column = 0; column < kColumns; ++column) {
            std::uint64_t sum = 0;
            int count = 0;
            // Samples every second pixel from 12 to 34 both ways, 144 per block.
            for (int y = kSampleInset; y < kBlockSize - kSampleInset; y += 2) {
                const std::uint8_t* line =
                    pixels + static_cast<std::size_t>(row * kBlockSize + y) * stride + column * kBlockSize * 4;
                for (int x = kSampleInset; x < kBlockSize - kSampleInset; x += 2) {
                    const std::uint8_t* pixel = line + x * 4;
                    sum += (pixel[0] + 2u * pixel[1] + pixel[2]) / 4;  // rough luma of B, G, R
                    ++count;
                }
            }
            const auto mean = static_cast<int>(sum / static_cast<std::uint64_t>(count));
            if (mean > kDarkBelow && mean < kLightAbove) return std::nullopt;
            code = (code << 1) | (mean >= kLightAbove ? 1u : 0u);
        }
    }
    const std::uint64_t time = code >> 16;
    if (static_cast<std::uint16_t>(code & 0xFFFF) != Check(time)) return std::nullopt;
    return time;
}

std::uint64_t MonotonicMicroseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // 12 s and 345678901 ns give 12345678.
    return (static_cast<std::uint64_t>(now.tv_sec) * 1000000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000u) &
           kTimeMask;
}

}  // namespace LatencyProbe
