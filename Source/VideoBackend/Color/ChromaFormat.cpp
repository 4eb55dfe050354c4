// Chroma formats: their names, layouts, sizes and solid pictures.
#include "ChromaFormat.h"

#include <algorithm>
#include <cstddef>

namespace VideoBackend {

// Maps a chroma format to its name and pixel size, and derives from these the byte size and
// contents of a whole picture. The solid picture allocates by the computed frame size and steps
// through packed formats by the same bytes per pixel, so these helpers must agree on each layout.
const char* chromaName(ChromaFormat chroma) {
    switch (chroma) {
        case ChromaFormat::Chroma444:
            return "444";
        case ChromaFormat::Chroma422:
            return "422";
        default:
            return "420";
    }
}

std::uint32_t bytesPerPixel(ChromaFormat chroma) {
    switch (chroma) {
        case ChromaFormat::Chroma444:
            return 4;
        case ChromaFormat::Chroma422:
            return 2;
        default:
            return 1;
    }
}

std::uint64_t frameByteSize(std::uint32_t width, std::uint32_t height, ChromaFormat chroma) {
    // Widened before multiplying, so large dimensions do not wrap at 32 bits.
    const std::uint64_t pixels = std::uint64_t{width} * height;
    if (chroma == ChromaFormat::Chroma420) {
        // Multiplies before halving: 1920 x 1080 gives 3110400 bytes, and 3 x 3 gives 13.
        return pixels * 3 / 2;
    }
    return pixels * bytesPerPixel(chroma);
}

std::vector<std::uint8_t> makeSolidPicture(std::uint32_t width, std::uint32_t height, ChromaFormat chroma,
                                           std::uint8_t luma) {
    // Filling with 128 sets the neutral chroma at once; only luma and alpha need writing
    // afterwards.
    std::vector<std::uint8_t> picture(frameByteSize(width, height, chroma), 128);
    if (chroma == ChromaFormat::Chroma422 || chroma == ChromaFormat::Chroma444) {
        const std::size_t step = bytesPerPixel(chroma);
        // Luma is byte 2 of each 4-byte AYUV pixel, but byte 0 of each 2-byte YUY2 step.
        const std::size_t lumaOffset = chroma == ChromaFormat::Chroma444 ? 2 : 0;
        for (std::size_t at = 0; at + step <= picture.size(); at += step) {
            picture[at + lumaOffset] = luma;
            if (chroma == ChromaFormat::Chroma444) {
                picture[at + 3] = 255;
            }
        }
        return picture;
    }
    if (chroma == ChromaFormat::Chroma420) {
        // The luma plane comes first; the interleaved chroma plane stays neutral.
        std::fill_n(picture.begin(), static_cast<std::size_t>(std::uint64_t{width} * height), luma);
    }
    return picture;
}

}  // namespace VideoBackend
