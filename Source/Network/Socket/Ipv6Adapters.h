#pragma once

#include "Platform/Net/AdapterSource.h"
#include "Platform/Net/Socket.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Network {

// One unicast IPv6 address of one adapter that is up.
struct Ipv6Adapter {
    std::string adapterName;   // the interface name
    std::uint32_t ifIndex = 0;
    std::string address;       // numeric text; link-local addresses carry "%<ifIndex>"
    std::wstring kind;         // "Wi-Fi", "Ethernet", "Loopback" or "Other"
};

// Every function below reads the system afresh on each call; the overloads taking an
// AdapterSource read that source instead (tests pass a fake).
using Platform::Net::AdapterSource;

// Sorted by adapter name, then address (byte-wise); entries without a name, an
// address or an index are left out.
std::vector<Ipv6Adapter> EnumerateIpv6Adapters(bool includeLoopback);
std::vector<Ipv6Adapter> EnumerateIpv6Adapters(bool includeLoopback, const AdapterSource& source);

// The socket's local IPv6 address, "%<ifIndex>" added to a link-local one; empty when
// unbound, bound to "::", not IPv6, or link-local on no listed adapter.
std::string LocalAddressOf(Platform::Net::Socket socket);
std::string LocalAddressOf(Platform::Net::Socket socket, const AdapterSource& source);

std::optional<std::uint32_t> FindInterfaceIndex(const std::string& adapterName);
std::optional<std::uint32_t> FindInterfaceIndex(const std::string& adapterName, const AdapterSource& source);

std::string AdapterNameByIndex(std::uint32_t ifIndex);
std::string AdapterNameByIndex(std::uint32_t ifIndex, const AdapterSource& source);

// address + "%" + the adapter's index, unless the address is empty, already has a
// zone, the name is empty or names no adapter.
std::string AddInterfaceScope(const std::string& address, const std::string& adapterName);
std::string AddInterfaceScope(const std::string& address, const std::string& adapterName,
                              const AdapterSource& source);

// The kind of the one adapter that owns the address (a zone, index or name, narrows
// the search), or "N/A" when none or more than one adapter does.
std::wstring AdapterKindForAddress(const std::string& text);
std::wstring AdapterKindForAddress(const std::string& text, const AdapterSource& source);

}  // namespace Network
