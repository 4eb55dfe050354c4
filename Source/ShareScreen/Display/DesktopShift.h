#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "Platform/Display/DesktopWindows.h"

// Taking the user's windows, the strips its panels reserve and the pointer along when a layout
// change moves the monitor they are on.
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

// Of the windows, those not wholly inside the area, each moved as little as brings it
// inside; one larger than the area gets its top-left corner on the area's.
std::vector<Platform::Display::DesktopWindow> FittedInto(const std::vector<Platform::Display::DesktopWindow>& windows,
                                                         const ScreenArea& area);

// An area of the screen (a monitor) that a layout change moves by (dx, dy).
struct AreaShift {
    ScreenArea area;
    std::int32_t dx = 0;
    std::int32_t dy = 0;
};

// The windows whose centre lies on a shifted area, each moved by its area's shift (the first
// that holds it); the others are left out.
std::vector<Platform::Display::DesktopWindow> WindowsAlong(const std::vector<Platform::Display::DesktopWindow>& windows,
                                                           const std::vector<AreaShift>& shifts);

// Where the pointer goes with the area it is on; none when it is on no shifted area.
std::optional<Platform::Display::PointerPlace> PointerAlong(const Platform::Display::PointerPlace& pointer,
                                                            const std::vector<AreaShift>& shifts);

// The screen as a panel's strip sees it: its size, and the monitors' areas.
struct StripScreen {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<ScreenArea> monitors;
};

// The strips that must change so that each panel keeps its strip where the panel is after the
// change: a strip goes with its panel's window (found in `windows`, its place before) as the
// window goes with its area, and a width measured from the right or bottom edge follows that
// edge when the screen's size changes. A strip would then reach over a monitor that is not
// its panel's (a left or right edge that became an inner one) keeps its old values: window
// managers count a strip from the screen's edge, and the other monitor would lose that much.
std::vector<Platform::Display::ReservedStrip> StripsAlong(const std::vector<Platform::Display::ReservedStrip>& strips,
                                                          const std::vector<Platform::Display::DesktopWindow>& windows,
                                                          const std::vector<AreaShift>& shifts,
                                                          const StripScreen& before, const StripScreen& after);

}  // namespace ShareScreen
