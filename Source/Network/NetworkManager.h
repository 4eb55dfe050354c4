#pragma once

#include "Network/NetworkConfig.h"
#include "Network/NetworkLimits.h"
#include "Network/NetworkListener.h"
#include "Network/Packet/PacketFactory.h"
#include "Network/Socket/FrameMemoryPool.h"
#include "Network/PeriodicSweep.h"
#include "Network/Socket/NetworkClock.h"
#include "Network/Socket/TcpConnection.h"
#include "Network/Socket/TcpServer.h"
#include "Network/Socket/UdpPacketSocket.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace Network {

// Owns the listening TCP server, the UDP cursor channel and every TCP connection; answers
// discovery probes and legacy pings itself and hands everything else to its listener.
// Keeps every accepted connection within the limits: how many are served, how long one
// may stay unclaimed, how much memory frames in progress hold and how long one may stall.
// The listener marks the connections of its sessions and of its pending starts with
// TcpConnection::Hold: the limits never end a held connection, but for an early Open's
// place at the connection limit (HoldPurpose::EarlyOpen).
class NetworkManager {
public:
    // An empty factory pointer makes the manager use one of its own; an empty clock, the
    // steady one.
    explicit NetworkManager(std::shared_ptr<PacketFactory> factory, NetworkLimits limits = {},
                            std::shared_ptr<NetworkClock> clock = nullptr);
    ~NetworkManager();
    NetworkManager(const NetworkManager&) = delete;
    NetworkManager& operator=(const NetworkManager&) = delete;

    void SetListener(std::weak_ptr<NetworkListener> listener);
    // Restarts everything: the server (when listenTcp), then the UDP channel.
    bool Initialize(const NetworkConfig& config);
    // Stops both and closes every listed connection (no OnDisconnected for them).
    void Stop();
    std::uint16_t ListeningPort() const;
    std::uint16_t UdpPort() const;
    // An outgoing connection (5000 ms time-out), listed and reported; empty on failure, and
    // at once when `stop` is requested during the connect.
    std::shared_ptr<TcpConnection> Connect(const std::string& host, std::uint16_t port,
                                           const std::string& localBindAddress, std::stop_token stop = {});
    // Closes a connection from this side and drops it from the list (no OnDisconnected).
    void CloseConnection(const std::shared_ptr<TcpConnection>& connection, const std::string& reason);
    // Ends the accepted connections left unclaimed too long and the connections whose frame
    // has stalled (each as if on its receive side: OnDisconnected follows). Runs once a
    // second of the clock while the manager is initialized; tests may call it.
    void SweepConnections();
    // Ends a connection that abuses this PC, as the sweep ends one: as if on its receive side
    // (OnDisconnected follows), with a line that says why and passes the connection's bounds.
    // Any thread, the connection's receive thread too.
    void EndConnection(const std::shared_ptr<TcpConnection>& connection, const char* reason);
    bool SendUdp(const std::string& host, std::uint16_t port, int type, const std::vector<std::uint8_t>& payload);
    // True when the packet went out on at least one connected connection.
    bool Broadcast(const Packet& packet);
    std::shared_ptr<PacketFactory> Factory() const;

private:
    class ConnectionAdapter;
    class ServerAdapter;
    class UdpAdapter;

    // A listed connection. While its OnConnected is being delivered (`announcing`), an end
    // of the connection is held back and delivered by the announcing thread afterwards,
    // so the listener never hears OnDisconnected before OnConnected.
    struct Entry {
        std::shared_ptr<TcpConnection> connection;
        bool announcing = true;
        bool endedWhileAnnouncing = false;
        bool accepted = false;  // made by the server, not by Connect
        NetworkClock::TimePoint listedAt{};
        // The sweep's view of the frame in progress: its byte count when last seen growing.
        std::uint64_t bytesSeen = 0;
        std::optional<NetworkClock::TimePoint> stalledSince;
        bool ending = false;  // the sweep has ended it
    };

    std::shared_ptr<NetworkListener> Listener() const;
    // Lists a connection that is still connected and tells the listener; false when it
    // had already ended (it is then never reported).
    bool ListAndAnnounce(const std::shared_ptr<TcpConnection>& connection, bool accepted);
    void StartSweep();
    void StopSweep();
    void HandleDisconnected(TcpConnection* connection);
    void HandlePacket(TcpConnection* connection, std::unique_ptr<Packet> packet);
    void HandleLegacyPing(TcpConnection* connection, const Packet& packet);
    void HandleProbeRequest(TcpConnection* connection, const Packet& packet);
    // A line about a connection: bounded, by kind, while the connection's own lines are
    // (another host opened it and no session has held it, or its owner says it came at will).
    void LogAbout(TcpConnection& connection, std::string_view kind, const std::string& text);
    // A line that each packet of the kind causes (a probe, a legacy ping): as LogAbout, and on a
    // connection whose lines are not bounded (a share's), through packetLines_.
    void LogPacketLine(TcpConnection& connection, std::string_view kind, const std::string& text);

    std::shared_ptr<PacketFactory> factory_;
    const NetworkLimits limits_;
    const std::shared_ptr<NetworkClock> clock_;
    const std::shared_ptr<FrameMemoryPool> framePool_;
    // Shared with the accepted connections: their lines, and ours about them, go through it.
    const std::shared_ptr<Logging::LineLimits> strangerLines_;
    // The probe lines of connections whose own lines are not bounded: a share's peer may send
    // probes on them as fast as it likes.
    static constexpr std::size_t kPacketLineBurst = 20;
    Logging::LineLimits packetLines_{kPacketLineBurst};
    mutable std::mutex listenerMutex_;
    std::weak_ptr<NetworkListener> listener_;
    std::shared_ptr<ConnectionAdapter> connectionAdapter_;
    std::shared_ptr<ServerAdapter> serverAdapter_;
    std::shared_ptr<UdpAdapter> udpAdapter_;

    mutable std::mutex mutex_;  // config_ and connections_ only
    NetworkConfig config_;
    TcpServer server_;
    UdpPacketSocket udp_;
    std::vector<Entry> connections_;

    PeriodicSweep sweep_;
};

}  // namespace Network
