#pragma once

#include "BgraImage.h"
#include "Nv12Image.h"

namespace VideoBackend::windows::video {

// Converts a picture in system memory (NV12, YUY2 or AYUV by its chroma, rows packed)
// from BT.709 limited range to full-range BGRA with alpha 255. Throws
// std::runtime_error "Invalid YUV display image" unless width and height are non-zero
// and even, the chroma is 4:2:0, 4:2:2 or 4:4:4 and the byte count is exact.
BgraImage convertYuvToBgra(const Nv12Image& source);

}  // namespace VideoBackend::windows::video
