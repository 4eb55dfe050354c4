#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Platform/X11/Connection.h"

// The active RandR monitors of a screen: what the platform calls monitors and outputs.
namespace Platform::X11 {

struct MonitorRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const MonitorRect&) const = default;
};

// What stands for a monitor handle: the monitor's name and its rectangle.
struct MonitorHandle {
    std::string name;
    MonitorRect rect;
};

struct Monitor {
    std::string name;
    MonitorRect rect;
    bool primary = false;
    int widthMm = 0;
    int heightMm = 0;

    MonitorHandle handle() const { return {name, rect}; }
};

// In the server's order; empty when RandR is missing or the server is gone.
std::vector<Monitor> ListMonitors(Connection& connection);
// Looked up by name, case-sensitively.
std::optional<Monitor> FindMonitor(Connection& connection, const std::string& name);
// The root window's current size (a round trip, so never stale).
std::optional<MonitorRect> RootRect(Connection& connection);

}  // namespace Platform::X11
