#pragma once

#include <cstdint>

namespace ShareScreen {

// Milliseconds from `stampMs` to `nowMs`; 0 for a stamp later than now, which another
// thread may store after the caller read its now.
constexpr std::uint64_t ElapsedMs(std::uint64_t nowMs, std::uint64_t stampMs) {
    return nowMs > stampMs ? nowMs - stampMs : 0;
}

enum class HeartbeatTick : std::uint32_t { None = 0, SendPing = 1, PongTimeout = 2, ActivityTimeout = 3 };

// The session heartbeat. The sender pings after 1000 ms in which nothing came from the
// receiver, however many pictures it sent meanwhile (a kernel that takes them says nothing
// about the peer), and gives up 5000 ms after a Ping that no Pong answered; the receiver
// gives up after 5000 ms without a Ping, picture or cursor message. Times are steady
// milliseconds. Not locked: the engine's heartbeatMutex guards it.
struct HeartbeatState {
    bool active = false;
    bool senderRole = false;
    bool awaitingPong = false;
    // The receiver's last Ping, picture or cursor message; the sender's last Ping.
    std::uint64_t lastActivityMs = 0;
    std::uint64_t nextPingMs = 0;

    void Start(bool sender, std::uint64_t nowMs);
    // Whether it was active.
    bool Stop();
    HeartbeatTick Tick(std::uint64_t nowMs);
    // False unless an active receiver (which then answers Pong).
    bool OnPing(std::uint64_t nowMs);
    void OnPong(std::uint64_t nowMs);
    // A packet from the receiver on the Control connection: the sender's next Ping waits
    // 1000 ms from it. Only a Pong answers a Ping already sent.
    void NotePeerPacket(std::uint64_t nowMs);
    // A picture or cursor message taken by the receiver.
    void NoteIncoming(std::uint64_t nowMs);
};

}  // namespace ShareScreen
