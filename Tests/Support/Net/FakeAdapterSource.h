/*
 * Answers adapter queries from plain in-memory lists, so network code can be tested without
 * touching the host's interfaces. Tests fill the lists directly or through the chainable Add
 * methods, and each query returns a copy of the list as it stands then. Nothing checks that an
 * address refers to an interface that was added.
 */
#pragma once

#include "Platform/Net/AdapterSource.h"

#include <arpa/inet.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace TestSupport {

// An adapter source whose lists the test fills in.
class FakeAdapterSource final : public Platform::Net::AdapterSource {
public:
    std::vector<Platform::Net::InterfaceInfo> interfaces;
    std::vector<Platform::Net::AddressInfo> addresses;
    std::vector<std::uint32_t> defaultRoutes;
    std::vector<Platform::Net::NeighbourInfo> neighbours;

    std::vector<Platform::Net::InterfaceInfo> Interfaces() const override { return interfaces; }
    std::vector<Platform::Net::AddressInfo> Addresses() const override { return addresses; }
    std::vector<std::uint32_t> DefaultRouteInterfaces() const override { return defaultRoutes; }
    std::vector<Platform::Net::NeighbourInfo> Neighbours() const override { return neighbours; }

    FakeAdapterSource& AddInterface(const std::string& name, std::uint32_t index,
                                    Platform::Net::LinkKind kind, bool up = true) {
        interfaces.push_back({name, index, up, true, kind});
        return *this;
    }

    // scopeId defaults to the index for fe80::/10 addresses, as the system gives them.
    FakeAdapterSource& AddAddress(std::uint32_t index, const std::string& text, int scopeId = -1) {
        Platform::Net::AddressInfo info;
        info.ifIndex = index;
        if (::inet_pton(AF_INET6, text.c_str(), &info.address) != 1) {
            throw std::invalid_argument("not an IPv6 address: " + text);
        }
        // fe80::/10 fixes the first ten bits, hence the mask: fe80::1 and febf::1 match, fec0::1
        // does not.
        const bool linkLocal = info.address.s6_addr[0] == 0xFE && (info.address.s6_addr[1] & 0xC0) == 0x80;
        // An explicit scope wins, even 0. By default, index 3 gives fe80::1 scope 3 and
        // 2001:db8::1 scope 0.
        info.scopeId = scopeId >= 0 ? static_cast<std::uint32_t>(scopeId) : (linkLocal ? index : 0);
        addresses.push_back(info);
        return *this;
    }
};

}  // namespace TestSupport
