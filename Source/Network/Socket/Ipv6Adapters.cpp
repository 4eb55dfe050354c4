// The IPv6 addresses of the adapters that are up, a socket's local address, interface names and scopes.
#include "Ipv6Adapters.h"

#include "SocketHelpers.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <tuple>

namespace Network {

namespace {

// Answers questions about local IPv6 addresses by joining the source's interface list with its
// address list and scanning the result. EnumerateIpv6Adapters does the join, and the lookups by
// name, index and address go through it with loopback included, so an interface that is down or
// has no IPv6 address is unknown to them too. Overloads without a source pass in System(). No
// result is kept between calls, so two lookups in a row may see different adapters.
const AdapterSource& System() { return Platform::Net::SystemAdapterSource(); }

std::wstring KindText(Platform::Net::LinkKind kind) {
    switch (kind) {
    case Platform::Net::LinkKind::Loopback:
        return L"Loopback";
    case Platform::Net::LinkKind::Wireless:
        return L"Wi-Fi";
    case Platform::Net::LinkKind::Ethernet:
        return L"Ethernet";
    case Platform::Net::LinkKind::Other:
        break;
    }
    return L"Other";
}

std::string AddressText(const Platform::Net::AddressInfo& info) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = info.address;
    address.sin6_scope_id = info.scopeId;
    return NumericHost(reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

// "fe80::1%3" gives "fe80::1"; without a '%', find returns npos and substr keeps the whole text.
std::string WithoutZone(const std::string& text) { return text.substr(0, text.find('%')); }

bool ParseIpv6(const std::string& text, in6_addr& out) { return ::inet_pton(AF_INET6, text.c_str(), &out) == 1; }

// Tests for fe80::/10, ten bits, so the second byte counts only by its top two: 0xBF & 0xC0 is
// 0x80 and matches, 0xC0 & 0xC0 is 0xC0 and does not.
bool IsLinkLocal(const in6_addr& address) {
    return address.s6_addr[0] == 0xFE && (address.s6_addr[1] & 0xC0) == 0x80;
}

}  // namespace

std::vector<Ipv6Adapter> EnumerateIpv6Adapters(bool includeLoopback) {
    return EnumerateIpv6Adapters(includeLoopback, System());
}

std::vector<Ipv6Adapter> EnumerateIpv6Adapters(bool includeLoopback, const AdapterSource& source) {
    EnsureWinsock();
    const auto interfaces = source.Interfaces();
    const auto addresses = source.Addresses();
    std::vector<Ipv6Adapter> result;
    for (const auto& link : interfaces) {
        if (!link.up || (!includeLoopback && link.kind == Platform::Net::LinkKind::Loopback)) {
            continue;
        }
        for (const auto& address : addresses) {
            if (address.ifIndex != link.index) {
                continue;
            }
            Ipv6Adapter entry{link.name, link.index, AddressText(address), KindText(link.kind)};
            if (!entry.adapterName.empty() && !entry.address.empty() && entry.ifIndex != 0) {
                result.push_back(std::move(entry));
            }
        }
    }
    // The lookups by name and index stop at their first match, so this order, not the source's,
    // decides which entry they find.
    std::sort(result.begin(), result.end(), [](const Ipv6Adapter& a, const Ipv6Adapter& b) {
        return std::tie(a.adapterName, a.address) < std::tie(b.adapterName, b.address);
    });
    return result;
}

std::string LocalAddressOf(Platform::Net::Socket socket) { return LocalAddressOf(socket, System()); }

std::string LocalAddressOf(Platform::Net::Socket socket, const AdapterSource& source) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&storage), &length) != 0 ||
        storage.ss_family != AF_INET6) {
        return {};
    }
    const std::string text = NumericHost(reinterpret_cast<const sockaddr*>(&storage), static_cast<int>(length));
    if (text.empty() || text == "::") {
        return {};
    }
    const auto& address = reinterpret_cast<const sockaddr_in6&>(storage);
    // Only a link-local address needs a zone to be usable; one that already carries it, or any
    // other address, goes back as it is.
    if (!IsLinkLocal(address.sin6_addr) || text.find('%') != std::string::npos) {
        return text;
    }
    for (const auto& entry : EnumerateIpv6Adapters(true, source)) {
        // Both texts come from NumericHost, so equal addresses are spelled alike and comparing
        // strings is enough once the zone is cut off.
        if (WithoutZone(entry.address) == text) {
            return text + "%" + std::to_string(entry.ifIndex);
        }
    }
    // A bare link-local address does not say which link it belongs to, so the caller gets nothing
    // rather than an ambiguous text.
    return {};
}

std::optional<std::uint32_t> FindInterfaceIndex(const std::string& adapterName) {
    return FindInterfaceIndex(adapterName, System());
}

std::optional<std::uint32_t> FindInterfaceIndex(const std::string& adapterName, const AdapterSource& source) {
    if (adapterName.empty()) {
        return std::nullopt;
    }
    for (const auto& entry : EnumerateIpv6Adapters(true, source)) {
        if (entry.adapterName == adapterName) {
            return entry.ifIndex;
        }
    }
    return std::nullopt;
}

std::string AdapterNameByIndex(std::uint32_t ifIndex) { return AdapterNameByIndex(ifIndex, System()); }

std::string AdapterNameByIndex(std::uint32_t ifIndex, const AdapterSource& source) {
    if (ifIndex == 0) {
        return {};
    }
    for (const auto& entry : EnumerateIpv6Adapters(true, source)) {
        if (entry.ifIndex == ifIndex) {
            return entry.adapterName;
        }
    }
    return {};
}

std::string AddInterfaceScope(const std::string& address, const std::string& adapterName) {
    return AddInterfaceScope(address, adapterName, System());
}

std::string AddInterfaceScope(const std::string& address, const std::string& adapterName,
                              const AdapterSource& source) {
    if (address.empty() || address.find('%') != std::string::npos || adapterName.empty()) {
        return address;
    }
    const auto index = FindInterfaceIndex(adapterName, source);
    if (!index || *index == 0) {
        return address;
    }
    return address + "%" + std::to_string(*index);
}

std::wstring AdapterKindForAddress(const std::string& text) { return AdapterKindForAddress(text, System()); }

std::wstring AdapterKindForAddress(const std::string& text, const AdapterSource& source) {
    const auto percent = text.find('%');
    const std::string addressPart = text.substr(0, percent);
    const std::string zone = percent == std::string::npos ? std::string() : text.substr(percent + 1);
    in6_addr wanted{};
    if (!ParseIpv6(addressPart, wanted)) {
        return L"N/A";
    }
    const Ipv6Adapter* found = nullptr;
    // Kept in a local because found points into it until the return; looping over the call's
    // result directly would leave that pointer dangling after the loop.
    const auto adapters = EnumerateIpv6Adapters(true, source);
    for (const auto& entry : adapters) {
        // For index 3 named eth0, both "3" and "eth0" pass as the zone; an empty zone lets every
        // adapter through.
        if (!zone.empty() && zone != std::to_string(entry.ifIndex) && zone != entry.adapterName) {
            continue;
        }
        in6_addr candidate{};
        // Compared as 16 bytes, not as text, so a caller's "fe80:0::1" still matches a listed
        // "fe80::1".
        if (!ParseIpv6(WithoutZone(entry.address), candidate) ||
            std::memcmp(&candidate, &wanted, sizeof wanted) != 0) {
            continue;
        }
        // The same address on two interfaces, possible with link-local ones, has no single kind,
        // so the answer is "N/A" even if both are Ethernet. A repeat on the same index is no
        // conflict.
        if (found != nullptr && found->ifIndex != entry.ifIndex) {
            return L"N/A";
        }
        if (found == nullptr) {
            found = &entry;
        }
    }
    return found != nullptr ? found->kind : L"N/A";
}

}  // namespace Network
