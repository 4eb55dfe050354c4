#pragma once

#include <cstdint>
#include <string>

namespace Network {

// The settings with which the network manager starts. The field names are the ones its
// "initialize network" log line prints.
struct NetworkConfig {
    // The id with which this PC answers discovery probes; empty answers none.
    std::string discoveryInstanceId;
    // Listening TCP port; 0 lets the system choose.
    std::uint16_t tcpPort = 0;
    // UDP cursor channel port; 0 means the TCP server's bound port.
    std::uint16_t udpPort = 0;
    bool listenTcp = true;
    // Retry with port 0 when a requested non-zero tcpPort is taken or refused.
    bool allowDynamicPortFallback = false;
};

}  // namespace Network
