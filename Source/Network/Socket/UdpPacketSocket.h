#pragma once

#include "NetworkEndpoint.h"
#include "Platform/Net/Socket.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Network {

// Largest datagram of the cursor channel: one frame with at most 512 payload bytes.
inline constexpr std::size_t kMaxUdpPayloadSize = 512;
inline constexpr std::size_t kMaxUdpDatagramSize = 520;

class UdpPacketSocketListener {
public:
    virtual ~UdpPacketSocketListener() = default;
    // On the receive thread, for every valid frame; the payload follows the header.
    virtual void OnDatagram(int /*type*/, std::vector<std::uint8_t> /*payload*/, const NetworkEndpoint& /*from*/) {}
    virtual void OnError(const std::string& /*message*/) {}
};

// The IPv6-only UDP socket of the cursor channel, bound to [::]:port: one frame per
// datagram. Writes no log lines; failures reach the listener.
class UdpPacketSocket {
public:
    UdpPacketSocket() = default;
    ~UdpPacketSocket();
    UdpPacketSocket(const UdpPacketSocket&) = delete;
    UdpPacketSocket& operator=(const UdpPacketSocket&) = delete;

    void SetListener(std::weak_ptr<UdpPacketSocketListener> listener);
    // Port 0 lets the system choose.
    bool Start(std::uint16_t port);
    void Stop();
    // False (and nothing sent) for an empty host, port 0, type 0, or a payload that is
    // empty or over 512 bytes.
    bool SendTo(const std::string& host, std::uint16_t port, int type, const std::vector<std::uint8_t>& payload);
    std::uint16_t Port() const;
    bool IsRunning() const;

private:
    void ReceiveLoop();
    void Error(const std::string& message);

    mutable std::mutex mutex_;
    std::mutex sendMutex_;
    std::weak_ptr<UdpPacketSocketListener> listener_;
    std::atomic<bool> running_{false};
    Platform::Net::Socket socket_ = Platform::Net::kInvalidSocket;
    std::uint16_t port_ = 0;
    std::thread receiveThread_;
};

}  // namespace Network
