#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

// The measuring programs' screen contents: packed B, G, R, X rows of a 1920x1080 screen,
// picture `frame` of a sequence.
namespace TestSupport {

inline constexpr int kMeasuredWidth = 1920;
inline constexpr int kMeasuredHeight = 1080;

inline void FillMeasured(std::uint8_t* pixels, int x0, int y0, int width, int height, std::uint8_t b,
                         std::uint8_t g, std::uint8_t r) {
    for (int y = std::max(0, y0); y < std::min(kMeasuredHeight, y0 + height); ++y) {
        for (int x = std::max(0, x0); x < std::min(kMeasuredWidth, x0 + width); ++x) {
            std::uint8_t* pixel = pixels + (static_cast<std::size_t>(y) * kMeasuredWidth + x) * 4;
            pixel[0] = b;
            pixel[1] = g;
            pixel[2] = r;
            pixel[3] = 0;
        }
    }
}

// A seven-segment digit, 48x84 pixels, at (x, y).
inline void DrawMeasuredDigit(std::uint8_t* pixels, int x, int y, int digit) {
    static constexpr std::uint8_t kSegments[10] = {0x3F, 0x06, 0x5B, 0x4F, 0x66,
                                                   0x6D, 0x7D, 0x07, 0x7F, 0x6F};
    const int rects[7][4] = {{6, 0, 36, 8},  {40, 6, 8, 36}, {40, 42, 8, 36}, {6, 76, 36, 8},
                             {0, 42, 8, 36}, {0, 6, 8, 36},  {6, 38, 36, 8}};
    for (int segment = 0; segment < 7; ++segment) {
        if (kSegments[digit] & (1 << segment)) {
            FillMeasured(pixels, x + rects[segment][0], y + rects[segment][1], rects[segment][2],
                         rects[segment][3], 20, 20, 20);
        }
    }
}

// A still desktop-like picture (panels and a gradient), a 240x160 block moving across and
// the picture's number in four digits.
inline void DrawStillWithBlock(std::uint8_t* pixels, int frame) {
    for (int y = 0; y < kMeasuredHeight; ++y) {
        const auto shade = static_cast<std::uint8_t>(60 + y * 120 / kMeasuredHeight);
        FillMeasured(pixels, 0, y, kMeasuredWidth, 1, shade, static_cast<std::uint8_t>(shade / 2 + 40), 90);
    }
    FillMeasured(pixels, 0, kMeasuredHeight - 48, kMeasuredWidth, 48, 40, 40, 40);
    FillMeasured(pixels, 200, 150, 900, 600, 245, 245, 245);
    FillMeasured(pixels, 200, 150, 900, 32, 180, 120, 60);
    FillMeasured(pixels, (frame * 41) % (kMeasuredWidth - 240), 300 + (frame * 17) % 400, 240, 160, 30, 140,
                 230);
    for (int place = 0, value = frame; place < 4; ++place, value /= 10) {
        DrawMeasuredDigit(pixels, 1600 - place * 60, 100, value % 10);
    }
}

// Rows of glyph-like strokes on white, scrolled up by 6 rows a picture.
inline void DrawScrollingText(std::uint8_t* pixels, int frame) {
    for (int y = 0; y < kMeasuredHeight; ++y) {
        const int line = y + frame * 6;
        const int row = line / 20;
        std::uint8_t* out = pixels + static_cast<std::size_t>(y) * kMeasuredWidth * 4;
        for (int x = 0; x < kMeasuredWidth; ++x) {
            const int glyph = x / 9 + row * 211;
            const bool ink = line % 20 < 14 && x % 9 < 7 && ((glyph * 2654435761u) >> 28) > 3 &&
                             ((x * 5 + line * 3 + glyph) % 7) < 3;
            const std::uint8_t value = ink ? 30 : 250;
            out[x * 4] = out[x * 4 + 1] = out[x * 4 + 2] = value;
            out[x * 4 + 3] = 0;
        }
    }
}

}  // namespace TestSupport
