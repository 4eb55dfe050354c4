#pragma once

#include <cstdint>
#include <string>

namespace Network {

// One way of reaching a peer. A plain value with no equality of its own: discovery and
// the share manager each compare endpoints by their own rule.
struct NetworkEndpoint {
    // Numeric IPv6 text; may carry "%<decimal scope>".
    std::string address;
    // The peer's TCP port; 0 when unknown.
    std::uint16_t port = 0;
    // Local interface index for a link-local address; 0 when none.
    std::uint32_t scopeId = 0;
    // Local interface through which discovery found the peer; for log lines only.
    std::string interfaceName;
    // Local IPv6 text (with "%scope" when link-local) from which the last successful
    // reachability probe reached the peer; empty until one succeeded.
    std::string localAddress;
};

}  // namespace Network
