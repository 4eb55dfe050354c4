// Frame surfaces in system memory for the oneVPL encoder's input and decoder's output.
#include "VplSystemSurface.h"

#include <cstring>
#include <stdexcept>

#include "VideoBackend/Color/NativeSize.h"

namespace VideoBackend::windows::video {

namespace {

// Allocates one byte buffer per frame, points oneVPL's plane pointers into it, and later copies
// tightly packed pictures in row by row. The constructor fixes the pitch and plane positions from
// the allocated size, and copyFrom relies on both, so a picture smaller than the surface still
// lands on the right rows.
constexpr std::uint8_t kNeutral = 128;

[[noreturn]] void layoutMismatch() { throw std::runtime_error("oneVPL pixel layout mismatch"); }

}  // namespace

VplSystemSurface::VplSystemSurface(const mfxFrameInfo& info, ChromaFormat chroma) {
    surface.Info = info;
    buffer.assign(frameByteSize(info.Width, info.Height, chroma), kNeutral);
    surface.Data.Pitch = static_cast<mfxU16>(info.Width * bytesPerPixel(chroma));
    std::uint8_t* base = buffer.data();
    switch (chroma) {
        // The components of a pixel sit in the order V, U, Y, A, so V has the lowest address and
        // marks the start of the rows.
        case ChromaFormat::Chroma444:
            surface.Data.V = base;
            surface.Data.U = base + 1;
            surface.Data.Y = base + 2;
            surface.Data.A = base + 3;
            break;
        case ChromaFormat::Chroma422:
            surface.Data.Y = base;
            surface.Data.U = base + 1;
            // Two pixels share four bytes, Y U Y V; offset 2 is the second pixel's luma, which
            // puts V at 3.
            surface.Data.V = base + 3;
            break;
        default:
            surface.Data.Y = base;
            // Interleaved chroma follows the allocated luma rows, not the visible ones: at
            // 1920x1088 it starts at byte 2088960 even if the picture has 1080 rows.
            surface.Data.UV = base + std::size_t{info.Width} * info.Height;
            break;
    }
}

void VplSystemSurface::copyFrom(std::span<const std::uint8_t> picture, std::uint64_t nativeSize,
                                ChromaFormat chroma) {
    const std::uint32_t width = nativeWidth(nativeSize);
    const std::uint32_t height = nativeHeight(nativeSize);
    if (picture.size() != frameByteSize(width, height, chroma)) layoutMismatch();
    // The surface was allocated for its own chroma and size; refuse what would not fit.
    const std::size_t pitch = surface.Data.Pitch;
    const std::size_t rowBytes = std::size_t{width} * bytesPerPixel(chroma);
    if (rowBytes > pitch || width > surface.Info.Width || height > surface.Info.Height) layoutMismatch();
    if (std::size_t{pitch} * height > buffer.size()) layoutMismatch();

    // The first plane starts at V for AYUV and at Y otherwise; a surface made for another
    // chroma lacks the planes this picture needs.
    const bool packed444 = chroma == ChromaFormat::Chroma444;
    const bool packed422 = chroma == ChromaFormat::Chroma422;
    std::uint8_t* firstPlane = packed444 ? surface.Data.V : surface.Data.Y;
    if (firstPlane == nullptr || (!packed444 && !packed422 && surface.Data.UV == nullptr)) layoutMismatch();
    for (std::uint32_t row = 0; row < height; ++row) {
        // Source rows are contiguous but surface rows are pitch bytes apart, so a single memcpy of
        // the plane would skew a narrower picture.
        std::memcpy(firstPlane + pitch * row, picture.data() + rowBytes * row, rowBytes);
    }
    if (packed444 || packed422) return;

    const std::uint8_t* chromaRows = picture.data() + std::size_t{width} * height;
    const std::size_t chromaOffset = static_cast<std::size_t>(surface.Data.UV - buffer.data());
    if (chromaOffset + pitch * (height / 2) > buffer.size()) layoutMismatch();
    // Chroma has half the rows, each with width / 2 two-byte UV pairs, hence width bytes per row.
    for (std::uint32_t row = 0; row < height / 2; ++row) {
        std::memcpy(surface.Data.UV + pitch * row, chromaRows + std::size_t{width} * row, width);
    }
}

}  // namespace VideoBackend::windows::video
