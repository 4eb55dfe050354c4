#pragma once

#include <cstdint>

namespace ShareScreen {

// The media transport a sender acts on; the engine's senderMediaTransport holds it as u32.
enum class MediaTransportDecision : std::uint32_t { Pending = 0, RtpV2 = 1, Tcp = 2, Failed = 3 };

// How a sender chooses its media transport after its start: RTP V2 when it connects within
// 10 s, else, when TCP is allowed, the TCP media connection once it is ready within 15 s.
// Not locked: only the holder of the engine's lifecycleMutex and the monitor touch it.
struct SenderTransportGate {
    bool active = false;
    bool fellBackToTcp = false;  // the gate has given up waiting for RTP V2
    bool tcpAllowed = true;
    std::uint64_t rtpDeadlineMs = 0;
    std::uint64_t tcpDeadlineMs = 0;
    MediaTransportDecision decision = MediaTransportDecision::Pending;

    void Arm(std::uint64_t nowMs, bool useRtp, bool allowTcp);
    void Reset();
    bool TcpAllowed() const { return tcpAllowed; }
    bool FellBackToTcp() const { return active && fellBackToTcp; }
    // Latches the first decision other than Pending. Without TCP allowed a gate whose RTP V2
    // fails or times out stays Pending.
    MediaTransportDecision Decide(std::uint64_t nowMs, bool rtpConnected, bool rtpFailed, bool tcpReady);
};

}  // namespace ShareScreen
