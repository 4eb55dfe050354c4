#pragma once

#include <cstdint>
#include <optional>

#include "Platform/Render/Backend.h"

namespace ShareScreen {

// The picture's half-extent in clip space: (±sx, ±sy) are its corners, centred and
// scaled to fit the client area without cropping; the rest are the letterbox bars.
struct FrameQuadScale {
    double sx = 1.0;
    double sy = 1.0;
};

// Empty when the client area or the picture has no size.
std::optional<FrameQuadScale> UpdateFrameQuad(int clientWidth, int clientHeight, std::uint32_t width,
                                              std::uint32_t height);

// The client-area rectangle (pixels, top-left origin) that clip-space (±sx, ±sy) covers.
Platform::Render::FRect FrameQuadRect(int clientWidth, int clientHeight, const FrameQuadScale& scale);

}  // namespace ShareScreen
