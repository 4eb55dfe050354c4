// The texts under which the tray menu lists the devices, one distinct text per device.
#include "DeviceEntryNames.h"

#include <algorithm>
#include <map>
#include <numeric>
#include <set>

#include "Network/Discovery/DiscoveryHelpers.h"
#include "PeerNameText.h"
#include "TrayMenu.h"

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

enum Form : int { Plain = 0, WithAddress = 1, WithAddressAndPort = 2 };

struct Entry {
    std::string name;
    std::string address;
    std::uint16_t port = 0;
    int firstForm = Plain;
};

// Form 3 and on are the address and port with a number: " (2)", " (3)", ...
std::string FormText(const Entry& entry, int form) {
    if (form == Plain) return entry.name;
    if (form == WithAddress) return entry.name + " (" + MenuText(entry.address) + ")";
    const std::string withPort =
        entry.name + " (" + MenuText("[" + entry.address + "]:" + std::to_string(entry.port)) + ")";
    return form == WithAddressAndPort ? withPort : withPort + " (" + std::to_string(form - 1) + ")";
}

}  // namespace

std::vector<std::string> DeviceEntryNames(const std::vector<Network::DiscoveredDevice>& devices) {
    std::vector<Entry> entries;
    std::map<std::string, int> shown;
    for (const auto& device : devices) {
        Entry entry;
        entry.name = MenuText(DeviceDisplayName(device));
        entry.address = Network::StripScope(device.selectedEndpoint.address);
        entry.port = device.selectedEndpoint.port;
        ++shown[entry.name];
        entries.push_back(std::move(entry));
    }
    std::map<std::string, int> addressed;
    for (const Entry& entry : entries) {
        if (shown[entry.name] > 1) ++addressed[entry.name + " " + entry.address];
    }
    for (Entry& entry : entries) {
        if (shown[entry.name] < 2) continue;
        entry.firstForm = addressed[entry.name + " " + entry.address] > 1 ? WithAddressAndPort : WithAddress;
    }

    // A decorated text names the device's own address, so it goes before a plain name that
    // merely reads the same.
    std::vector<std::size_t> order(entries.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return entries[a].firstForm > entries[b].firstForm; });
    std::vector<std::string> names(entries.size());
    std::set<std::string> taken;
    for (const std::size_t index : order) {
        for (int form = entries[index].firstForm;; ++form) {
            std::string text = FormText(entries[index], form);
            if (taken.insert(text).second) {
                names[index] = std::move(text);
                break;
            }
        }
    }
    return names;
}

}  // namespace Screen
