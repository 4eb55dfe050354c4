// A managed window and finding a colour on a test X server's screen.
#include "UserWindows.h"

#include <algorithm>
#include <cstdlib>

namespace TestSupport {

namespace {

// Creates windows that a window manager may place and frame, and locates a colour in a picture
// already read from the root window. Together they let a test compare the place a window asked for
// with where its colour shows up. UserWindow ends both its constructor and destructor with a round
// trip, and its connection must outlive it.
void RoundTrip(const XConnection& x) { std::free(xcb_get_input_focus_reply(x.Get(), xcb_get_input_focus(x.Get()), nullptr)); }

xcb_window_t MakeWindow(const XConnection& x, std::int16_t left, std::int16_t top, std::uint16_t width,
                        std::uint16_t height, std::uint32_t rgb) {
    const xcb_window_t window = xcb_generate_id(x.Get());
    const std::uint32_t values[] = {rgb};
    xcb_create_window(x.Get(), XCB_COPY_FROM_PARENT, window, x.Root(), left, top, width, height, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL, values);
    return window;
}

}  // namespace

UserWindow::UserWindow(const XConnection& x, std::int16_t left, std::int16_t top, std::uint16_t width,
                       std::uint16_t height, std::uint32_t rgb, bool placed)
    : x_(x), window_(MakeWindow(x, left, top, width, height, rgb)) {
    // WM_NORMAL_HINTS (ICCCM 4.1.2.3): flags USPosition | USSize (or USSize alone), then x, y,
    // width, height.
    std::uint32_t hints[18] = {};
    // The flags come to 3 when placed and 2 otherwise; x and y are filled in either way, but
    // without USPosition they make no request.
    hints[0] = placed ? 1U | 2U : 2U;
    hints[1] = static_cast<std::uint32_t>(left);
    hints[2] = static_cast<std::uint32_t>(top);
    hints[3] = width;
    hints[4] = height;
    xcb_change_property(x.Get(), XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32,
                        18, hints);
    const std::string name = "pondrell test window";
    xcb_change_property(x.Get(), XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(name.size()), name.data());
    // Mapping comes after the properties because a window manager reads the hints when it handles
    // the map request.
    xcb_map_window(x.Get(), window_);
    // This proves the server has handled the requests, not that a window manager has finished
    // placing the window.
    RoundTrip(x);
}

UserWindow::~UserWindow() {
    xcb_destroy_window(x_.Get(), window_);
    RoundTrip(x_);
}

std::string ColourBox::Text() const {
    return "(" + std::to_string(left) + "," + std::to_string(top) + ")-(" + std::to_string(right) + "," +
           std::to_string(bottom) + ")";
}

std::optional<ColourBox> FindColour(const RootPicture& picture, int left, int top, std::uint32_t rgb) {
    std::optional<ColourBox> box;
    for (int y = 0; y < picture.height; ++y) {
        for (int column = 0; column < picture.width; ++column) {
            if (picture.At(column, y) != rgb) continue;
            const int sx = left + column;
            const int sy = top + y;
            if (!box) {
                // The first match starts a one-pixel box that later ones widen. For a picture read
                // from (100, 50), matches at columns 3 and 7 of row 2 give (103,52)-(107,52).
                // Separate patches of the colour end up in one box, and no match leaves it empty.
                box = ColourBox{sx, sy, sx, sy};
                continue;
            }
            box->left = std::min(box->left, sx);
            box->right = std::max(box->right, sx);
            box->top = std::min(box->top, sy);
            box->bottom = std::max(box->bottom, sy);
        }
    }
    return box;
}

}  // namespace TestSupport
