// Painting and reading back the root window of a test X server.
#include "RootWindow.h"

#include <cstdlib>
#include <cstring>

namespace TestSupport {

// Puts a solid square over part of the screen and reads root window pixels back over the same xcb
// connection. The constructor returns only after the server has handled the create and map
// requests, so a following ReadRoot sees the colour. The window keeps a reference to the
// connection, which must outlive it.
ColourWindow::ColourWindow(const XConnection& x, std::int16_t left, std::int16_t top, std::uint16_t size,
                           std::uint32_t rgb)
    : x_(x), window_(xcb_generate_id(x.Get())) {
    // Values follow the mask's bit order: background pixel first, then override-redirect, which
    // keeps a window manager from moving or framing the square.
    const std::uint32_t values[] = {rgb, 1};
    xcb_create_window(x.Get(), XCB_COPY_FROM_PARENT, window_, x.Root(), left, top, size, size, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT,
                      values);
    xcb_map_window(x.Get(), window_);
    // A round trip: the window is painted before anyone reads the screen.
    std::free(xcb_get_input_focus_reply(x.Get(), xcb_get_input_focus(x.Get()), nullptr));
}

ColourWindow::~ColourWindow() {
    xcb_destroy_window(x_.Get(), window_);
    // This sends the destroy request without waiting, so the square may still be on screen briefly
    // after the destructor returns.
    xcb_flush(x_.Get());
}

std::optional<RootPicture> ReadRoot(const XConnection& x, std::int16_t left, std::int16_t top, std::uint16_t width,
                                    std::uint16_t height) {
    xcb_generic_error_t* error = nullptr;
    xcb_get_image_reply_t* reply = xcb_get_image_reply(
        x.Get(), xcb_get_image(x.Get(), XCB_IMAGE_FORMAT_Z_PIXMAP, x.Root(), left, top, width, height, ~0U), &error);
    std::free(error);
    if (reply == nullptr) {
        return std::nullopt;
    }
    RootPicture picture{width, height, std::vector<std::uint32_t>(static_cast<std::size_t>(width) * height)};
    const std::size_t bytes = picture.pixels.size() * 4;
    if (static_cast<std::size_t>(xcb_get_image_data_length(reply)) >= bytes) {
        std::memcpy(picture.pixels.data(), xcb_get_image_data(reply), bytes);
    }
    std::free(reply);
    // At depth 24 the top byte is padding; clearing it lets callers compare exactly, e.g.
    // 0xFF3366CC becomes 0x3366CC.
    for (std::uint32_t& pixel : picture.pixels) pixel &= 0xFFFFFFU;
    return picture;
}

std::optional<std::uint32_t> RootPixel(const XConnection& x, std::int16_t left, std::int16_t top) {
    const std::optional<RootPicture> picture = ReadRoot(x, left, top, 1, 1);
    return picture ? std::optional<std::uint32_t>(picture->pixels[0]) : std::nullopt;
}

}  // namespace TestSupport
