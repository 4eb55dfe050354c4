#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <string>

#include "RandrOutputs.h"
#include "RootWindow.h"

// What a user has on a desktop, for tests that look at where it is: an ordinary window of
// one colour, and finding a colour on the screen.
namespace TestSupport {

// A top-level window of one colour that a window manager manages (not override-redirect),
// asking for its place as a user's own choice (USPosition), so the manager puts its frame's
// outer corner there; or, `placed` false, asking for none, so the manager chooses. Gone with
// the object.
class UserWindow {
public:
    UserWindow(const XConnection& x, std::int16_t left, std::int16_t top, std::uint16_t width, std::uint16_t height,
               std::uint32_t rgb, bool placed = true);
    ~UserWindow();
    UserWindow(const UserWindow&) = delete;
    UserWindow& operator=(const UserWindow&) = delete;

    xcb_window_t Id() const { return window_; }

private:
    const XConnection& x_;
    xcb_window_t window_;
};

// The bounding box of the pixels of exactly this colour in a part of the screen.
struct ColourBox {
    int left = 0;
    int top = 0;
    int right = 0;   // inclusive
    int bottom = 0;  // inclusive
    bool operator==(const ColourBox&) const = default;
    std::string Text() const;
};
// In a picture of the root window read from (left, top); the box in screen coordinates.
std::optional<ColourBox> FindColour(const RootPicture& picture, int left, int top, std::uint32_t rgb);

}  // namespace TestSupport
