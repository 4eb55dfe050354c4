/*
 * Draws time codes into pixel buffers in memory and reads them back, with no video path in
 * between. Each code test starts from a clean drawing, damages it in a known way, and then expects
 * either the exact time or no value at all. The last test takes two readings of the clock and
 * compares them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "LatencyProbe/TimeCode.h"

namespace {

using namespace LatencyProbe;

// Bytes per row: four for each pixel, with no padding between rows.
constexpr std::size_t kStride = kCodeWidth * 4;

std::vector<std::uint8_t> Drawn(std::uint64_t microseconds) {
    std::vector<std::uint8_t> pixels(kStride * kCodeHeight);
    DrawCode(microseconds, pixels.data(), kStride);
    return pixels;
}

// Row and column count blocks, not pixels. All four bytes of each pixel get the same value.
void FillBlock(std::vector<std::uint8_t>& pixels, int row, int column, std::uint8_t value) {
    for (int y = 0; y < kBlockSize; ++y) {
        for (int x = 0; x < kBlockSize * 4; ++x) {
            pixels[static_cast<std::size_t>(row * kBlockSize + y) * kStride + column * kBlockSize * 4 + x] = value;
        }
    }
}

TEST(TimeCode, ReadsBackWhatWasDrawnEvenSoftenedAndBlurredAtTheEdges) {
    for (const std::uint64_t time : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{123456789012},
                                     (std::uint64_t{1} << 48) - 1}) {
        auto pixels = Drawn(time);
        // Lossy video: whites a little grey, blacks a little light, edges smeared.
        for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = pixels[i] != 0 ? 225 : 30;
        // Greys out the leftmost six pixels of every row, so reading must not depend on them.
        for (int y = 0; y < kCodeHeight; ++y) {
            for (int x = 0; x < 4 * 6; ++x) pixels[static_cast<std::size_t>(y) * kStride + x] = 128;
        }
        const auto read = ReadCode(pixels.data(), kStride);
        ASSERT_TRUE(read.has_value()) << time;
        EXPECT_EQ(*read, time);
    }
    // Only 48 bits are carried.
    EXPECT_EQ(ReadCode(Drawn((std::uint64_t{1} << 48) + 5).data(), kStride), 5u);
}

TEST(TimeCode, PicturesCaughtBetweenTwoCodesAreDropped) {
    auto grey = Drawn(987654321);
    FillBlock(grey, 1, 3, 128);
    EXPECT_FALSE(ReadCode(grey.data(), kStride).has_value());

    // A block that flipped outright fails the check, wherever it lies.
    for (int block = 0; block < kRows * kColumns; ++block) {
        auto flipped = Drawn(987654321);
        const int row = block / kColumns;
        const int column = block % kColumns;
        // Samples the middle of the block, half a block down and across, to learn which way to
        // flip it.
        const std::uint8_t old = flipped[static_cast<std::size_t>(row * kBlockSize + kBlockSize / 2) * kStride +
                                         column * kBlockSize * 4 + kBlockSize * 2];
        FillBlock(flipped, row, column, old != 0 ? 0 : 255);
        EXPECT_FALSE(ReadCode(flipped.data(), kStride).has_value()) << block;
    }
}

TEST(TimeCode, MonotonicClockMovesForward) {
    const std::uint64_t first = MonotonicMicroseconds();
    const std::uint64_t second = MonotonicMicroseconds();
    EXPECT_GE(second, first);
}

}  // namespace
