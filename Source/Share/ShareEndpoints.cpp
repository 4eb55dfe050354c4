/*
 * Turns peer endpoints into log text, connect targets and comparable forms, describes screen
 * commands for the log, and makes session ids. Endpoint comparison runs in layers:
 * FindDiscoveredEndpoint asks SameAddress about each candidate with a port, and that parses both
 * sides into address bytes and a numeric scope. HostKey in contrast drops the scope, so it groups
 * by address text and does not tell links apart. The functions share no mutable state and can be
 * called in any order.
 */
#include "Share/ShareEndpoints.h"

#include <arpa/inet.h>

#include <time.h>

#include <cstdio>

#include "Network/Discovery/DiscoveryTypes.h"
#include "Network/Socket/Ipv6Adapters.h"
#include "Network/Packet/PacketHeader.h"
#include "Network/Socket/TcpConnection.h"
#include "Protocol/Wire/ScreenCommand.h"

namespace Share {

namespace {
// The port peers listen on when discovery gave none.
constexpr std::uint16_t kDefaultSharePort = 15040;
constexpr auto kScreenCommandPacket = static_cast<std::uint32_t>(Network::PacketType::ScreenCommand);

// A non-zero decimal number that fits 32 bits, with nothing behind it.
bool ParseScope(const std::string& text, std::uint32_t& out) {
    // Ten digits are enough for 4294967295, and the limit keeps the 64-bit sum below from
    // overflowing. "4294967296" passes here but fails the range test, while eleven digits are
    // refused even if they are leading zeros.
    if (text.empty() || text.size() > 10) return false;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value == 0 || value > UINT32_MAX) return false;
    out = static_cast<std::uint32_t>(value);
    return true;
}

std::string Hex(std::uint32_t value) {
    // Eight hex digits and the terminator are the most a 32-bit value needs, so the text is never
    // cut.
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}
}  // namespace

std::string EndpointText(const Network::NetworkEndpoint& endpoint) {
    std::string text = "[" + (endpoint.address.empty() ? std::string("unknown") : endpoint.address) + "]";
    if (endpoint.scopeId != 0) text += "%" + std::to_string(endpoint.scopeId);
    text += ":" + std::to_string(endpoint.port);
    if (!endpoint.interfaceName.empty()) text += " interface=" + endpoint.interfaceName;
    return text;
}

// Neither the scope id nor the interface name is filled in, so the only scope the result can carry
// is one inside the address text.
Network::NetworkEndpoint RemoteEndpointOf(const Network::TcpConnection& connection) {
    Network::NetworkEndpoint endpoint;
    endpoint.address = connection.RemoteHost();
    endpoint.port = connection.RemotePort();
    endpoint.localAddress = connection.LocalAddress();
    return endpoint;
}

std::string HostWithScope(const Network::NetworkEndpoint& endpoint) {
    // A numeric scope comes before the interface name, and an address that already has a '%' does
    // not get a second numeric one. "fe80::1" with scope 3 becomes "fe80::1%3".
    if (endpoint.scopeId != 0 && endpoint.address.find('%') == std::string::npos) {
        return endpoint.address + "%" + std::to_string(endpoint.scopeId);
    }
    return Network::AddInterfaceScope(endpoint.address, endpoint.interfaceName);
}

// An explicit port wins, then the endpoint's own, then the default: 0 with an endpoint port of 0
// gives 15040.
std::uint16_t ConnectPort(const Network::NetworkEndpoint& endpoint, std::uint16_t port) {
    if (port != 0) return port;
    return endpoint.port != 0 ? endpoint.port : kDefaultSharePort;
}

// The scope may come from the field, the text or both, but two that disagree are refused.
// "fe80::1%3" yields 3 when the field is 0 or 3 and fails when it is 4; "fe80::1%eth0" fails
// because only numbers are read. The outputs count only on true, as `scope` is written before the
// checks.
bool ParseScopedAddress(const Network::NetworkEndpoint& endpoint, std::array<std::uint8_t, 16>& address,
                        std::uint32_t& scope) {
    scope = endpoint.scopeId;
    std::string host = endpoint.address;
    const std::size_t percent = host.find('%');
    if (percent != std::string::npos) {
        std::uint32_t textScope = 0;
        if (!ParseScope(host.substr(percent + 1), textScope)) return false;
        if (endpoint.scopeId != 0 && textScope != endpoint.scopeId) return false;
        scope = textScope;
        // inet_pton does not accept a scope suffix, so it is cut off before parsing.
        host.resize(percent);
    }
    return inet_pton(AF_INET6, host.c_str(), address.data()) == 1;
}

// Parsing and printing again gives different spellings of one address the same key: "FE80:0::1%3"
// and "fe80::1" both become "fe80::1". Text that is not an IPv6 address comes back whole,
// including anything from a '%' on.
std::string HostKey(const std::string& host) {
    const std::string address = host.substr(0, host.find('%'));
    in6_addr bytes{};
    if (inet_pton(AF_INET6, address.c_str(), &bytes) != 1) return host;
    char text[INET6_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET6, &bytes, text, sizeof text)) return host;
    return text;
}

bool SameAddress(const Network::NetworkEndpoint& a, const Network::NetworkEndpoint& b) {
    std::array<std::uint8_t, 16> addressA{};
    std::array<std::uint8_t, 16> addressB{};
    std::uint32_t scopeA = 0;
    std::uint32_t scopeB = 0;
    if (!ParseScopedAddress(a, addressA, scopeA) || !ParseScopedAddress(b, addressB, scopeB)) return false;
    if (addressA != addressB) return false;
    // The same link-local address can exist on several links, so it matches only with equal, known
    // scopes; with scope 0 it does not even match itself. For other addresses the scope is
    // ignored, and ports are not compared at all.
    return !Network::IsLinkLocalIpv6(addressA.data()) || (scopeA != 0 && scopeA == scopeB);
}

// Gives the first match as long as all matches agree on the port. Matches on 15040 and 15040
// return the first, while 15040 and 15041 return nothing, since the address alone cannot tell
// which one is meant.
std::optional<Network::NetworkEndpoint> FindDiscoveredEndpoint(const Network::NetworkEndpoint& peer,
                                                               const std::vector<Network::NetworkEndpoint>& list) {
    std::optional<Network::NetworkEndpoint> found;
    for (const Network::NetworkEndpoint& candidate : list) {
        if (candidate.port == 0 || !SameAddress(peer, candidate)) continue;
        if (!found) {
            found = candidate;
        } else if (found->port != candidate.port) {
            return std::nullopt;
        }
    }
    return found;
}

bool IsQuietControlPacket(std::uint32_t type, const std::vector<std::uint8_t>& payload) {
    if (type != kScreenCommandPacket) return false;
    ShareScreen::ScreenCommand command;
    // A payload that does not parse is not quiet, so malformed commands remain visible to callers
    // that skip quiet ones.
    if (!ShareScreen::ParseScreenCommand(payload, command)) return false;
    return command.kind == ShareScreen::ScreenCommandKind::Ping || command.kind == ShareScreen::ScreenCommandKind::Pong;
}

// Parsed fields appear only for a well-formed screen command. Other packets show just their type
// and payload size, so no payload content gets into the text.
std::string DescribeScreenCommand(std::uint32_t type, const std::vector<std::uint8_t>& payload) {
    std::string text = "type=" + Network::PacketTypeName(type);
    if (type == kScreenCommandPacket) {
        ShareScreen::ScreenCommand command;
        if (ShareScreen::ParseScreenCommand(payload, command)) {
            text += std::string(" command=") + ShareScreen::ScreenCommandKindName(command.kind) +
                    " requestId=" + std::to_string(command.requestId) + " resolution=" +
                    std::to_string(command.width) + "x" + std::to_string(command.height) +
                    " bitrateCap=" + std::to_string(command.bitrate) + " flags=0x" + Hex(command.flags);
        } else {
            text += " command=Malformed";
        }
    }
    return text + " payloadBytes=" + std::to_string(payload.size());
}

std::uint64_t NewSessionId() {
    timespec monotonic{};
    timespec boot{};
    clock_gettime(CLOCK_MONOTONIC, &monotonic);
    clock_gettime(CLOCK_BOOTTIME, &boot);
    const std::uint64_t counter =
        static_cast<std::uint64_t>(monotonic.tv_sec) * 1000000000u + static_cast<std::uint64_t>(monotonic.tv_nsec);
    const std::uint64_t sinceBootMs =
        static_cast<std::uint64_t>(boot.tv_sec) * 1000u + static_cast<std::uint64_t>(boot.tv_nsec) / 1000000u;
    // The low 32 bits come from the nanosecond counter alone; the milliseconds since boot are
    // mixed into the high half, where bits beyond 32 are shifted out. CLOCK_BOOTTIME also counts
    // suspended time, which CLOCK_MONOTONIC leaves out, so the two can drift apart.
    const std::uint64_t id = counter ^ (sinceBootMs << 32);
    // Keeps 0 from ever being returned as an id.
    return id != 0 ? id : 1;
}

const char* NetworkStateName(int state) {
    switch (state) {
    case 0: return "Stopped";
    case 1: return "Starting";
    case 2: return "Ready";
    case 3: return "Failed";
    default: return "Unknown";
    }
}

}  // namespace Share
