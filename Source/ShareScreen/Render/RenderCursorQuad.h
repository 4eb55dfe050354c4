#pragma once

#include <cstdint>
#include <optional>

#include "Platform/Render/Backend.h"
#include "Protocol/Wire/CursorMessages.h"

namespace ShareScreen {

// Where the cursor is drawn in a client area of clientWidth × clientHeight pixels showing
// a letterboxed picture of width × height: its hotspot on the state's position within the
// picture, its size the logical size times `scale` (the window's DPI / 96). Not clipped: it
// may reach into the bars or past the window's edge. Empty when a size is not positive.
std::optional<Platform::Render::FRect> UpdateCursorQuad(int clientWidth, int clientHeight, std::uint32_t width,
                                                        std::uint32_t height, const ShareScreenCursorState& state,
                                                        float logicalWidth, float logicalHeight, float hotspotX,
                                                        float hotspotY, double scale);

}  // namespace ShareScreen
