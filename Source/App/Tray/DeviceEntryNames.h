#pragma once

#include <string>
#include <vector>

#include "Network/Discovery/DiscoveryTypes.h"

namespace Screen {

// Each device's name as its menu entries show it, in the order given: its display name through
// PeerNameText with '&' doubled (menus read it as a mnemonic). Devices that would show one name
// get their address after it, with the port where they share the address too. No two devices
// show the same text: any name can be advertised, also one that reads as another device's
// decorated name, so a text still taken goes to the device's next form (its address, its address
// and port, then that with " (2)", " (3)", ...). Decorated texts are handed out first, then plain
// names, each group in the order given.
std::vector<std::string> DeviceEntryNames(const std::vector<Network::DiscoveredDevice>& devices);

}  // namespace Screen
