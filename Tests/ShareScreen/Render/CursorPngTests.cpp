/*
 * Checks the decoding of cursor PNGs into premultiplied BGRA. Small PNGs are written in memory,
 * some are then damaged, and each is decoded with a declared size. Success is judged by chosen
 * pixels; failure must give false, an empty output and, except for empty input, exactly one log
 * line with the reason.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ShareScreen/Render/CursorPng.h"
#include "Support/LogCapture.h"
#include "TestPng.h"

namespace ShareScreen {
namespace {

using Bytes = std::vector<std::uint8_t>;

// 32x32 RGBA: (0,0) opaque, (1,0) half transparent, (2,0) fully transparent, the rest a pattern.
Bytes CursorRgba() {
    Bytes rgba;
    for (std::uint32_t y = 0; y < 32; ++y) {
        for (std::uint32_t x = 0; x < 32; ++x) {
            // The largest value is 31 * 8 = 248, so the pattern fits a byte without wrapping and
            // each pixel tells its own position.
            rgba.insert(rgba.end(), {static_cast<std::uint8_t>(x * 8), static_cast<std::uint8_t>(y * 8), 77, 255});
        }
    }
    const Bytes special = {10, 20, 30, 255, 200, 100, 50, 128, 255, 255, 255, 0};
    // Overwrites the first twelve bytes, the first three pixels of the top row.
    std::copy(special.begin(), special.end(), rgba.begin());
    return rgba;
}

Bytes PixelAt(const Bytes& bgra, std::uint32_t width, std::uint32_t x, std::uint32_t y) {
    // Rows are packed without padding, four bytes per pixel.
    const std::size_t at = (std::size_t{y} * width + x) * 4;
    return Bytes(bgra.begin() + static_cast<std::ptrdiff_t>(at), bgra.begin() + static_cast<std::ptrdiff_t>(at + 4));
}

TEST(DecodeCursorPng, GivesPremultipliedBgraOfTheDeclaredSizeOrSaysWhyNot) {
    const Bytes rgba = Testing::WritePng(PNG_FORMAT_RGBA, 32, 32, CursorRgba());
    Bytes truncated = rgba;
    truncated.resize(rgba.size() - 30);  // inside the image data
    Bytes badHeader = rgba;
    // Byte 29 follows the 8-byte signature, the chunk's 4-byte length and 4-byte type, and 13
    // bytes of header data.
    badHeader[29] ^= 0xFF;  // the header's checksum
    // Two palette entries, the second half transparent.
    const Bytes palette = Testing::WritePng(PNG_FORMAT_RGBA_COLORMAP, 2, 1, {0, 1}, {255, 0, 0, 255, 0, 0, 255, 128});
    const Bytes grey = Testing::WritePng(PNG_FORMAT_GRAY, 2, 2, {100, 100, 100, 100});

    // Colours are scaled by alpha: red 200 at alpha 128 becomes 200 * 128 / 255 = 100, and the
    // bytes turn round to B, G, R. A null line means that nothing may be logged.
    const struct Case {
        const char* name;
        Bytes png;
        std::uint32_t width, height;
        bool decoded;
        std::vector<std::pair<std::pair<std::uint32_t, std::uint32_t>, Bytes>> pixels;  // (x, y) -> B, G, R, A
        const char* line;
    } cases[] = {
        {"rgba", rgba, 32, 32, true,
         {{{0, 0}, {30, 20, 10, 255}}, {{1, 0}, {25, 50, 100, 128}}, {{2, 0}, {0, 0, 0, 0}}, {{3, 1}, {77, 8, 24, 255}}},
         nullptr},
        {"palette", palette, 2, 1, true, {{{0, 0}, {0, 0, 255, 255}}, {{1, 0}, {128, 0, 0, 128}}}, nullptr},
        {"grey", grey, 2, 2, true, {{{1, 1}, {100, 100, 100, 255}}}, nullptr},
        {"declared larger", rgba, 48, 48, false, {},
         "cursor PNG decode failed: dimension mismatch encoded=32x32 declared=48x48"},
        {"empty", {}, 32, 32, false, {}, nullptr},
        {"not a PNG", Bytes{'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0}, 32, 32, false, {},
         "cursor PNG decode failed: decoder hr=0x88982F50"},
        {"broken header", badHeader, 32, 32, false, {}, "cursor PNG decode failed: decoder hr=0x88982F61"},
        {"truncated", truncated, 32, 32, false, {}, "cursor PNG decode failed: CopyPixels hr=0x88982F60"},
    };
    for (const auto& c : cases) {
        TestSupport::LogCapture log;
        // Filled beforehand, so a failure has to clear it.
        Bytes out = {1, 2, 3};
        EXPECT_EQ(DecodeCursorPng(c.png, c.width, c.height, out), c.decoded) << c.name;
        if (c.decoded) {
            EXPECT_EQ(out.size(), std::size_t{c.width} * c.height * 4) << c.name;
            for (const auto& [at, expected] : c.pixels) {
                EXPECT_EQ(PixelAt(out, c.width, at.first, at.second), expected) << c.name << " " << at.first;
            }
        } else {
            EXPECT_TRUE(out.empty()) << c.name;
        }
        const auto lines = log.Matching("cursor PNG decode failed");
        if (c.line) {
            ASSERT_EQ(lines.size(), 1u) << c.name;
            EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
        } else {
            EXPECT_TRUE(lines.empty()) << c.name;
        }
    }
}

TEST(DecodeCursorPng, RefusesAPictureBeyondTheWireLimitBeforeDecodingIt) {
    // The declared 600x1 matches the picture, so the refusal cannot come from the size comparison;
    // the logged code is the one for a broken header.
    const Bytes big = Testing::WritePng(PNG_FORMAT_GRAY, 600, 1, Bytes(600, 9));
    TestSupport::LogCapture log;
    Bytes out;
    EXPECT_FALSE(DecodeCursorPng(big, 600, 1, out));
    EXPECT_EQ(log.Count("cursor PNG decode failed: decoder hr=0x88982F61"), 1u);
}

}  // namespace
}  // namespace ShareScreen
