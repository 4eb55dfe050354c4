#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Logging/LineLimit.h"
#include "Network/Socket/NetworkEndpoint.h"
#include "Platform/Dnssd/DnsSd.h"
#include "Platform/Net/AdapterSource.h"

namespace Network {

// One instance name from a PTR record: announced, or withdrawn by a goodbye (TTL 0; the
// browse reports an instance whose records ran out the same way).
struct PtrChange {
    std::wstring name;  // as received
    bool removed = false;
    std::optional<Platform::Dnssd::Ipv6Address> source;  // the sender, when the backend knows it
};

struct PtrWalkResult {
    std::size_t records = 0;
    std::size_t ptr = 0;
    std::size_t self = 0;                // PTR records naming our own instance
    std::vector<PtrChange> changes;      // one per normalised name, first-seen order, later record wins
};

// Reduces a record list to instance changes of `serviceType`, leaving out our own instance.
PtrWalkResult CollectPtrChanges(const std::vector<Platform::Dnssd::DnsRecord>& records, const std::wstring& ownName,
                                const std::wstring& serviceType);

// The value of the first TXT property with exactly this key; empty when there is none.
std::wstring TxtValue(const Platform::Dnssd::ServiceInstance& instance, const std::wstring& key);

// A TXT number: decimal digits only, at most 0xFFFFFFFF; anything else gives 0.
std::uint32_t ParseTxtNumber(const std::wstring& text);

// The instance's address as an endpoint scoped to its interface, or an empty endpoint
// when there is no usable address (none, ::, ::1, multicast, v4-mapped, or link-local
// without an interface).
NetworkEndpoint EndpointFromInstance(const Platform::Dnssd::ServiceInstance& instance,
                                     const Platform::Net::AdapterSource& adapters);

// Appends the instance's endpoints that the list does not hold yet; a link-local address
// without an interface gives one endpoint per interface whose neighbour table holds it.
// With `lines`, its line passes the limit of its kind.
void AddInstanceEndpoints(const Platform::Dnssd::ServiceInstance& instance, std::vector<NetworkEndpoint>& list,
                          const Platform::Net::AdapterSource& adapters, Logging::LineLimits* lines = nullptr);

// Interfaces (table order, no repeats) whose neighbour table holds the address in a
// usable state (probe, delay, stale, reachable or permanent).
std::vector<std::uint32_t> NeighborInterfaces(const Platform::Dnssd::Ipv6Address& address,
                                              const Platform::Net::AdapterSource& adapters);

// Endpoints from a multicast AAAA query for the instance's host name.
std::vector<NetworkEndpoint> ResolveHostAddresses(const Platform::Dnssd::ServiceInstance& instance,
                                                  Platform::Dnssd::IDnsSd& dnsSd,
                                                  const Platform::Net::AdapterSource& adapters,
                                                  Logging::LineLimits* lines = nullptr);

// The old list, then each new endpoint not yet in the result.
std::vector<NetworkEndpoint> MergeEndpoints(const std::vector<NetworkEndpoint>& oldList,
                                            const std::vector<NetworkEndpoint>& newList);

}  // namespace Network
