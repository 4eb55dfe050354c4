#pragma once

#include <xcb/xcb.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "RandrOutputs.h"

// Reading and painting the root window of a test X server.
namespace TestSupport {

// A window of one colour over part of the screen, kept until the object goes.
class ColourWindow {
public:
    ColourWindow(const XConnection& x, std::int16_t left, std::int16_t top, std::uint16_t size, std::uint32_t rgb);
    ~ColourWindow();
    ColourWindow(const ColourWindow&) = delete;
    ColourWindow& operator=(const ColourWindow&) = delete;

private:
    const XConnection& x_;
    xcb_window_t window_;
};

// Pixels as 0xRRGGBB, row by row.
struct RootPicture {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::vector<std::uint32_t> pixels;

    std::uint32_t At(int left, int top) const { return pixels[static_cast<std::size_t>(top) * width + left]; }
};

// The root window's pixels in the rectangle (a 24-bit screen), or nothing when the server
// refuses the read (a part outside the screen).
std::optional<RootPicture> ReadRoot(const XConnection& x, std::int16_t left, std::int16_t top, std::uint16_t width,
                                    std::uint16_t height);
std::optional<std::uint32_t> RootPixel(const XConnection& x, std::int16_t left, std::int16_t top);

}  // namespace TestSupport
