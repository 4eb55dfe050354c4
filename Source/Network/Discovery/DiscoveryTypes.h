#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Network/Socket/NetworkEndpoint.h"

namespace Network {

// What this PC advertises and the timing of discovery.
struct BonjourDiscoveryConfig {
    std::string id;    // TXT "id"; Start with an empty id only stops discovery
    std::string name;  // TXT "name", UTF-8
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int osType = 4;  // OsType::Windows
    std::uint16_t port = 15040;
    double resolveTimeoutSeconds = 5.0;  // used as at least 0.1 s
    double queryIntervalSeconds = 2.0;   // used as at least 0.5 s
    double probeIntervalSeconds = 3.0;   // the worker sleeps at least 0.5 s; due tests use it as given
    double probeTimeoutSeconds = 1.0;    // per connect and per exchange; used as at least 0.05 s
};

enum class OsType : int {
    MacOs = 1,
    IpadOs = 2,
    Android = 3,
    Windows = 4,
};

// "macOS", "iPadOS", "Android", "Windows", else "Unknown".
const char* OsTypeName(int osType);
bool IsValidOsType(int osType);

// One peer as discovery knows it. Times are steady-clock seconds of this process.
struct DiscoveredDevice {
    std::string id;                          // TXT "id", the device table's key
    std::string name;                        // TXT "name", UTF-8
    std::string serviceName;                 // full instance name of the latest resolution, as received
    std::vector<NetworkEndpoint> endpoints;  // every candidate seen, oldest first, no duplicates
    // The fastest candidate of the latest passed probe pass (with the local address that
    // reached it), or the first candidate before any pass.
    NetworkEndpoint selectedEndpoint;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int osType = 0;
    double lastSeenTime = 0.0;
    double lastReachableTime = 0.0;  // 0 when no probe passed since the latest resolution
    double unreachableUntil = 0.0;   // probes are suppressed until then; 0 when not marked
    std::string unreachableReason;
    bool reachable = false;
};

class BonjourDiscoveryListener {
public:
    virtual ~BonjourDiscoveryListener() = default;
    // The whole device list in ascending byte order of id. Called on whichever thread
    // caused the change, never under a discovery lock, possibly from several threads.
    virtual void OnDevicesChanged(const std::vector<DiscoveredDevice>& /*devices*/) {}
};

// True for fe80::/10; `address` is 16 bytes in network order.
bool IsLinkLocalIpv6(const std::uint8_t* address);

}  // namespace Network
