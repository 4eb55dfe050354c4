#pragma once

#include "ConnectionAdmission.h"
#include "FrameMemoryPool.h"
#include "Network/Packet/PacketFactory.h"
#include "NetworkClock.h"
#include "TcpConnection.h"
#include "Platform/Net/Socket.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace Network {

class TcpServerListener {
public:
    virtual ~TcpServerListener() = default;
    // On the accept thread, after the connection's OnConnected.
    virtual void OnAccepted(std::shared_ptr<TcpConnection> /*connection*/) {}
    virtual void OnError(const std::string& /*message*/) {}
};

// What the server lets peers hold of this PC. Without limits, every connection is served.
struct TcpServerLimits {
    // Connections served at once; one beyond them is closed at accept.
    std::optional<AdmissionLimits> connections;
    // Where accepted connections take the memory of their frames in progress.
    std::shared_ptr<FrameMemoryPool> framePool;
    // Paces the refusal lines; the steady clock when empty.
    std::shared_ptr<NetworkClock> clock;
    // What the accepted connections' lines pass while no session holds them
    // (TcpConnection::SetStrangerLineLimits); none: every line is written.
    std::shared_ptr<Logging::LineLimits> strangerLines;
};

// The one IPv6-only, exclusive TCP listener on [::]:port. Its accept thread attaches
// every accepted socket to a new TcpConnection and hands that to the listener.
class TcpServer {
public:
    // An empty factory pointer makes the server use one of its own.
    explicit TcpServer(std::shared_ptr<PacketFactory> packetFactory, TcpServerLimits limits = {});
    ~TcpServer();
    TcpServer(const TcpServer&) = delete;
    TcpServer& operator=(const TcpServer&) = delete;

    void SetListener(std::weak_ptr<TcpServerListener> listener);
    void SetConnectionListener(std::weak_ptr<TcpConnectionListener> listener);

    // Port 0 lets the system choose. With the fallback, a taken (or forbidden) non-zero
    // port is replaced by a system-chosen one.
    bool Start(std::uint16_t port, bool allowDynamicPortFallback);
    void Stop();
    std::uint16_t Port() const;
    bool IsRunning() const;

private:
    void AcceptLoop();
    void ServerError(const std::string& message);
    // Waits before the next accept after an error; false when Stop came meanwhile.
    bool PauseAfterAcceptError();

    std::shared_ptr<PacketFactory> packetFactory_;
    std::unique_ptr<ConnectionAdmission> admission_;  // none: no limit
    std::shared_ptr<FrameMemoryPool> framePool_;
    std::shared_ptr<Logging::LineLimits> strangerLines_;
    mutable std::mutex listenerMutex_;
    std::weak_ptr<TcpServerListener> listener_;
    std::weak_ptr<TcpConnectionListener> connectionListener_;

    mutable std::mutex mutex_;
    std::atomic<bool> running_{false};
    Platform::Net::Socket socket_ = Platform::Net::kInvalidSocket;
    std::thread acceptThread_;
    std::uint16_t port_ = 0;

    std::mutex pauseMutex_;
    std::condition_variable pauseWake_;
};

}  // namespace Network
