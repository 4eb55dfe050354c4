#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "Network/Discovery/DiscoveryTypes.h"

namespace Screen {

// One menu entry, toolkit-free. Id 0 carries no command.
struct MenuEntry {
    unsigned id = 0;
    std::string text;
    bool grayed = false;
    bool disabled = false;  // not selectable, not drawn grayed (the title)
    bool checked = false;
    bool separator = false;
    std::vector<MenuEntry> children;  // a popup when not empty
};
using MenuModel = std::vector<MenuEntry>;

// `now` is discovery's steady clock in seconds.
bool IsDeviceBackedOff(const Network::DiscoveredDevice& device, double now);
// Reachable, not backed off, with an address and a port to connect to.
bool IsDeviceConnectable(const Network::DiscoveredDevice& device, double now);
bool CanMirrorToOs(int osType);
// The name, else the service name, else "Unknown device" (UTF-8).
std::string DeviceDisplayName(const Network::DiscoveredDevice& device);

struct TrayMenuInput {
    std::vector<Network::DiscoveredDevice> devices;
    bool busy = false;
    bool showVideoInfo = false;
    bool performancePriority = false;
    double now = 0;
};

struct TrayMenu {
    MenuModel entries;
    // Menu command id to device id, for the entries of this menu.
    std::unordered_map<int, std::string> deviceIds;
};

// The tray's popup: the title, the connectable devices in byte order of their names (each
// with its Extend popup and, for OS types 1 to 4, a Mirror entry; at most 1000), then the
// fixed commands. Device names are shown as DeviceEntryNames gives them: no two alike.
TrayMenu BuildTrayMenu(const TrayMenuInput& input);

}  // namespace Screen
