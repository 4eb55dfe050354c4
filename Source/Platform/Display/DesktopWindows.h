#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Display/DisplayTopology.h"

// The user's top-level windows on an X screen, read and moved the way the screen's window
// manager expects, so that a layout change that moves a monitor can take the windows on it
// along, with the strips its panels reserve and the pointer. Results are the area's Win32
// codes (DisplayTopology.h).
namespace Platform::Display {

struct DesktopWindow {
    // The window as its program knows it: the client window a window manager frames, or the
    // top-level window itself where none runs.
    std::uint32_t id = kNone;
    // The outer rectangle, frame and border included, in root window coordinates.
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Maximised by the window manager, which keeps it filling its monitor.
    bool maximised = false;
};

// In root window coordinates.
struct PointerPlace {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const PointerPlace&) const = default;
};

// A panel's claim on a strip along an edge of the screen, which window managers keep other
// windows out of: _NET_WM_STRUT_PARTIAL's twelve values (the left, right, top and bottom
// widths, each from that edge of the screen, then where each strip starts and ends along its
// edge). A window with only the older _NET_WM_STRUT has its four widths, ranges over the
// whole edge, and `partial` false.
struct ReservedStrip {
    std::uint32_t id = kNone;
    std::array<std::uint32_t, 12> values{};
    bool partial = true;
    bool operator==(const ReservedStrip&) const = default;
};

class IDesktopWindows {
public:
    virtual ~IDesktopWindows() = default;
    // With a window manager the windows it manages (its client list: panels and minimised
    // windows too, never its own); without one every mapped child of the root window.
    virtual std::uint32_t List(std::vector<DesktopWindow>& windows) = 0;
    // Waits, at most `bound`, until the programs of these windows that answer pings have
    // answered one: by then each has taken in every change of the screen made before, and a
    // program that places its own windows when the monitors change (a panel) has asked for
    // its new place. Programs that do not answer cost at most the bound.
    virtual void AwaitPrograms(const std::vector<DesktopWindow>& windows, std::chrono::milliseconds bound) = 0;
    // Puts each window's outer top-left corner at its x, y: through the window manager when
    // one runs, directly otherwise. A maximised window, which window managers keep where it
    // is, is restored, put at x, y (at the place within its monitor it had, as far as that
    // fits) and maximised again, on the monitor it then lies on. The first failure's code,
    // every move tried.
    virtual std::uint32_t Move(const std::vector<DesktopWindow>& windows) = 0;
    // The strips that the windows of List reserve.
    virtual std::uint32_t ListStrips(std::vector<ReservedStrip>& strips) = 0;
    // Replaces each window's claim (the property it came from) with the values given.
    virtual std::uint32_t SetStrips(const std::vector<ReservedStrip>& strips) = 0;
    virtual std::uint32_t ReadPointer(PointerPlace& place) = 0;
    virtual std::uint32_t MovePointer(const PointerPlace& place) = 0;
};

// On its own X connection to `display` ($DISPLAY when empty); every call answers 31 when
// the display cannot be opened.
std::unique_ptr<IDesktopWindows> CreateX11DesktopWindows(const std::string& display = "");

}  // namespace Platform::Display
