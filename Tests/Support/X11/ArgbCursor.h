#pragma once

#include <cstdint>
#include <vector>

#include <X11/Xlib.h>
#include <X11/extensions/Xrender.h>

namespace TestSupport {

// An ARGB cursor made through XRender from premultiplied 0xAARRGGBB pixels, row by row.
// Include after every other header: Xlib's macros (None, Bool, ...) break C++ headers.
inline Cursor MakeArgbCursor(Display* display, std::vector<std::uint32_t> premultipliedArgb, int width, int height,
                             int hotspotX, int hotspotY) {
    const Window root = DefaultRootWindow(display);
    Pixmap pixmap = XCreatePixmap(display, root, static_cast<unsigned>(width), static_cast<unsigned>(height), 32);
    XImage* image = XCreateImage(display, nullptr, 32, ZPixmap, 0, reinterpret_cast<char*>(premultipliedArgb.data()),
                                 static_cast<unsigned>(width), static_cast<unsigned>(height), 32, width * 4);
    GC gc = XCreateGC(display, pixmap, 0, nullptr);
    XPutImage(display, pixmap, gc, image, 0, 0, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XFreeGC(display, gc);
    image->data = nullptr;
    XDestroyImage(image);
    Picture picture =
        XRenderCreatePicture(display, pixmap, XRenderFindStandardFormat(display, PictStandardARGB32), 0, nullptr);
    Cursor cursor =
        XRenderCreateCursor(display, picture, static_cast<unsigned>(hotspotX), static_cast<unsigned>(hotspotY));
    XRenderFreePicture(display, picture);
    XFreePixmap(display, pixmap);
    return cursor;
}

}  // namespace TestSupport
