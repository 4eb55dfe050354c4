// How a sender chooses RTP V2 or TCP for its media after its start.
#include "SenderTransportGate.h"

namespace ShareScreen {

namespace {
// Settles a sender's media transport through repeated Decide calls between Arm and Reset. RTP V2
// is tried first if Arm asked for it, and giving it up moves the gate to TCP for good until it is
// armed or reset again. Both deadlines count from Arm, so a full RTP wait leaves TCP 5000 ms.
constexpr std::uint64_t kRtpDeadlineMs = 10000;
constexpr std::uint64_t kTcpDeadlineMs = 15000;
}  // namespace

void SenderTransportGate::Arm(std::uint64_t nowMs, bool useRtp, bool allowTcp) {
    active = true;
    fellBackToTcp = !useRtp;
    tcpAllowed = allowTcp;
    decision = MediaTransportDecision::Pending;
    rtpDeadlineMs = nowMs + kRtpDeadlineMs;
    tcpDeadlineMs = nowMs + kTcpDeadlineMs;
}

void SenderTransportGate::Reset() {
    active = false;
    fellBackToTcp = false;
    tcpAllowed = true;
    decision = MediaTransportDecision::Pending;
}

MediaTransportDecision SenderTransportGate::Decide(std::uint64_t nowMs, bool rtpConnected, bool rtpFailed,
                                                  bool tcpReady) {
    if (!active || decision != MediaTransportDecision::Pending) return decision;
    if (!fellBackToTcp) {
        if (rtpConnected) {
            decision = MediaTransportDecision::RtpV2;
            return decision;
        }
        if (!rtpFailed && nowMs < rtpDeadlineMs) return decision;
        if (!tcpAllowed) return MediaTransportDecision::Pending;
        // Falls through, so a TCP connection that is already ready is chosen in this same call.
        fellBackToTcp = true;
    }
    // Readiness is tested before the deadline, so a connection found ready at 15000 ms still wins.
    if (tcpReady) {
        decision = MediaTransportDecision::Tcp;
    } else if (tcpAllowed && nowMs >= tcpDeadlineMs) {
        decision = MediaTransportDecision::Failed;
    }
    return decision;
}

}  // namespace ShareScreen
