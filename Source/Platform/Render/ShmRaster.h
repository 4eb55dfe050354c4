#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Platform/Render/Backend.h"

// The pixel work of the shared-memory presentation, on B, G, R, X rows: the picture
// converted (and scaled) once by libyuv straight into its place, and the small overlays
// blended over it.
namespace Platform::Render {

struct CanvasView {
    std::uint8_t* pixels = nullptr;
    int pitch = 0;
    int width = 0;
    int height = 0;
};

// A texture's pixels as the renderer keeps them.
struct ShmPixels {
    PixelFormat format = PixelFormat::Argb8888;
    int width = 0;
    int height = 0;
    // Argb8888: B, G, R, A rows; Nv12: luma then chroma rows.
    const std::uint8_t* luma = nullptr;
    int lumaPitch = 0;
    const std::uint8_t* chroma = nullptr;
    int chromaPitch = 0;
};

// Reusable buffers of the scaled paths, so a steady stream allocates nothing.
struct RasterScratch {
    std::vector<std::uint8_t> first;
    std::vector<std::uint8_t> second;
};

Rect Intersect(const Rect& a, const Rect& b);
bool IsEmpty(const Rect& rect);
// The pixels a target rectangle covers: its edges rounded to the nearest pixel.
Rect PixelRect(const FRect& target);

void FillCanvas(const CanvasView& canvas, const Rect& rect, Colour colour);
// The texture scaled to `target`, written over `visible` (inside `target` and the canvas)
// without blending. BT.709 studio range for NV12, as the GL renderer converts it.
void DrawOpaque(const CanvasView& canvas, const Rect& target, const Rect& visible, const ShmPixels& source,
                RasterScratch& scratch);
// The BGRA texture scaled to `target`, blended over `visible`: premultiplied colours add
// under (1 - alpha), straight ones mix by alpha.
void DrawBlended(const CanvasView& canvas, const Rect& target, const Rect& visible, const ShmPixels& source,
                 bool premultiplied, RasterScratch& scratch);

// Copies a rectangle of the canvas out and back.
void SaveRect(const CanvasView& canvas, const Rect& rect, std::vector<std::uint8_t>& saved);
void RestoreRect(const CanvasView& canvas, const Rect& rect, const std::vector<std::uint8_t>& saved);

}  // namespace Platform::Render
