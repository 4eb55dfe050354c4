#pragma once

// Words of the stdin commands that the two-host test programs (SharePeer, HostilePeer) share.

#include <cstdint>
#include <sstream>
#include <string>

#include "Network/Socket/NetworkEndpoint.h"

namespace Share::Test {

// "<address>[%scope] <port> <local address>", as the tests print a peer's endpoint.
inline Network::NetworkEndpoint ParseEndpoint(std::istringstream& words) {
    Network::NetworkEndpoint endpoint;
    words >> endpoint.address >> endpoint.port >> endpoint.localAddress;
    const auto percent = endpoint.address.find('%');
    if (percent != std::string::npos) {
        endpoint.scopeId = static_cast<std::uint32_t>(std::stoul(endpoint.address.substr(percent + 1)));
    }
    return endpoint;
}

}  // namespace Share::Test
