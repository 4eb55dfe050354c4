#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rtc {

// A STUN or TURN server. None is used here: a peer connection only ever offers the host
// candidate of its bound address, so giving one is refused.
struct IceServer {
    std::string hostname;
    std::uint16_t port = 3478;
};

struct Configuration {
    std::vector<IceServer> iceServers;  // must stay empty
    // Numeric address to bind, with "%<ifindex>" for a link-local IPv6 address; required.
    std::optional<std::string> bindAddress;
    // Offers and answers are made only when asked for; must be true.
    bool disableAutoNegotiation = false;
    std::uint16_t portRangeBegin = 1024;
    std::uint16_t portRangeEnd = 65535;
    // Largest data-channel message this side takes (our a=max-message-size).
    std::optional<std::size_t> maxMessageSize;
    // Largest datagram DTLS sends; SCTP packets are sized to fit in it.
    std::optional<std::size_t> mtu;
};

}  // namespace rtc
