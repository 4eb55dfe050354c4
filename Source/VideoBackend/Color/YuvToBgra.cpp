// Pictures in system memory from limited-range YUV to full-range BGRA.
#include "YuvToBgra.h"

#include <stdexcept>

#include "Platform/Gpu/PixelConversion.h"
#include "ChromaLayout.h"

namespace VideoBackend::windows::video {
namespace {

bool acceptable(const Nv12Image& source) {
    // A chroma outside the three layouts would pass the byte count as 4:2:0, so it is
    // refused by name.
    const auto chroma = static_cast<std::uint32_t>(source.chroma);
    return source.width != 0 && source.height != 0 && source.width % 2 == 0 && source.height % 2 == 0 &&
           chroma <= static_cast<std::uint32_t>(ChromaFormat::Chroma444) &&
           source.pixels.size() == frameByteSize(source.width, source.height, source.chroma);
}

}  // namespace

BgraImage convertYuvToBgra(const Nv12Image& source) {
    if (!acceptable(source)) {
        throw std::runtime_error("Invalid YUV display image");
    }
    BgraImage result;
    result.width = source.width;
    result.height = source.height;
    result.timestampNs = source.timestampNs;
    result.pixels.resize(static_cast<std::size_t>(std::uint64_t{source.width} * source.height * 4));
    const Platform::Gpu::DXGI_FORMAT format = chromaTextureFormat(source.chroma);
    Platform::Gpu::yuvToBgra(format, source.pixels.data(), Platform::Gpu::formatRowBytes(format, source.width),
                             source.width, source.height, result.pixels.data(), std::uint64_t{source.width} * 4);
    return result;
}

}  // namespace VideoBackend::windows::video
