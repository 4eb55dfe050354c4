// Plays the receiving peer's part of a sender's RTP V2 exchange until it is connected.
#include "Support/Engine/SenderRtpPeer.h"

#include "Protocol/Wire/RtpV2Signal.h"
#include "Support/WaitUntil.h"

namespace TestSupport {

namespace {
using ShareScreen::RtpV2SignalType;
using ShareScreen::ShareScreenRtpSignal;
}  // namespace

bool ConnectSenderRtp(ShareScreen::RtpV2Transport& transport,
                      const std::function<std::vector<std::vector<std::uint8_t>>()>& sentSignals) {
    // Signals sent earlier are skipped by count: with 3 already sent, the offer is expected at
    // index 3.
    const std::size_t before = sentSignals().size();
    ShareScreenRtpSignal signal;
    signal.type = RtpV2SignalType::Capability;
    if (!transport.HandleSignal(signal) || !WaitUntil([&] { return sentSignals().size() > before; })) return false;
    ShareScreenRtpSignal offer;
    if (!ShareScreen::ParseRtpV2Signal(sentSignals()[before], offer, nullptr) ||
        offer.type != RtpV2SignalType::Offer) {
        return false;
    }
    // The answer repeats the offer's session id and codec, and the same `signal` carries both on
    // into Ready.
    signal.type = RtpV2SignalType::Answer;
    signal.sessionId = offer.sessionId;
    signal.codec = offer.codec;
    signal.sdp = "peer-answer-sdp";
    // Ready waits for a second new payload, the fifth if 3 came before; its content is not
    // examined, so any payload counts.
    if (!transport.HandleSignal(signal) || !WaitUntil([&] { return sentSignals().size() > before + 1; })) return false;
    signal.type = RtpV2SignalType::Ready;
    // Only the answer carries an SDP, so it is emptied before the object is reused.
    signal.sdp.clear();
    return transport.HandleSignal(signal) && WaitUntil([&] { return transport.IsConnected(); });
}

}  // namespace TestSupport
