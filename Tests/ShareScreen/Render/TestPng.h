#pragma once

#include <png.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "Protocol/Wire/CursorMessages.h"

namespace ShareScreen::Testing {

// A PNG of `pixels` in a simplified-API format (PNG_FORMAT_RGBA, PNG_FORMAT_GRAY, ...);
// with a colour map (RGBA entries) for the *_COLORMAP formats, whose pixels are indices.
inline std::vector<std::uint8_t> WritePng(std::uint32_t format, std::uint32_t width, std::uint32_t height,
                                          const std::vector<std::uint8_t>& pixels,
                                          const std::vector<std::uint8_t>& colourMap = {}) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = format;
    image.colormap_entries = static_cast<png_uint_32>(colourMap.size() / 4);
    png_alloc_size_t size = 0;
    const void* map = colourMap.empty() ? nullptr : colourMap.data();
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, map)) {
        throw std::runtime_error("PNG size");
    }
    std::vector<std::uint8_t> png(size);
    if (!png_image_write_to_memory(&image, png.data(), &size, 0, pixels.data(), 0, map)) {
        throw std::runtime_error("PNG write");
    }
    png.resize(size);
    return png;
}

// A cursor picture of one half-transparent colour, straight RGBA (200, 100, 50, 128), which
// is BGRA (25, 50, 100, 128) premultiplied; hotspot (0, 0).
inline ShareScreenCursorImage HalfTransparentCursor(std::uint32_t revision, std::uint32_t size, float logicalSize) {
    ShareScreenCursorImage image;
    image.revision = revision;
    image.pixelWidth = image.pixelHeight = size;
    image.logicalWidth = image.logicalHeight = logicalSize;
    std::vector<std::uint8_t> rgba;
    for (std::uint32_t i = 0; i < size * size; ++i) rgba.insert(rgba.end(), {200, 100, 50, 128});
    image.png = WritePng(PNG_FORMAT_RGBA, size, size, rgba);
    return image;
}

}  // namespace ShareScreen::Testing
