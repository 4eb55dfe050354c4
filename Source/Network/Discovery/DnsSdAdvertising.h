#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "DiscoveryTypes.h"
#include "Platform/Dnssd/DnsSd.h"
#include "Platform/Net/AdapterSource.h"

namespace Network {

// One interface that advertising uses and the address chosen on it.
struct PreferredInterface {
    std::wstring hostName;
    std::string adapterName;  // the interface name, for log lines
    std::string addressText;  // numeric, without zone
    Platform::Dnssd::Ipv6Address address{};
    std::uint32_t interfaceIndex = 0;
};

// Interfaces that are up, not loopback and multicast-capable, each with its best
// settled address (gateway 4, not link-local 2, not temporary 1; ties to the lowest
// text), sorted by index.
std::vector<PreferredInterface> PreferredIpv6Interfaces(const Platform::Net::AdapterSource& source,
                                                        const std::wstring& hostName);

// "index=address;" for each interface in order; empty for none.
std::string InterfaceSignature(const std::vector<PreferredInterface>& interfaces);

// The system's DNS host name: the host name up to its first '.'.
std::string SystemDnsHostName();

// The advertised host: the DNS host name (or "PondrellScreen" when empty) with ".local"
// added unless it already ends with it (case-sensitive).
std::wstring LocalDnsHostName(const std::string& dnsHostName);

// The six TXT keys in their order and this configuration's values for them.
const std::vector<std::wstring>& TxtKeys();
std::vector<std::wstring> TxtValues(const BonjourDiscoveryConfig& config);

// The instance to register, or nothing when its records cannot be formed: a TXT string
// (key=value in UTF-8) over 255 bytes, or keys and values of different counts.
std::optional<Platform::Dnssd::ServiceInstance> ConstructServiceInstance(
    const std::wstring& fullName, const std::wstring& hostName, const Platform::Dnssd::Ipv6Address& address,
    std::uint16_t port, const std::vector<std::wstring>& keys, const std::vector<std::wstring>& values);

}  // namespace Network
