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

std::string FormText(const Entry& entry, int form) {
    if (form == Plain) return entry.name;
    if (form == WithAddress) return entry.name + " (" + MenuText(entry.address) + ")";
    return entry.name + " (" + MenuText("[" + entry.address + "]:" + std::to_string(entry.port)) + ")";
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
    // Per address-and-port text, the next number to try: many devices alike cost no more than a few.
    std::map<std::string, int> nextNumber;
    for (const std::size_t index : order) {
        std::string text;
        for (int form = entries[index].firstForm; form <= WithAddressAndPort && text.empty(); ++form) {
            text = FormText(entries[index], form);
            if (!taken.insert(text).second) text.clear();
        }
        if (text.empty()) {
            const std::string withPort = FormText(entries[index], WithAddressAndPort);
            int& number = nextNumber.try_emplace(withPort, 2).first->second;
            while (!taken.insert(text = withPort + " (" + std::to_string(number) + ")").second) ++number;
            ++number;
        }
        names[index] = std::move(text);
    }
    return names;
}

}  // namespace Screen
