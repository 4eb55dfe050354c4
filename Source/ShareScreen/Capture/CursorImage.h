#pragma once

#include <cstdint>
#include <vector>

#include "Protocol/Wire/CursorMessages.h"
#include "PointerShape.h"

// From a raw pointer shape to the picture a peer shows: straight-alpha BGRA, then PNG
// with the size and hotspot in logical points.
namespace ShareScreen {

// False (and `bitmap` empty) for a shape that is too large, inconsistent or of an
// unknown type; nothing outside `shape.bytes` is read.
bool PointerShapeToBgra(const PointerShape& shape, CursorBitmap& bitmap);

// The revision is left 0. A dpi of 0 counts as 96.
bool EncodeCursorImage(const PointerShape& shape, std::uint32_t dpiX, std::uint32_t dpiY,
                       ShareScreenCursorImage& image);

// Packed BGRA rows of 1..512 x 1..512 pixels into a PNG of at most
// kCursorImageMaxSentPngSize bytes (a larger one could not be sent).
bool EncodePng(const CursorBitmap& bitmap, std::vector<std::uint8_t>& png);

// last + 1, wrapping from 4,294,967,295 to 1: cursor numbers are never 0.
constexpr std::uint32_t NextNonZero(std::uint32_t last) {
    return last == UINT32_MAX ? 1u : last + 1u;
}

}  // namespace ShareScreen
