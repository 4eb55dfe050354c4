#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Network/Socket/NetworkEndpoint.h"

namespace Network {
class TcpConnection;
}

// The share manager's stateless helpers for endpoints and log texts.
namespace Share {

// "[address]%scope:port interface=name"; "unknown" for an empty address, no "%scope" for
// scope 0, no interface part without a name. Not discovery's endpoint text.
std::string EndpointText(const Network::NetworkEndpoint& endpoint);

// The connection's peer as seen on the socket: remote host and port, local address;
// no scope and no interface.
Network::NetworkEndpoint RemoteEndpointOf(const Network::TcpConnection& connection);

// The host text to connect or send to, with the endpoint's scope when it has one.
std::string HostWithScope(const Network::NetworkEndpoint& endpoint);

// `port`, else the endpoint's port, else 15040.
std::uint16_t ConnectPort(const Network::NetworkEndpoint& endpoint, std::uint16_t port);

// The 16 address bytes and the scope: a "%scope" in the text must be a non-zero decimal
// number that agrees with a non-zero scope id.
bool ParseScopedAddress(const Network::NetworkEndpoint& endpoint, std::array<std::uint8_t, 16>& address,
                        std::uint32_t& scope);

// A host as the share manager tells hosts apart: the address in its canonical text without a
// scope (one host, whichever way a connection names it); a text that is no address stays as it is.
std::string HostKey(const std::string& host);

// Same address bytes; a link-local address also needs the same non-zero scope on both.
bool SameAddress(const Network::NetworkEndpoint& a, const Network::NetworkEndpoint& b);

// The listed endpoint (port not 0) with the peer's address; nothing when none matches or
// two matches disagree on the port.
std::optional<Network::NetworkEndpoint> FindDiscoveredEndpoint(const Network::NetworkEndpoint& peer,
                                                               const std::vector<Network::NetworkEndpoint>& list);

// Ping and Pong: neither logged on receive nor on send.
bool IsQuietControlPacket(std::uint32_t type, const std::vector<std::uint8_t>& payload);

// "type=<name>[ command=...]" and " payloadBytes=<size>" for the control log lines.
std::string DescribeScreenCommand(std::uint32_t type, const std::vector<std::uint8_t>& payload);

// "Stopped", "Starting", "Ready", "Failed", else "Unknown".
const char* NetworkStateName(int state);

}  // namespace Share

namespace Share {

// A new id for a TCP media session: the monotonic clock in nanoseconds XOR (milliseconds
// since boot << 32); never 0.
std::uint64_t NewSessionId();

}  // namespace Share
