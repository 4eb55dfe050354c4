/*
 * Asks the X server for the pointer's position and its current picture over a Connection. Both
 * functions fill locals first and write the caller's struct only on success, so a false return
 * leaves it as it was. ReadCursorImage also converts each pixel from premultiplied ARGB to
 * straight BGRA bytes.
 */
#include "Platform/X11/Cursor.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>

namespace Platform::X11 {

namespace {

// Cursor pixels come premultiplied; their readers expect straight alpha.
std::uint8_t unpremultiply(std::uint32_t channel, std::uint32_t alpha) {
    // alpha must not be 0. Adding alpha / 2 rounds to nearest: channel 64 at alpha 128 gives 16384
    // / 128 = 128. The cap covers a channel above its alpha.
    return static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (channel * 255 + alpha / 2) / alpha));
}

}  // namespace

bool QueryPointer(Connection& connection, PointerPosition* position) {
    if (position == nullptr || connection.Lost()) {
        return false;
    }
    ::Window root = 0, child = 0;
    int rootX = 0, rootY = 0, windowX = 0, windowY = 0;
    unsigned int buttons = 0;
    const Bool sameScreen = XQueryPointer(connection.display(), connection.root(), &root, &child, &rootX, &rootY,
                                          &windowX, &windowY, &buttons);
    // False from XQueryPointer only means that the pointer is on another screen; a root still 0
    // shows that no answer came.
    if (connection.Lost() || root == 0) {
        return false;
    }
    *position = {sameScreen != False, rootX, rootY};
    return true;
}

bool ReadCursorImage(Connection& connection, CursorImage* image) {
    if (image == nullptr || !connection.extensions().fixes || connection.Lost()) {
        return false;
    }
    XFixesCursorImage* cursor = XFixesGetCursorImage(connection.display());
    if (cursor == nullptr) {
        return false;
    }
    CursorImage read;
    read.width = cursor->width;
    read.height = cursor->height;
    read.hotspotX = cursor->xhot;
    read.hotspotY = cursor->yhot;
    read.serial = cursor->cursor_serial;
    const std::size_t count = std::size_t{cursor->width} * cursor->height;
    read.bgra.resize(count * 4);
    for (std::size_t i = 0; i < count; ++i) {
        // Each pixel is an unsigned long: only its low 32 bits are ARGB.
        const auto argb = static_cast<std::uint32_t>(cursor->pixels[i] & 0xFFFFFFFFul);
        const std::uint32_t alpha = argb >> 24;
        std::uint8_t* out = &read.bgra[i * 4];
        if (alpha == 0) {
            out[0] = out[1] = out[2] = out[3] = 0;
            continue;
        }
        // 0x80402000 has alpha 128, red 64, green 32 and blue 0, and is stored as 0, 64, 128, 128.
        out[0] = unpremultiply(argb & 0xFF, alpha);
        out[1] = unpremultiply((argb >> 8) & 0xFF, alpha);
        out[2] = unpremultiply((argb >> 16) & 0xFF, alpha);
        out[3] = static_cast<std::uint8_t>(alpha);
    }
    XFree(cursor);
    *image = std::move(read);
    return true;
}

}  // namespace Platform::X11
