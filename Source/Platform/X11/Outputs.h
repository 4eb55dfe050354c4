#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "Platform/X11/Connection.h"
#include "Platform/X11/Monitors.h"

// What the capture takes as the display's outputs: the active RandR monitors of one
// adapter, the primary among them, and their DPI.
namespace Platform::X11 {

// The monitor flagged primary, else the one containing (0, 0).
std::optional<Monitor> PrimaryMonitor(const std::vector<Monitor>& monitors);

struct MonitorDpi {
    std::uint32_t x = 96;
    std::uint32_t y = 96;
};

// round(pixels x 25.4 / millimetres) per axis; without millimetres the Xft.dpi resource
// (96 when unset). Never below 96.
MonitorDpi DpiOf(Connection& connection, const Monitor& monitor);

struct DisplaySize {
    int width = 0;
    int height = 0;
};

// The primary monitor's size, else the default screen's; 0 x 0 when no display opens.
// Uses a connection of its own for the call.
DisplaySize PrimaryDisplaySize();

}  // namespace Platform::X11
