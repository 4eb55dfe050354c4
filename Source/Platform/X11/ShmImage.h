#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "Platform/X11/Connection.h"
#include "Platform/X11/Monitors.h"

// A shared-memory image of the root window, for one rectangle of the screen at a time.
// The segment holds screen pixels, so only this user may attach it (mode 0600), and it
// is marked for removal as soon as both sides are attached: it disappears with the
// last detach, also when the process dies.
namespace Platform::X11 {

// Pixels read by Grab: `height` rows of `width` pixels at `stride`, 32 bits each, bytes
// B, G, R, X. They cover the part of the requested rectangle that lies on the root,
// starting `offsetX`, `offsetY` pixels into it.
struct GrabbedPixels {
    const std::uint8_t* data = nullptr;
    std::size_t stride = 0;
    int offsetX = 0;
    int offsetY = 0;
    int width = 0;
    int height = 0;
};

class ShmImage {
public:
    // Room for width x height pixels. Null when the server lacks shared memory, the
    // default visual is not 32-bit little-endian BGRX, or the segment cannot be made or
    // attached.
    static std::unique_ptr<ShmImage> Create(std::shared_ptr<Connection> connection, int width, int height);
    ~ShmImage();
    ShmImage(const ShmImage&) = delete;
    ShmImage& operator=(const ShmImage&) = delete;

    // Reads `rect` (at most the size given to Create) clipped to the root. False when
    // nothing of it lies on the root, on an X error or when the server is gone.
    bool Grab(const MonitorRect& rect, GrabbedPixels* pixels);

    // For a client that draws: the image's own B, G, R, X rows (width x 4 bytes each,
    // as large as given to Create), and the whole image put onto the root at (x, y),
    // waiting until the server has drawn it. Put is false on an X error.
    std::uint8_t* Pixels();
    bool Put(int x, int y);

    struct Parts;

private:
    explicit ShmImage(std::shared_ptr<Connection> connection);

    std::shared_ptr<Connection> connection_;
    std::unique_ptr<Parts> parts_;
};

}  // namespace Platform::X11
