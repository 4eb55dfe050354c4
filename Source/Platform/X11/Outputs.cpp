/*
 * Picks the primary monitor, works out its DPI and reports its size. DpiOf works on a connection
 * and monitor that the caller supplies, while PrimaryDisplaySize opens a connection for itself,
 * runs the monitor list through PrimaryMonitor and falls back to the default screen.
 */
#include "Platform/X11/Outputs.h"

#include <X11/Xlib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace Platform::X11 {

namespace {

constexpr std::uint32_t kBaseDpi = 96;

std::uint32_t resourceDpi(Connection& connection) {
    const char* text = XGetDefault(connection.display(), "Xft", "dpi");
    if (text == nullptr) {
        return kBaseDpi;
    }
    // Text that is not a number parses as 0 and so ends at kBaseDpi, as does an absurdly large
    // value.
    const double value = std::strtod(text, nullptr);
    return value > 0 && value < 10000 ? static_cast<std::uint32_t>(std::lround(value)) : kBaseDpi;
}

std::uint32_t axisDpi(int pixels, int millimetres, std::uint32_t fallback) {
    if (millimetres <= 0 || pixels <= 0) {
        return std::max(kBaseDpi, fallback);
    }
    // 2560 pixels over 597 mm give 108.9, so 109; 1920 over 527 mm give 93, which the next line
    // raises to 96.
    const auto dpi = static_cast<std::uint32_t>(std::lround(pixels * 25.4 / millimetres));
    return std::max(kBaseDpi, dpi);
}

}  // namespace

std::optional<Monitor> PrimaryMonitor(const std::vector<Monitor>& monitors) {
    for (const Monitor& monitor : monitors) {
        if (monitor.primary) {
            return monitor;
        }
    }
    for (const Monitor& monitor : monitors) {
        const MonitorRect& r = monitor.rect;
        // The far edges are exclusive: a monitor at x = -1920 that is 1920 wide ends at 0 and does
        // not contain the origin.
        if (r.x <= 0 && r.y <= 0 && r.x + r.width > 0 && r.y + r.height > 0) {
            return monitor;
        }
    }
    return std::nullopt;
}

MonitorDpi DpiOf(Connection& connection, const Monitor& monitor) {
    const bool measured = monitor.widthMm > 0 && monitor.heightMm > 0;
    const std::uint32_t fallback = measured ? kBaseDpi : resourceDpi(connection);
    return {axisDpi(monitor.rect.width, monitor.widthMm, fallback),
            axisDpi(monitor.rect.height, monitor.heightMm, fallback)};
}

DisplaySize PrimaryDisplaySize() {
    auto connection = Connection::Open();
    if (!connection) {
        return {};
    }
    if (const auto primary = PrimaryMonitor(ListMonitors(*connection))) {
        if (primary->rect.width > 0 && primary->rect.height > 0) {
            return {primary->rect.width, primary->rect.height};
        }
    }
    Display* display = connection->display();
    const int screen = DefaultScreen(display);
    return {std::max(0, DisplayWidth(display, screen)), std::max(0, DisplayHeight(display, screen))};
}

}  // namespace Platform::X11
