// Where the cursor is drawn over the letterboxed picture.
#include "RenderCursorQuad.h"

#include "RenderFrameQuad.h"

namespace ShareScreen {

// Fits the picture into the client area with UpdateFrameQuad, then places the cursor relative to
// that picture and not to the window.
std::optional<Platform::Render::FRect> UpdateCursorQuad(int clientWidth, int clientHeight, std::uint32_t width,
                                                        std::uint32_t height, const ShareScreenCursorState& state,
                                                        float logicalWidth, float logicalHeight, float hotspotX,
                                                        float hotspotY, double scale) {
    // The negated comparisons also reject NaN, which `<= 0` would let through.
    if (!(logicalWidth > 0) || !(logicalHeight > 0)) return std::nullopt;
    const auto quad = UpdateFrameQuad(clientWidth, clientHeight, width, height);
    if (!quad) return std::nullopt;
    const double videoWidth = clientWidth * quad->sx;
    const double videoHeight = clientHeight * quad->sy;
    const double offsetX = (clientWidth - videoWidth) * 0.5;
    const double offsetY = (clientHeight - videoHeight) * 0.5;
    // The position is a fraction of the picture, and the hotspot is scaled like the cursor. With a
    // 1000×1000 client, a 2000×1000 picture, y 0.5, hotspot 4 and scale 1.5, top is 250 + 250 - 6
    // = 494.
    const double left = offsetX + state.x * videoWidth - hotspotX * scale;
    const double top = offsetY + state.y * videoHeight - hotspotY * scale;
    // The clip-space quad's corners taken back to client pixels are exactly these edges.
    return Platform::Render::FRect{static_cast<float>(left), static_cast<float>(top),
                                   static_cast<float>(logicalWidth * scale), static_cast<float>(logicalHeight * scale)};
}

}  // namespace ShareScreen
