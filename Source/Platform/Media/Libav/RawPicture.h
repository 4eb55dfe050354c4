#pragma once

#include <cstdint>
#include <span>

#include "Platform/Media/Objects/Guid.h"

struct AVFrame;

// Raw pictures between the platform's packed layouts (NV12, YUY2, AYUV; rows tightly
// packed) and libavcodec frames. AYUV is V, U, Y, A per pixel.
namespace Platform::Media {

// Bytes of one tightly packed picture of the subtype, 0 for an unknown subtype.
std::uint64_t PackedPictureBytes(const Guid& subtype, std::uint32_t width, std::uint32_t height);

// The libavcodec pixel format a packed subtype is handed over in: the subtype itself
// when the codec takes it (`accepted`, AV_PIX_FMT_NONE-terminated, may be null),
// else its planar form. -1 (AV_PIX_FMT_NONE) for an unknown subtype.
int PixelFormatFor(const Guid& subtype, const int* accepted);

// Copies a packed picture into an allocated frame of PixelFormatFor's format.
// False when sizes or formats do not fit.
bool FillFrame(std::span<const std::uint8_t> packed, const Guid& subtype, AVFrame& frame);

// Copies a decoded yuv420p or nv12 frame into tightly packed NV12 with the given row
// pitch and luma row count (pitch >= width, rows >= height). False for other formats.
bool CopyFrameToNv12(const AVFrame& frame, std::uint8_t* out, std::uint64_t pitch, std::uint64_t rows);

}  // namespace Platform::Media
