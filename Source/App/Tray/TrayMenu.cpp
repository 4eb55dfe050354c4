// The tray menu's entries built from the discovered devices, toolkit-free.
#include "TrayMenu.h"

#include <algorithm>
#include <map>

#include "Network/Discovery/DiscoveryHelpers.h"
#include "PeerNameText.h"

namespace Screen {
namespace {

// A peer's name as a menu shows it: '&' would mark a mnemonic.
std::string MenuText(const std::string& name) {
    std::string escaped;
    for (char c : PeerNameText(name)) {
        escaped += c;
        if (c == '&') escaped += '&';
    }
    return escaped;
}

MenuEntry Separator() {
    MenuEntry entry;
    entry.separator = true;
    return entry;
}

MenuEntry Command(unsigned id, std::string text, bool grayed = false, bool checked = false) {
    MenuEntry entry;
    entry.id = id;
    entry.text = std::move(text);
    entry.grayed = grayed;
    entry.checked = checked;
    return entry;
}

MenuEntry Label(std::string text) {
    MenuEntry entry;
    entry.text = std::move(text);
    entry.disabled = true;
    return entry;
}

constexpr unsigned kFirstDeviceId = 1000;
constexpr unsigned kLastDeviceId = 1999;

// Each device's name as its entries show it. Two devices that would show the same name get
// their address after it (with the port when that is shared too): the user must see that
// there are two, and which is which.
std::vector<std::string> EntryNames(const std::vector<Network::DiscoveredDevice>& devices) {
    std::vector<std::string> names;
    std::map<std::string, int> shown;
    for (const auto& device : devices) {
        names.push_back(MenuText(DeviceDisplayName(device)));
        ++shown[names.back()];
    }
    std::map<std::string, int> addressed;
    std::vector<std::string> addresses;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        addresses.push_back(Network::StripScope(devices[i].selectedEndpoint.address));
        if (shown[names[i]] > 1) ++addressed[names[i] + " " + addresses[i]];
    }
    for (std::size_t i = 0; i < devices.size(); ++i) {
        if (shown[names[i]] < 2) continue;
        const bool sharedAddress = addressed[names[i] + " " + addresses[i]] > 1;
        const std::string where =
            sharedAddress ? "[" + addresses[i] + "]:" + std::to_string(devices[i].selectedEndpoint.port) : addresses[i];
        names[i] += " (" + MenuText(where) + ")";
    }
    return names;
}

}  // namespace

bool IsDeviceBackedOff(const Network::DiscoveredDevice& device, double now) { return now < device.unreachableUntil; }

bool IsDeviceConnectable(const Network::DiscoveredDevice& device, double now) {
    return device.reachable && !IsDeviceBackedOff(device, now) && !device.selectedEndpoint.address.empty() &&
           device.selectedEndpoint.port != 0;
}

bool CanMirrorToOs(int osType) { return Network::IsValidOsType(osType); }

std::string DeviceDisplayName(const Network::DiscoveredDevice& device) {
    if (!device.name.empty()) return device.name;
    if (!device.serviceName.empty()) return device.serviceName;
    return "Unknown device";
}

TrayMenu BuildTrayMenu(const TrayMenuInput& input) {
    TrayMenu menu;
    menu.entries.push_back(Label("Pondrell Screen"));
    menu.entries.push_back(Separator());

    std::vector<Network::DiscoveredDevice> listed;
    for (const auto& device : input.devices) {
        if (IsDeviceConnectable(device, input.now)) listed.push_back(device);
    }
    // Raw byte order of the name field, so unnamed devices come first.
    std::stable_sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) { return a.name < b.name; });

    if (listed.size() > kLastDeviceId - kFirstDeviceId + 1) listed.resize(kLastDeviceId - kFirstDeviceId + 1);
    const std::vector<std::string> names = EntryNames(listed);

    if (listed.empty()) menu.entries.push_back(Label("No devices found"));
    unsigned id = kFirstDeviceId;
    for (std::size_t index = 0; index < listed.size(); ++index, ++id) {
        const auto& device = listed[index];
        const std::string& name = names[index];
        MenuEntry extend;
        extend.text = "Extend Screen to " + name;
        extend.grayed = input.busy;
        extend.children.push_back(Command(id + 2000, "Place Virtual Display on Right", input.busy));
        extend.children.push_back(Command(id + 3000, "Place Virtual Display on Left", input.busy));
        menu.entries.push_back(std::move(extend));
        if (CanMirrorToOs(device.osType)) {
            menu.entries.push_back(Command(id, "Mirror Screen to " + name, input.busy));
            menu.deviceIds[static_cast<int>(id)] = device.id;
        }
        menu.deviceIds[static_cast<int>(id + 2000)] = device.id;
        menu.deviceIds[static_cast<int>(id + 3000)] = device.id;
    }

    menu.entries.push_back(Separator());
    menu.entries.push_back(Command(2000, "Stop Share Screen", !input.busy));
    menu.entries.push_back(Command(2001, "Refresh Devices"));
    menu.entries.push_back(Command(2005, "Show Video Info", false, input.showVideoInfo));
    menu.entries.push_back(Command(2006, "Performance Priority", false, input.performancePriority));
    menu.entries.push_back(Separator());
    menu.entries.push_back(Command(2003, "Check for Updates..."));
    menu.entries.push_back(Command(2002, "About"));
    menu.entries.push_back(Command(2004, "Quit"));
    return menu;
}

}  // namespace Screen
