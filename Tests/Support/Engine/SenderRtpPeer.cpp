#include "Support/Engine/SenderRtpPeer.h"

#include <chrono>
#include <thread>

#include "Protocol/RtpV2Signal.h"

namespace TestSupport {

namespace {
using ShareScreen::RtpV2SignalType;
using ShareScreen::ShareScreenRtpSignal;

bool WaitFor(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
}  // namespace

bool ConnectSenderRtp(ShareScreen::RtpV2Transport& transport,
                      const std::function<std::vector<std::vector<std::uint8_t>>()>& sentSignals) {
    const std::size_t before = sentSignals().size();
    ShareScreenRtpSignal signal;
    signal.type = RtpV2SignalType::Capability;
    if (!transport.HandleSignal(signal) || !WaitFor([&] { return sentSignals().size() > before; })) return false;
    ShareScreenRtpSignal offer;
    if (!ShareScreen::ParseRtpV2Signal(sentSignals()[before], offer, nullptr) ||
        offer.type != RtpV2SignalType::Offer) {
        return false;
    }
    signal.type = RtpV2SignalType::Answer;
    signal.sessionId = offer.sessionId;
    signal.codec = offer.codec;
    signal.sdp = "peer-answer-sdp";
    if (!transport.HandleSignal(signal) || !WaitFor([&] { return sentSignals().size() > before + 1; })) return false;
    signal.type = RtpV2SignalType::Ready;
    signal.sdp.clear();
    return transport.HandleSignal(signal) && WaitFor([&] { return transport.IsConnected(); });
}

}  // namespace TestSupport
