#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Display/DisplayTopology.h"

// The user's top-level windows on an X screen, read and moved the way the screen's window
// manager expects, so that a layout change that moves a monitor can take the windows on it
// along. Results are the area's Win32 codes (DisplayTopology.h).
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
    // one runs, directly otherwise. The first failure's code, every move tried.
    virtual std::uint32_t Move(const std::vector<DesktopWindow>& windows) = 0;
};

// On its own X connection to `display` ($DISPLAY when empty); every call answers 31 when
// the display cannot be opened.
std::unique_ptr<IDesktopWindows> CreateX11DesktopWindows(const std::string& display = "");

}  // namespace Platform::Display
