// The heartbeat's pings, pongs and time-outs, on times the caller passes.
#include "HeartbeatState.h"

namespace ShareScreen {

namespace {
// Runs either end of the heartbeat as a small state machine that acts only when called. On the
// sender, Tick alternates between waiting to ping and waiting for the Pong that OnPong reports; on
// the receiver, incoming messages renew the stamp that Tick measures against.
constexpr std::uint64_t kPingIntervalMs = 1000;
constexpr std::uint64_t kTimeoutMs = 5000;
}  // namespace

void HeartbeatState::Start(bool sender, std::uint64_t nowMs) {
    active = true;
    senderRole = sender;
    awaitingPong = false;
    lastActivityMs = nowMs;
    nextPingMs = nowMs + kPingIntervalMs;
}

bool HeartbeatState::Stop() {
    const bool wasActive = active;
    active = false;
    awaitingPong = false;
    return wasActive;
}

HeartbeatTick HeartbeatState::Tick(std::uint64_t nowMs) {
    if (!active) return HeartbeatTick::None;
    if ((!senderRole || awaitingPong) && ElapsedMs(nowMs, lastActivityMs) >= kTimeoutMs) {
        // Turning inactive here reports a time-out once: later ticks answer None, and Stop then
        // returns false.
        active = false;
        return senderRole ? HeartbeatTick::PongTimeout : HeartbeatTick::ActivityTimeout;
    }
    if (senderRole && !awaitingPong && nowMs >= nextPingMs) {
        awaitingPong = true;
        // The Pong's time-out counts from this stamp: started at 0 and pinging at 1000, the sender
        // times out at 6000.
        lastActivityMs = nowMs;
        return HeartbeatTick::SendPing;
    }
    return HeartbeatTick::None;
}

bool HeartbeatState::OnPing(std::uint64_t nowMs) {
    if (!active || senderRole) return false;
    lastActivityMs = nowMs;
    return true;
}

void HeartbeatState::OnPong(std::uint64_t nowMs) {
    if (!active || !senderRole || !awaitingPong) return;
    awaitingPong = false;
    nextPingMs = nowMs + kPingIntervalMs;
}

void HeartbeatState::NotePeerPacket(std::uint64_t nowMs) {
    if (active && senderRole && !awaitingPong) nextPingMs = nowMs + kPingIntervalMs;
}

void HeartbeatState::NoteIncoming(std::uint64_t nowMs) {
    if (active && !senderRole) lastActivityMs = nowMs;
}

}  // namespace ShareScreen
