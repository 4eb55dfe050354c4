#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <vpl/mfx.h>

#include "VideoBackend/Color/ChromaFormat.h"

namespace VideoBackend::windows::video {

// A frame surface in system memory: the encoder's input, or one of the decoder's
// output pool. The buffer covers the allocated size (Info.Width x Info.Height), which
// may exceed the picture; untouched bytes stay 128 (neutral grey).
class VplSystemSurface {
public:
    VplSystemSurface(const mfxFrameInfo& info, ChromaFormat chroma);
    VplSystemSurface(const VplSystemSurface&) = delete;
    VplSystemSurface& operator=(const VplSystemSurface&) = delete;

    // Copies a tightly packed picture of the packed native size into the surface rows;
    // throws "oneVPL pixel layout mismatch" when the picture is not exactly that size or
    // would not fit the surface.
    void copyFrom(std::span<const std::uint8_t> picture, std::uint64_t nativeSize, ChromaFormat chroma);

    mfxFrameSurface1 surface{};
    std::vector<std::uint8_t> buffer;
};

}  // namespace VideoBackend::windows::video
