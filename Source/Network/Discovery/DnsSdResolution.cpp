// Resolution: PTR changes, TXT values and a resolved instance's endpoints, merged with known ones.
#include "DnsSdResolution.h"

#include <linux/neighbour.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>

#include "DiscoveryHelpers.h"
#include "DiscoveryTypes.h"
#include "DnsSdNames.h"
#include "Network/Socket/Ipv6Adapters.h"

namespace Network {
namespace {

using Platform::Dnssd::Ipv6Address;
using Platform::Dnssd::ServiceInstance;

// Reduces received DNS-SD data to values discovery can store. CollectPtrChanges turns PTR records
// into one change per instance; for a resolved instance, TxtValue and ParseTxtNumber read the
// properties, and AddInstanceEndpoints and ResolveHostAddresses gather the addresses. Both build
// endpoints through EndpointFromInstance, which reports an unusable address as an empty endpoint
// that AppendNew drops. MergeEndpoints then joins such a list to an older one under the same
// equality rule, ContainsEndpoint.
bool EndsWith(const std::wstring& text, const std::wstring& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool IsUnusable(const Ipv6Address& address) {
    static const Ipv6Address kUnspecified{};
    static const Ipv6Address kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const std::uint8_t kV4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return address == kUnspecified || address == kLoopback || address[0] == 0xFF ||
           std::memcmp(address.data(), kV4MappedPrefix, sizeof kV4MappedPrefix) == 0;
}

std::string AddressText(const Ipv6Address& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET6, address.data(), text, sizeof text) == nullptr) {
        return {};
    }
    return text;
}

void AppendNew(std::vector<NetworkEndpoint>& list, const NetworkEndpoint& endpoint) {
    if (!endpoint.address.empty() && !ContainsEndpoint(list, endpoint)) {
        list.push_back(endpoint);
    }
}

}  // namespace

PtrWalkResult CollectPtrChanges(const std::vector<Platform::Dnssd::DnsRecord>& records, const std::wstring& ownName,
                                const std::wstring& serviceType) {
    const std::wstring type = NormalizeDnsName(serviceType);
    const std::wstring own = NormalizeDnsName(ownName);
    const std::wstring suffix = L"." + type;
    PtrWalkResult result;
    for (const auto& record : records) {
        ++result.records;
        if (record.type != Platform::Dnssd::kRecordTypePtr) {
            continue;
        }
        ++result.ptr;
        // Both sides are normalised, so an owner that differs only in ASCII case or a trailing dot
        // still counts as this service type.
        if (record.owner.empty() || record.ptrTarget.empty() || NormalizeDnsName(record.owner) != type) {
            continue;
        }
        const std::wstring target = NormalizeDnsName(record.ptrTarget);
        // A target as long as the suffix has no instance label before the dot, so at least one
        // more character is required.
        if (target.size() <= suffix.size() || !EndsWith(target, suffix)) {
            continue;
        }
        // Our own instance is counted but never becomes a change, so neither its announcement nor
        // its goodbye is reported as a peer's.
        if (target == own) {
            ++result.self;
            continue;
        }
        // The change carries the name as received; the normalised form serves only for comparing.
        PtrChange change{record.ptrTarget, record.ttl == 0, record.source};
        // A later record overwrites the earlier one in place. An announcement followed by a
        // goodbye for the same name thus leaves a single removed change at the first one's
        // position.
        const auto existing = std::find_if(result.changes.begin(), result.changes.end(), [&](const PtrChange& item) {
            return NormalizeDnsName(item.name) == target;
        });
        if (existing != result.changes.end()) {
            *existing = std::move(change);
        } else {
            result.changes.push_back(std::move(change));
        }
    }
    return result;
}

// The result does not tell a missing key from one with an empty value.
std::wstring TxtValue(const ServiceInstance& instance, const std::wstring& key) {
    for (const auto& property : instance.properties) {
        if (property.key == key) {
            return property.value;
        }
    }
    return {};
}

std::uint32_t ParseTxtNumber(const std::wstring& text) {
    if (text.empty()) {
        return 0;
    }
    std::uint64_t value = 0;
    for (const wchar_t c : text) {
        if (c < L'0' || c > L'9') {
            return 0;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - L'0');
        // Testing after each digit keeps the 64-bit value from wrapping, however long the text is.
        // "4294967295" passes; "4294967296" exceeds the limit at its last digit and gives 0.
        if (value > 0xFFFFFFFFull) {
            return 0;
        }
    }
    return static_cast<std::uint32_t>(value);
}

NetworkEndpoint EndpointFromInstance(const ServiceInstance& instance, const Platform::Net::AdapterSource& adapters) {
    // The presence test must come first, as the others dereference the address. A link-local
    // address is meaningful only together with its interface, whereas a global one is accepted
    // with index 0.
    if (!instance.ip6Address || IsUnusable(*instance.ip6Address) ||
        (IsLinkLocalIpv6(instance.ip6Address->data()) && instance.interfaceIndex == 0)) {
        return {};
    }
    NetworkEndpoint endpoint;
    endpoint.address = StripScope(AddressText(*instance.ip6Address));
    endpoint.port = instance.port;
    // The scope is set for global addresses too. Because IsSameEndpoint compares it, one global
    // address resolved on interfaces 2 and 3 makes two endpoints.
    endpoint.scopeId = instance.interfaceIndex;
    endpoint.interfaceName = AdapterNameByIndex(instance.interfaceIndex, adapters);
    return endpoint;
}

void AddInstanceEndpoints(const ServiceInstance& instance, std::vector<NetworkEndpoint>& list,
                          const Platform::Net::AdapterSource& adapters, Logging::LineLimits* lines) {
    if (!instance.ip6Address) {
        return;
    }
    if (IsLinkLocalIpv6(instance.ip6Address->data()) && instance.interfaceIndex == 0) {
        // The peer may be on any link that knows this address, so each becomes a candidate:
        // neighbour entries on interfaces 2 and 5 give two endpoints, and no entry gives none.
        for (const std::uint32_t index : NeighborInterfaces(*instance.ip6Address, adapters)) {
            ServiceInstance scoped = instance;
            scoped.interfaceIndex = index;
            AppendNew(list, EndpointFromInstance(scoped, adapters));
        }
        const std::string host = WideToUtf8(instance.hostName);
        // The count covers the whole list, including endpoints it held before this call. A
        // different count is a new text for LogDiscoveryOnce and is logged again.
        LogDiscoveryOnce("scope:" + host, "DNS-SD missing IPv6 scope: using neighbor interfaces host=" + host +
                                              " candidates=" + std::to_string(list.size()),
                         lines);
        return;
    }
    AppendNew(list, EndpointFromInstance(instance, adapters));
}

std::vector<std::uint32_t> NeighborInterfaces(const Ipv6Address& address, const Platform::Net::AdapterSource& adapters) {
    // Neighbour states are bits, so one mask tests them all. Entries still incomplete or failed
    // are passed over, since they have no confirmed link-layer address.
    constexpr std::uint16_t kUsable = NUD_PROBE | NUD_DELAY | NUD_STALE | NUD_REACHABLE | NUD_PERMANENT;
    std::vector<std::uint32_t> indexes;
    for (const auto& row : adapters.Neighbours()) {
        if (row.ifIndex == 0 || (row.state & kUsable) == 0 ||
            std::memcmp(row.address.s6_addr, address.data(), address.size()) != 0) {
            continue;
        }
        if (std::find(indexes.begin(), indexes.end(), row.ifIndex) == indexes.end()) {
            indexes.push_back(row.ifIndex);
        }
    }
    return indexes;
}

std::vector<NetworkEndpoint> ResolveHostAddresses(const ServiceInstance& instance, Platform::Dnssd::IDnsSd& dnsSd,
                                                  const Platform::Net::AdapterSource& adapters,
                                                  Logging::LineLimits* lines) {
    std::vector<NetworkEndpoint> endpoints;
    if (instance.hostName.empty()) {
        return endpoints;
    }
    const auto result = dnsSd.QueryMulticast(instance.hostName, Platform::Dnssd::kRecordTypeAaaa);
    for (const auto& record : result.records) {
        if (record.type != Platform::Dnssd::kRecordTypeAaaa) {
            continue;
        }
        // Only the address is replaced; port and interface stay those of the resolved instance. If
        // that interface is 0, a link-local answer takes the neighbour path in
        // AddInstanceEndpoints.
        ServiceInstance copy = instance;
        copy.ip6Address = record.aaaa;
        AddInstanceEndpoints(copy, endpoints, adapters, lines);
    }
    return endpoints;
}

std::vector<NetworkEndpoint> MergeEndpoints(const std::vector<NetworkEndpoint>& oldList,
                                            const std::vector<NetworkEndpoint>& newList) {
    // Starting from the old list keeps the oldest candidates first, as DiscoveredDevice::endpoints
    // expects. On a match the old entry stays, with its interface name and local address.
    std::vector<NetworkEndpoint> merged = oldList;
    for (const auto& endpoint : newList) {
        if (!ContainsEndpoint(merged, endpoint)) {
            merged.push_back(endpoint);
        }
    }
    return merged;
}

}  // namespace Network
