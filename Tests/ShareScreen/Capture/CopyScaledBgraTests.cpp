/*
 * Checks the BGRA scaler against source pictures whose pixels carry their own coordinates, so a
 * wrong row, column or pitch shows up as a wrong byte. One test recomputes the nearest-pixel
 * mapping by formula for several size pairs. A second walks a plain 2:1 halving by strides, so the
 * formula is not the sole judge. The last passes a target width of zero and a negative source
 * width, which must leave the output empty.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "ShareScreen/Capture/CopyScaledBgra.h"

namespace ShareScreen {
namespace {

// Rows at `pitch` whose pixels tell their column and row; padding bytes are 0xEE.
std::vector<std::uint8_t> numbered(int width, int height, std::size_t pitch) {
    std::vector<std::uint8_t> rows(pitch * static_cast<std::size_t>(height), 0xEE);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            std::uint8_t* p = &rows[pitch * static_cast<std::size_t>(y) + static_cast<std::size_t>(x) * 4];
            // The column needs two bytes because test pictures are wider than 256: x = 2559 is
            // stored as 0xFF, 0x09. With one byte, columns 0 and 256 would look alike.
            p[0] = static_cast<std::uint8_t>(x);
            p[1] = static_cast<std::uint8_t>(x >> 8);
            p[2] = static_cast<std::uint8_t>(y);
            p[3] = static_cast<std::uint8_t>(y >> 8);
        }
    }
    return rows;
}

TEST(CopyScaledBgra, TakesTheNearestSourcePixelAtTheMappedPitch) {
    struct Case {
        const char* name;
        int sourceWidth, sourceHeight;
        std::size_t pitch;
        int targetWidth, targetHeight;
    };
    const Case cases[] = {
        {"SameSizePaddedRows", 7, 5, 7 * 4 + 36, 7, 5},
        {"HalfOf2560x1440", 2560, 1440, 2560 * 4 + 256, 1280, 720},
        {"UpscaleOddSizes", 3, 2, 3 * 4 + 4, 7, 5},
        {"ToOnePixel", 9, 9, 9 * 4, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto source = numbered(c.sourceWidth, c.sourceHeight, c.pitch);
        // Stale bytes go in first, so a scaler that appends instead of replacing fails the size
        // check.
        std::vector<std::uint8_t> image{1, 2, 3};
        CopyScaledBgra(source.data(), c.pitch, c.sourceWidth, c.sourceHeight, c.targetWidth, c.targetHeight, image);
        ASSERT_EQ(image.size(), std::size_t(c.targetWidth) * c.targetHeight * 4);
        std::vector<std::uint8_t> expected;
        for (int i = 0; i < c.targetHeight; ++i) {
            for (int j = 0; j < c.targetWidth; ++j) {
                // Multiplying before dividing keeps the fraction until the floor: from 3 columns
                // to 7, j = 3 gives 9 / 7 = 1 and j = 5 gives 15 / 7 = 2.
                const std::size_t x = std::size_t(c.sourceWidth) * j / c.targetWidth;
                const std::size_t y = std::size_t(c.sourceHeight) * i / c.targetHeight;
                const std::uint8_t* p = &source[c.pitch * y + x * 4];
                expected.insert(expected.end(), p, p + 4);
            }
        }
        EXPECT_TRUE(image == expected);
    }
}

TEST(CopyScaledBgra, HalvingTakesEverySecondPixelOfEverySecondRow) {
    const auto source = numbered(2560, 1440, 2560 * 4);
    std::vector<std::uint8_t> image;
    CopyScaledBgra(source.data(), 2560 * 4, 2560, 1440, 1280, 720, image);
    std::vector<std::uint8_t> expected;
    for (std::size_t row = 0; row < 1440; row += 2) {
        for (std::size_t column = 0; column < 2560; column += 2) {
            const auto at = source.begin() + static_cast<std::ptrdiff_t>((row * 2560 + column) * 4);
            expected.insert(expected.end(), at, at + 4);
        }
    }
    EXPECT_TRUE(image == expected);
}

TEST(CopyScaledBgra, RefusesEmptySizes) {
    const auto source = numbered(4, 4, 16);
    std::vector<std::uint8_t> image{1, 2, 3, 4};
    CopyScaledBgra(source.data(), 16, 4, 4, 0, 4, image);
    EXPECT_TRUE(image.empty());
    // Refilled because the previous call emptied it; otherwise the second check would pass without
    // the call doing anything.
    image = {1};
    CopyScaledBgra(source.data(), 16, 4, -1, 2, 2, image);
    EXPECT_TRUE(image.empty());
}

}  // namespace
}  // namespace ShareScreen
