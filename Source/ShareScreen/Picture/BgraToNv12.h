#pragma once

#include <cstdint>

#include "Nv12Frame.h"

namespace ShareScreen {

// BGRA bytes (rows `stride` bytes apart) to tightly packed BT.709 limited-range NV12 in
// `out`, which is reset first. False, with `out` left empty, for a null pointer, a width
// or height that is not positive and even, or a stride below width x 4.
bool ConvertBgraToNv12(const std::uint8_t* bgra, int width, int height, int stride, Nv12Frame& out);

}  // namespace ShareScreen
