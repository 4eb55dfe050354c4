#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Protocol/Negotiation/VideoNegotiator.h"
#include "Support/Share/ScriptedSharePeer.h"

namespace TestSupport {

// The receiving side of a video negotiation for a scripted peer: a VideoNegotiator that
// the test feeds with the 'SCVN' messages that arrived on one connection and whose
// answers go back on it. It decodes H.264 4:2:0 up to 3840x2160 at 60 frames a second
// and advertises RTP V2 only when asked to.
class ScriptedPeerNegotiator {
public:
    ScriptedPeerNegotiator(ScriptedSharePeer& peer, ScriptedSharePeer::Connection connection, bool rtpV2);
    ScriptedPeerNegotiator(const ScriptedPeerNegotiator&) = delete;
    ScriptedPeerNegotiator& operator=(const ScriptedPeerNegotiator&) = delete;

    // Hands the messages that arrived since the last call to the negotiator, one by one,
    // until one of the type has been handled; false when none came within the time-out.
    bool AnswerThrough(ShareScreen::VideoNegotiationMessageType type,
                       std::chrono::milliseconds timeout = ScriptedSharePeer::kWait);

    ShareScreen::VideoNegotiator& Negotiator() { return *negotiator_; }
    // What the negotiator sent, in order.
    std::vector<ShareScreen::VideoNegotiationMessage> Sent() const;
    std::vector<std::string> LogLines() const;

private:
    ShareScreen::VideoNegotiatorCallbacks Callbacks();

    ScriptedSharePeer& peer_;
    ScriptedSharePeer::Connection connection_;
    const bool rtpV2_;
    std::size_t seen_ = 0;  // packets of the connection looked at so far
    mutable std::mutex mutex_;
    std::vector<ShareScreen::VideoNegotiationMessage> sent_;
    std::vector<std::string> log_;
    std::unique_ptr<ShareScreen::VideoNegotiator> negotiator_;
};

}  // namespace TestSupport
