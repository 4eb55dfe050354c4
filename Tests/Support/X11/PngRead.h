#pragma once

#include <png.h>

#include <cstdint>
#include <vector>

namespace TestSupport {

// Straight-alpha BGRA pixels of a PNG, read back with libpng; empty when it does not decode.
inline std::vector<std::uint8_t> DecodePngBgra(const std::vector<std::uint8_t>& png, std::uint32_t& width,
                                               std::uint32_t& height) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
        return {};
    }
    image.format = PNG_FORMAT_BGRA;
    std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
        return {};
    }
    width = image.width;
    height = image.height;
    return pixels;
}

}  // namespace TestSupport
