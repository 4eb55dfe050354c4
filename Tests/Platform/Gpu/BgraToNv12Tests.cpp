/*
 * Compares the output of bgraToNv12 byte by byte with the Bt709 formulas applied to the same
 * pixels one at a time. For each size it fills a padded BGRA image with random and extreme values,
 * converts it into marked luma and chroma buffers, and recomputes every expected byte, padding
 * included.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "Platform/Gpu/Bt709.h"
#include "Platform/Gpu/PixelConversion.h"

namespace Platform::Gpu {
namespace {

constexpr std::uint8_t kUntouched = 0xA5;

// Widths around the 16-pixel vector step, so both the vector loop and the pixel tail
// run; rows are padded on both sides to catch reads or writes past a row's end.
TEST(BgraToNv12Test, MatchesTheFixedPointFormulaAtEveryWidthAndPitch) {
    struct Size {
        std::uint32_t width, height;
    };
    const Size sizes[] = {{2, 2}, {14, 2}, {16, 4}, {18, 2}, {30, 6}, {32, 2}, {46, 4}, {66, 2}, {130, 4}};
    // The fixed seed gives the same pixels in each run, so a failure can be repeated.
    std::mt19937 random(1234);
    for (const Size size : sizes) {
        const std::uint32_t w = size.width, h = size.height;
        const std::uint64_t sourcePitch = 4ull * w + 12;
        // The widths are even, so this pitch is odd and every second output row starts at an odd
        // offset.
        const std::uint64_t pitch = w + 7;
        std::vector<std::uint8_t> source(sourcePitch * h);
        for (auto& byte : source) {
            byte = static_cast<std::uint8_t>(random());
        }
        // A few blocks at the extremes, where a narrow intermediate would overflow.
        for (std::uint64_t i = 0; i < 16 && i < 4ull * w; ++i) {
            // Bytes 0 to 7 of the first two rows become 255 and bytes 8 to 15 become 0. The first
            // 2x2 block is thus all white, with channel sums of 4 * 255 = 1020, and the next one,
            // where the width allows it, is all zero.
            source[i] = source[sourcePitch + i] = (i / 8) % 2 ? 0 : 255;
        }
        std::vector<std::uint8_t> luma(pitch * h, kUntouched);
        std::vector<std::uint8_t> chroma(pitch * (h / 2), kUntouched);
        bgraToNv12(source.data(), sourcePitch, w, h, luma.data(), chroma.data(), pitch);

        const auto at = [&](std::uint32_t x, std::uint32_t y, int channel) -> std::int32_t {
            return source[sourcePitch * y + 4ull * x + channel];
        };
        for (std::uint32_t y = 0; y < h; ++y) {
            // Runs to the pitch rather than the width, so the padding is checked for the marker
            // too.
            for (std::uint32_t x = 0; x < pitch; ++x) {
                const int expected = x < w ? Bt709::luma(at(x, y, 2), at(x, y, 1), at(x, y, 0)) : kUntouched;
                ASSERT_EQ(luma[pitch * y + x], expected) << w << "x" << h << " luma " << x << "," << y;
            }
        }
        for (std::uint32_t y = 0; y < h / 2; ++y) {
            for (std::uint32_t x = 0; x < pitch; ++x) {
                int expected = kUntouched;
                if (x < w) {
                    // Chroma byte x belongs to the pixel pair starting at the even column: for x =
                    // 5, left is 4, and the byte is Cr from columns 4 and 5 of rows 2y and 2y + 1.
                    const std::uint32_t left = x & ~1u;
                    std::int32_t sums[3] = {};
                    for (int c = 0; c < 3; ++c) {
                        sums[c] = at(left, 2 * y, c) + at(left + 1, 2 * y, c) + at(left, 2 * y + 1, c) +
                                  at(left + 1, 2 * y + 1, c);
                    }
                    // Even bytes hold Cb and odd ones Cr. The sums are in the source's B, G, R
                    // order, so they are passed reversed.
                    expected = x % 2 ? Bt709::crOfFour(sums[2], sums[1], sums[0])
                                     : Bt709::cbOfFour(sums[2], sums[1], sums[0]);
                }
                ASSERT_EQ(chroma[pitch * y + x], expected) << w << "x" << h << " chroma " << x << "," << y;
            }
        }
    }
}

}  // namespace
}  // namespace Platform::Gpu
