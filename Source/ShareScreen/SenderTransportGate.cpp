/*
 * Arms and clears the state for choosing between RTP and TCP media. Both deadlines are absolute
 * milliseconds counted from the same start.
 */
#include "ShareScreen/SenderTransportGate.h"

namespace ShareScreen {

namespace {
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

// Leaves both deadlines at their last values; Arm sets them anew.
void SenderTransportGate::Reset() {
    active = false;
    fellBackToTcp = false;
    tcpAllowed = true;
    decision = MediaTransportDecision::Pending;
}

}  // namespace ShareScreen
