#pragma once

#include <cstdint>
#include <vector>

namespace ShareScreen {

enum PointerShapeType : std::uint32_t {
    kPointerMonochrome = 0,    // an AND mask above an XOR mask, 1 bit a pixel
    kPointerColor = 1,         // BGRA
    kPointerMaskedColor = 2,   // BGRA whose alpha byte is a mask
};

// One raw pointer shape as a source delivered it; for monochrome `height` counts both masks.
struct PointerShape {
    std::uint32_t type = kPointerColor;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t pitch = 0;
    std::int32_t hotspotX = 0;
    std::int32_t hotspotY = 0;
    std::vector<std::uint8_t> bytes;
};

// A shape as packed BGRA rows (width x 4 bytes) with straight alpha.
struct CursorBitmap {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t hotspotX = 0;
    std::uint32_t hotspotY = 0;
    std::vector<std::uint8_t> bgra;
};

}  // namespace ShareScreen
