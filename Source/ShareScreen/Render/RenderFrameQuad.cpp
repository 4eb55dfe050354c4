// Where the picture is drawn in the window: centred, scaled to fit, letterboxed.
#include "RenderFrameQuad.h"

namespace ShareScreen {

// Compares the two aspect ratios and shrinks one axis, so the other fills the client area;
// FrameQuadRect turns the resulting factors into pixels.
std::optional<FrameQuadScale> UpdateFrameQuad(int clientWidth, int clientHeight, std::uint32_t width,
                                              std::uint32_t height) {
    if (clientWidth <= 0 || clientHeight <= 0 || width == 0 || height == 0) return std::nullopt;
    FrameQuadScale scale;
    const double clientAspect = static_cast<double>(clientWidth) / clientHeight;
    const double pictureAspect = static_cast<double>(width) / height;
    if (clientAspect < pictureAspect) {
        // The client is narrower than the picture, so bars go above and below. A 1600×1200 client
        // with a 1920×1080 picture gives sy 0.75, which becomes the rectangle 0, 150, 1600, 900.
        scale.sy = clientAspect / pictureAspect;
    } else if (clientAspect > pictureAspect) {
        scale.sx = pictureAspect / clientAspect;
    }
    return scale;
}

Platform::Render::FRect FrameQuadRect(int clientWidth, int clientHeight, const FrameQuadScale& scale) {
    const double width = clientWidth * scale.sx;
    const double height = clientHeight * scale.sy;
    return {static_cast<float>((clientWidth - width) / 2), static_cast<float>((clientHeight - height) / 2),
            static_cast<float>(width), static_cast<float>(height)};
}

}  // namespace ShareScreen
