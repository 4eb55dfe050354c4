#pragma once

#include "Network/Socket/NetworkEndpoint.h"
#include "Network/Packet/Packet.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Network {

class TcpConnection;

// What the network manager passes on (to the share manager). Discovery probes and
// legacy pings are answered by the manager and never arrive here.
class NetworkListener {
public:
    virtual ~NetworkListener() = default;
    // A connection opened by Connect, or accepted by the server, is listed and connected.
    virtual void OnConnected(std::shared_ptr<TcpConnection> /*connection*/) {}
    // A listed connection ended by itself and is no longer listed; always after its OnConnected.
    virtual void OnDisconnected(TcpConnection* /*connection*/) {}
    virtual void OnError(TcpConnection* /*connection*/, const std::string& /*message*/) {}
    virtual void OnPacket(TcpConnection* /*connection*/, std::unique_ptr<Packet> /*packet*/) {}
    virtual void OnUdpPacket(int /*type*/, std::vector<std::uint8_t> /*payload*/, const NetworkEndpoint& /*from*/) {}
    virtual void OnUdpError(const std::string& /*message*/) {}
    virtual void OnServerError(const std::string& /*message*/) {}
};

}  // namespace Network
