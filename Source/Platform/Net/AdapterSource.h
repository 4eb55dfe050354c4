#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

// What the system knows about its network interfaces, IPv6 addresses, default
// routes and IPv6 neighbours: the data the adapter view and discovery read. The
// system source queries the kernel afresh on every call (no cache); tests hand the
// adapter functions a fake.
namespace Platform::Net {

enum class LinkKind { Loopback, Wireless, Ethernet, Other };

struct InterfaceInfo {
    std::string name;
    std::uint32_t index = 0;
    bool up = false;  // administratively up and running (carrier)
    bool multicast = false;
    LinkKind kind = LinkKind::Other;
};

struct AddressInfo {
    std::uint32_t ifIndex = 0;
    in6_addr address{};
    // The zone carried with the address: the interface index for link-local
    // addresses, 0 otherwise.
    std::uint32_t scopeId = 0;
    std::uint8_t prefixLength = 0;
    bool tentative = false;  // duplicate address detection still running
    bool dadFailed = false;
    bool deprecated = false;
    bool temporary = false;  // a privacy (random suffix) address
};

struct NeighbourInfo {
    std::uint32_t ifIndex = 0;
    in6_addr address{};
    std::uint16_t state = 0;  // NUD_* bits of <linux/neighbour.h>
};

class AdapterSource {
public:
    virtual ~AdapterSource() = default;
    virtual std::vector<InterfaceInfo> Interfaces() const = 0;
    virtual std::vector<AddressInfo> Addresses() const = 0;
    // Indexes of the interfaces that carry an IPv6 default (::/0) route.
    virtual std::vector<std::uint32_t> DefaultRouteInterfaces() const = 0;
    virtual std::vector<NeighbourInfo> Neighbours() const = 0;
};

// The kernel's view, read over rtnetlink in the calling thread's network namespace.
// Stateless; any failure gives an empty list.
const AdapterSource& SystemAdapterSource();

}  // namespace Platform::Net
