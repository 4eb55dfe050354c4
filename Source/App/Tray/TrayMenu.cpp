// The tray menu's entries built from the discovered devices, toolkit-free.
#include "TrayMenu.h"

#include <algorithm>

#include "DeviceEntryNames.h"

namespace Screen {
namespace {

// Turns a snapshot of devices and flags into menu entries plus a map from command id to device id.
// The connectable devices are filtered, sorted and cut to the id range before they are named and
// numbered, so position, name and id stay in step. The map belongs to the entries built with it:
// the two must be replaced together, or a click could reach another device.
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

// These bounds and the offsets 2000 and 3000 used below must agree with the command ranges in
// TrayMessages.h, by which OnCommand tells a device entry from a fixed command.
constexpr unsigned kFirstDeviceId = 1000;
constexpr unsigned kLastDeviceId = 1999;

}  // namespace

// The comparison is strict: at exactly `unreachableUntil` the device is usable again.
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

    // A 1001st device would get id 2000, which is Stop Share Screen, and its Extend ids would run
    // into the next range.
    if (listed.size() > kLastDeviceId - kFirstDeviceId + 1) listed.resize(kLastDeviceId - kFirstDeviceId + 1);
    // Named after the cut, because names[index] must belong to listed[index].
    const std::vector<std::string> names = DeviceEntryNames(listed);

    if (listed.empty()) menu.entries.push_back(Label("No devices found"));
    unsigned id = kFirstDeviceId;
    // The id advances for each listed device, even one without a Mirror entry. The third device
    // has 1002 for Mirror, 3002 for right and 4002 for left.
    for (std::size_t index = 0; index < listed.size(); ++index, ++id) {
        const auto& device = listed[index];
        const std::string& name = names[index];
        MenuEntry extend;
        // The popup's parent keeps id 0, so only its two children carry commands.
        extend.text = "Extend Screen to " + name;
        extend.grayed = input.busy;
        extend.children.push_back(Command(id + 2000, "Place Virtual Display on Right", input.busy));
        extend.children.push_back(Command(id + 3000, "Place Virtual Display on Left", input.busy));
        menu.entries.push_back(std::move(extend));
        // Without a Mirror entry the id is left out of the map too, so a command with that id
        // finds no device.
        if (CanMirrorToOs(device.osType)) {
            menu.entries.push_back(Command(id, "Mirror Screen to " + name, input.busy));
            menu.deviceIds[static_cast<int>(id)] = device.id;
        }
        menu.deviceIds[static_cast<int>(id + 2000)] = device.id;
        menu.deviceIds[static_cast<int>(id + 3000)] = device.id;
    }

    menu.entries.push_back(Separator());
    // Grayed the opposite way to the device entries: stopping is offered only while busy.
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
