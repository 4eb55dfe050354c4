#pragma once

#include <cstdint>
#include <vector>

namespace VideoBackend {

// The chroma sampling of a picture and, in CPU memory, its layout:
//   Chroma420  NV12: luma plane (w x h), then interleaved U,V at half width and height
//   Chroma422  YUY2: Y0 U Y1 V per pair of pixels
//   Chroma444  AYUV: V U Y A per pixel
// Rows are tightly packed. Other values are never produced but may arrive; the helpers
// treat them as 4:2:0.
enum class ChromaFormat : std::uint32_t {
    Chroma420 = 0,
    Chroma422 = 1,
    Chroma444 = 2,
};

// "420", "422" or "444"; a static text.
const char* chromaName(ChromaFormat chroma);

// Bytes per pixel of the layout's first plane: 1, 2 or 4.
std::uint32_t bytesPerPixel(ChromaFormat chroma);

// Size of one tightly packed picture, in 64 bits; 4:2:0 rounds down for odd sizes.
std::uint64_t frameByteSize(std::uint32_t width, std::uint32_t height, ChromaFormat chroma);

// One uniform picture in the chroma's layout with neutral chroma (128); AYUV alpha is 255.
std::vector<std::uint8_t> makeSolidPicture(std::uint32_t width, std::uint32_t height, ChromaFormat chroma,
                                           std::uint8_t luma);

}  // namespace VideoBackend
