/*
 * Reads monitor names, positions and sizes from the server and copies them into plain structs, so
 * no Xlib memory reaches the caller. FindMonitor searches a fresh ListMonitors result, while
 * RootRect asks for the root window's geometry and needs no RandR.
 */
#include "Platform/X11/Monitors.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace Platform::X11 {

std::vector<Monitor> ListMonitors(Connection& connection) {
    std::vector<Monitor> monitors;
    if (!connection.extensions().randr || connection.Lost()) {
        return monitors;
    }
    int count = 0;
    // True asks for active monitors only.
    XRRMonitorInfo* infos = XRRGetMonitors(connection.display(), connection.root(), True, &count);
    if (infos == nullptr) {
        return monitors;
    }
    for (int i = 0; i < count; ++i) {
        Monitor monitor;
        // The name arrives as an atom, whose text takes a further request and must be freed; if
        // none comes back, the name stays empty.
        if (char* name = XGetAtomName(connection.display(), infos[i].name)) {
            monitor.name = name;
            XFree(name);
        }
        monitor.rect = {infos[i].x, infos[i].y, infos[i].width, infos[i].height};
        monitor.primary = infos[i].primary != 0;
        monitor.widthMm = infos[i].mwidth;
        monitor.heightMm = infos[i].mheight;
        monitors.push_back(std::move(monitor));
    }
    XRRFreeMonitors(infos);
    return monitors;
}

std::optional<Monitor> FindMonitor(Connection& connection, const std::string& name) {
    for (Monitor& monitor : ListMonitors(connection)) {
        if (monitor.name == name) {
            // The list is a temporary kept alive by the loop, so its element can be moved out.
            return std::move(monitor);
        }
    }
    return std::nullopt;
}

std::optional<MonitorRect> RootRect(Connection& connection) {
    if (connection.Lost()) {
        return std::nullopt;
    }
    ::Window root = 0;
    int x = 0, y = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    if (XGetGeometry(connection.display(), connection.root(), &root, &x, &y, &width, &height, &border, &depth) == 0) {
        return std::nullopt;
    }
    return MonitorRect{0, 0, static_cast<int>(width), static_cast<int>(height)};
}

}  // namespace Platform::X11
