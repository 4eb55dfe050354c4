#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Platform/X11/Monitors.h"

// Screen contents that show where each pixel came from, and what a capture of one part of
// them must give back.
namespace TestSupport {

// B, G, R, X rows where each pixel tells where it is; X is zero as the server keeps it.
inline std::vector<unsigned char> PatternBgrx(int width, int height, int seed) {
    std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            unsigned char* p = &pixels[(static_cast<std::size_t>(y) * width + x) * 4];
            p[0] = static_cast<unsigned char>(x + seed);
            p[1] = static_cast<unsigned char>(y * 3 + seed);
            p[2] = static_cast<unsigned char>((x >> 8) ^ (y >> 4) ^ seed);
            p[3] = 0;
        }
    }
    return pixels;
}

// The part of a screen-wide picture inside `rect`, opaque, taking every `step`-th pixel
// of every `step`-th row.
inline std::vector<std::uint8_t> OpaquePart(const std::vector<unsigned char>& screen, int screenWidth,
                                            const Platform::X11::MonitorRect& rect, int step = 1) {
    std::vector<std::uint8_t> picture;
    for (int y = rect.y; y < rect.y + rect.height; y += step) {
        for (int x = rect.x; x < rect.x + rect.width; x += step) {
            const unsigned char* p = &screen[(static_cast<std::size_t>(y) * screenWidth + x) * 4];
            picture.insert(picture.end(), {p[0], p[1], p[2], 255});
        }
    }
    return picture;
}

}  // namespace TestSupport
