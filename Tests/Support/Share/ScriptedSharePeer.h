#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Network/Socket/NetworkEndpoint.h"
#include "Network/Socket/TcpConnection.h"
#include "Network/Socket/TcpServer.h"
#include "Network/Socket/UdpPacketSocket.h"
#include "Protocol/Wire/MediaHandshake.h"
#include "Protocol/Wire/ScreenCommand.h"
#include "Share/ScreenPacket.h"

namespace TestSupport {

// A peer of a share manager on [::1] that speaks the wire records from a script: real TCP
// connections it opens itself or accepts from the share manager, and a UDP socket. It
// records every packet it receives, per connection, in order.
class ScriptedSharePeer {
public:
    using Connection = std::shared_ptr<Network::TcpConnection>;
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kWait{10000};

    ScriptedSharePeer();
    ~ScriptedSharePeer();
    ScriptedSharePeer(const ScriptedSharePeer&) = delete;
    ScriptedSharePeer& operator=(const ScriptedSharePeer&) = delete;

    // The listening TCP port and the UDP port.
    std::uint16_t Port() const;
    std::uint16_t UdpPort() const;
    // This peer as the share manager's endpoint for it.
    Network::NetworkEndpoint Endpoint() const;

    // A connection to the share manager's port on [::1]; empty on failure.
    Connection Connect(std::uint16_t port);
    // A connection to host and port that leaves from a numeric address of this host.
    Connection Connect(const std::string& host, std::uint16_t port, const std::string& localAddress);
    // The index-th connection that the share manager opened to this peer.
    Connection Accepted(std::size_t index, std::chrono::milliseconds timeout = kWait);

    bool Send(const Connection& connection, std::uint32_t type, std::vector<std::uint8_t> payload);
    bool SendCommand(const Connection& connection, ShareScreen::ScreenCommandKind kind, std::uint32_t flags,
                     std::uint32_t requestId, std::uint32_t width = 0, std::uint32_t height = 0,
                     std::uint32_t bitrate = 0);
    bool SendHandshake(const Connection& connection, Share::MediaHandshakeType type, std::uint64_t session);
    bool SendUdp(std::uint16_t port, std::uint32_t type, const std::vector<std::uint8_t>& payload);

    std::vector<Share::ScreenPacket> Received(const Connection& connection) const;
    // The first received packet (in order, from the start) that matches; empty on time-out.
    std::optional<Share::ScreenPacket> WaitFor(const Connection& connection,
                                               const std::function<bool(const Share::ScreenPacket&)>& match,
                                               std::chrono::milliseconds timeout = kWait) const;
    std::optional<ShareScreen::ScreenCommand> WaitForCommand(const Connection& connection,
                                                             ShareScreen::ScreenCommandKind kind,
                                                             std::chrono::milliseconds timeout = kWait) const;
    std::optional<Share::MediaHandshake> WaitForHandshake(const Connection& connection,
                                                          Share::MediaHandshakeType type,
                                                          std::chrono::milliseconds timeout = kWait) const;
    // Whether the share manager's side ended the connection.
    bool WaitClosed(const Connection& connection, std::chrono::milliseconds timeout = kWait) const;
    bool IsClosed(const Connection& connection) const;

private:
    class Recorder;

    // The first packet of the type whose payload parses into a record that matches.
    template <typename Record, typename Parse, typename Match>
    std::optional<Record> WaitForRecord(const Connection& connection, std::uint32_t type, Parse parse, Match match,
                                        std::chrono::milliseconds timeout) const;

    std::shared_ptr<Recorder> recorder_;
    Network::TcpServer server_;
    std::shared_ptr<Network::UdpPacketSocketListener> udpListener_;
    Network::UdpPacketSocket udp_;
    std::vector<Connection> opened_;
};

}  // namespace TestSupport
