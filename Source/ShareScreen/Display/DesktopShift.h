#pragma once

#include <cstdint>
#include <vector>

#include "Platform/Display/DesktopWindows.h"

// Taking the user's windows along when a layout change moves the monitor they are on.
namespace ShareScreen {

// A rectangle of the screen: a monitor's or a CRTC's.
struct ScreenArea {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The windows whose centre lies in the area: the ones a user sees on that monitor.
std::vector<Platform::Display::DesktopWindow> WindowsOn(const std::vector<Platform::Display::DesktopWindow>& windows,
                                                        const ScreenArea& area);

// The windows moved by (dx, dy) from where they are.
std::vector<Platform::Display::DesktopWindow> Shifted(std::vector<Platform::Display::DesktopWindow> windows,
                                                      std::int32_t dx, std::int32_t dy);

// Of the windows, those not wholly inside the area, each moved as little as brings it
// inside; one larger than the area gets its top-left corner on the area's.
std::vector<Platform::Display::DesktopWindow> FittedInto(const std::vector<Platform::Display::DesktopWindow>& windows,
                                                         const ScreenArea& area);

}  // namespace ShareScreen
