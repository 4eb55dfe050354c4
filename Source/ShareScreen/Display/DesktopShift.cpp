// Which windows, strips and pointer a moved monitor takes along, and where they go.
#include "DesktopShift.h"

#include <algorithm>

#include "ExtendPlacement.h"

namespace ShareScreen {

using Platform::Display::DesktopWindow;
using Platform::Display::PointerPlace;
using Platform::Display::ReservedStrip;

namespace {

// Computes new positions for windows, reserved strips and the pointer when monitors move, without
// applying them itself. A window or panel belongs to the area that holds its centre, and ShiftOf
// looks up the offset for that point. Areas include their left and top edges but not their right
// and bottom ones, so a point on the border of two adjacent monitors belongs to just one. Sums are
// widened to 64 bits before comparing. FittedInto and StripsAlong return only entries that
// changed, and WindowsAlong those whose centre lies in a shifted area.
bool Holds(const ScreenArea& area, std::int64_t x, std::int64_t y) {
    return x >= area.x && x < static_cast<std::int64_t>(area.x) + area.width && y >= area.y &&
           y < static_cast<std::int64_t>(area.y) + area.height;
}

// The least move along one axis that puts [at, at + size) inside [from, from + room).
std::int32_t Fit(std::int32_t at, std::uint32_t size, std::int32_t from, std::uint32_t room) {
    // With an area from 1920 and 1280 wide, an 800-wide window may start at 2400 at the latest, so
    // one at 3000 moves to 2400. A 1500-wide window does not fit: the limit becomes 1700, and the
    // outer max then aligns it with the area's start at 1920.
    const std::int64_t last = static_cast<std::int64_t>(from) + room - size;
    return static_cast<std::int32_t>(std::max<std::int64_t>(from, std::min<std::int64_t>(at, last)));
}

// The first matching area wins if several overlap. The result points into the vector, so it is
// valid only while the vector is unchanged.
const AreaShift* ShiftOf(const std::vector<AreaShift>& shifts, std::int64_t x, std::int64_t y) {
    const auto it =
        std::find_if(shifts.begin(), shifts.end(), [&](const AreaShift& shift) { return Holds(shift.area, x, y); });
    return it == shifts.end() ? nullptr : &*it;
}

std::int64_t CentreX(const DesktopWindow& window) {
    return window.x + static_cast<std::int64_t>(window.width) / 2;
}
std::int64_t CentreY(const DesktopWindow& window) {
    return window.y + static_cast<std::int64_t>(window.height) / 2;
}

// The area between the edges, clipped to what ScreenArea holds; empty when they cross.
ScreenArea Between(std::int64_t left, std::int64_t top, std::int64_t right, std::int64_t bottom) {
    // Limiting coordinates to 2^30 either way keeps the largest possible extent at 2^31, which
    // fits the unsigned width and height. Clamping right and bottom to no less than left and top
    // turns crossed edges into a zero size instead of a wrapped one.
    constexpr std::int64_t kFar = 1 << 30;
    left = std::clamp<std::int64_t>(left, -kFar, kFar);
    top = std::clamp<std::int64_t>(top, -kFar, kFar);
    right = std::clamp<std::int64_t>(right, left, kFar);
    bottom = std::clamp<std::int64_t>(bottom, top, kFar);
    return {static_cast<std::int32_t>(left), static_cast<std::int32_t>(top), static_cast<std::uint32_t>(right - left),
            static_cast<std::uint32_t>(bottom - top)};
}

// _NET_WM_STRUT_PARTIAL's order: the four widths, then each edge's start and end.
enum Edge { kLeft, kRight, kTop, kBottom };

// One edge's strip moved along with its panel: its width from the screen's edge and its range
// along it, or none when the moved strip cannot be said in those terms.
struct EdgeStrip {
    std::int64_t width = 0;
    // Start and end are both inclusive, which is why StripArea adds one to the end.
    std::int64_t start = 0;
    std::int64_t end = 0;
};

// The screen area an edge's strip covers.
ScreenArea StripArea(Edge edge, const EdgeStrip& strip, const StripScreen& screen) {
    // Signed 64-bit values let a strip wider than the screen give a negative edge rather than wrap
    // around.
    const std::int64_t w = screen.width;
    const std::int64_t h = screen.height;
    switch (edge) {
        case kLeft:
            return Between(0, strip.start, strip.width, strip.end + 1);
        case kRight:
            return Between(w - strip.width, strip.start, w, strip.end + 1);
        case kTop:
            return Between(strip.start, 0, strip.end + 1, strip.width);
        default:
            // On a 1920x1080 screen a 40-pixel bottom strip with range 0 to 1919 covers x from 0
            // to 1920 and y from 1040 to 1080, the upper bounds excluded.
            return Between(strip.start, h - strip.width, strip.end + 1, h);
    }
}

}  // namespace

// A window lying across two monitors is counted only for the one that holds its centre.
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

// Sizes stay as they are, and windows already inside the area are left out of the result.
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

// The shift areas are matched against the windows' positions before the move. Windows whose centre
// lies in none of them are left out.
std::vector<DesktopWindow> WindowsAlong(const std::vector<DesktopWindow>& windows,
                                        const std::vector<AreaShift>& shifts) {
    std::vector<DesktopWindow> moved;
    for (DesktopWindow window : windows) {
        if (const AreaShift* shift = ShiftOf(shifts, CentreX(window), CentreY(window))) {
            window.x += shift->dx;
            window.y += shift->dy;
            moved.push_back(window);
        }
    }
    return moved;
}

// Empty when the pointer is in none of the shifted areas and so should stay where it is.
std::optional<PointerPlace> PointerAlong(const PointerPlace& pointer, const std::vector<AreaShift>& shifts) {
    if (const AreaShift* shift = ShiftOf(shifts, pointer.x, pointer.y)) {
        return PointerPlace{pointer.x + shift->dx, pointer.y + shift->dy};
    }
    return std::nullopt;
}

std::vector<ReservedStrip> StripsAlong(const std::vector<ReservedStrip>& strips,
                                       const std::vector<DesktopWindow>& windows, const std::vector<AreaShift>& shifts,
                                       const StripScreen& before, const StripScreen& after) {
    std::vector<ReservedStrip> changed;
    for (const ReservedStrip& strip : strips) {
        const auto panel = std::find_if(windows.begin(), windows.end(),
                                        [&](const DesktopWindow& window) { return window.id == strip.id; });
        // A strip has no position of its own to tell its monitor by; without its window in the
        // list it is left alone.
        if (panel == windows.end()) {
            continue;
        }
        // A panel that does not move is still worked through, since a change in screen size alters
        // its distance from the right and bottom edges.
        const AreaShift* shift = ShiftOf(shifts, CentreX(*panel), CentreY(*panel));
        const std::int64_t dx = shift != nullptr ? shift->dx : 0;
        const std::int64_t dy = shift != nullptr ? shift->dy : 0;
        const std::int64_t grownW = static_cast<std::int64_t>(after.width) - before.width;
        const std::int64_t grownH = static_cast<std::int64_t>(after.height) - before.height;
        const std::int64_t centreX = CentreX(*panel) + dx;
        const std::int64_t centreY = CentreY(*panel) + dy;
        ReservedStrip moved = strip;
        for (const Edge edge : {kLeft, kRight, kTop, kBottom}) {
            const std::uint32_t width = strip.values[edge];
            if (width == 0) {
                continue;
            }
            // Along the left and right edges the range runs down, along the others across; the
            // older form's range is the whole edge, which stays so.
            const bool across = edge == kTop || edge == kBottom;
            const std::int64_t along = !strip.partial ? 0 : across ? dx : dy;
            // Widths count from the edge of the whole screen, not of the monitor. A 40-wide left
            // strip whose monitor moves right by 1920 must become 1960; a right strip stays at 40
            // if the screen also grows by 1920.
            const std::int64_t grown = edge == kLeft    ? dx
                                       : edge == kRight ? grownW - dx
                                       : edge == kTop   ? dy
                                                        : grownH - dy;
            // Each edge's range sits behind the four widths as a pair: for kTop, which is 2, the
            // start is value 8 and the end value 9.
            const EdgeStrip to{width + grown, strip.values[4 + 2 * edge] + along, strip.values[5 + 2 * edge] + along};
            // An edge that fails this check keeps its old values, because moved began as a copy of
            // the strip.
            if (to.width <= 0 || to.width > UINT32_MAX || to.start < 0 || to.end > UINT32_MAX || to.start > to.end) {
                continue;
            }
            const ScreenArea area = StripArea(edge, to, after);
            // If a screen grows from 1920 to 3840 by a monitor on the right, an unmoved 40-wide
            // right strip would need 1960 and cover that whole new monitor. Such an edge keeps its
            // old values; only the monitor holding the panel's new centre may be overlapped.
            const bool overOthers = std::any_of(
                after.monitors.begin(), after.monitors.end(),
                [&](const ScreenArea& monitor) { return Overlap(area, monitor) && !Holds(monitor, centreX, centreY); });
            if (overOthers) {
                continue;
            }
            moved.values[edge] = static_cast<std::uint32_t>(to.width);
            moved.values[4 + 2 * edge] = static_cast<std::uint32_t>(to.start);
            moved.values[5 + 2 * edge] = static_cast<std::uint32_t>(to.end);
        }
        if (moved != strip) {
            changed.push_back(moved);
        }
    }
    return changed;
}

}  // namespace ShareScreen
