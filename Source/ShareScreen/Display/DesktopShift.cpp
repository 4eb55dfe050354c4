// Which windows a moved monitor takes along, and where they go.
#include "DesktopShift.h"

#include <algorithm>

namespace ShareScreen {

using Platform::Display::DesktopWindow;

namespace {

bool Holds(const ScreenArea& area, std::int64_t x, std::int64_t y) {
    return x >= area.x && x < static_cast<std::int64_t>(area.x) + area.width && y >= area.y &&
           y < static_cast<std::int64_t>(area.y) + area.height;
}

// The least move along one axis that puts [at, at + size) inside [from, from + room).
std::int32_t Fit(std::int32_t at, std::uint32_t size, std::int32_t from, std::uint32_t room) {
    const std::int64_t last = static_cast<std::int64_t>(from) + room - size;
    return static_cast<std::int32_t>(std::max<std::int64_t>(from, std::min<std::int64_t>(at, last)));
}

}  // namespace

std::vector<DesktopWindow> WindowsOn(const std::vector<DesktopWindow>& windows, const ScreenArea& area) {
    std::vector<DesktopWindow> on;
    for (const DesktopWindow& window : windows) {
        if (Holds(area, window.x + static_cast<std::int64_t>(window.width) / 2,
                  window.y + static_cast<std::int64_t>(window.height) / 2)) {
            on.push_back(window);
        }
    }
    return on;
}

std::vector<DesktopWindow> Shifted(std::vector<DesktopWindow> windows, std::int32_t dx, std::int32_t dy) {
    for (DesktopWindow& window : windows) {
        window.x += dx;
        window.y += dy;
    }
    return windows;
}

std::vector<DesktopWindow> FittedInto(const std::vector<DesktopWindow>& windows, const ScreenArea& area) {
    std::vector<DesktopWindow> moved;
    for (DesktopWindow window : windows) {
        const std::int32_t x = Fit(window.x, window.width, area.x, area.width);
        const std::int32_t y = Fit(window.y, window.height, area.y, area.height);
        if (x != window.x || y != window.y) {
            window.x = x;
            window.y = y;
            moved.push_back(window);
        }
    }
    return moved;
}

}  // namespace ShareScreen
