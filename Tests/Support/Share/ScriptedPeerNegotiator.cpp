// The scripted peer's side of the video negotiation.
#include "Support/Share/ScriptedPeerNegotiator.h"

#include <thread>

#include "Network/Packet/PacketHeader.h"
#include "Protocol/Negotiation/VideoNegotiationJson.h"
#include "ShareScreen/EngineComponents.h"
#include "Support/Engine/FakeEngineComponents.h"
#include "ShareScreen/Codec/CapabilityRecord.h"

namespace TestSupport {

namespace {
constexpr auto kVideoNegotiationPacket = static_cast<std::uint32_t>(Network::PacketType::VideoNegotiation);
constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
}  // namespace

// negotiator_ is declared last, so the mutex and both lists that its callbacks reach through this
// exist before it is made and outlive it.
ScriptedPeerNegotiator::ScriptedPeerNegotiator(ScriptedSharePeer& peer, ScriptedSharePeer::Connection connection,
                                               bool rtpV2)
    : peer_(peer),
      connection_(std::move(connection)),
      rtpV2_(rtpV2),
      negotiator_(std::make_unique<ShareScreen::VideoNegotiator>(Callbacks())) {}

ShareScreen::VideoNegotiatorCallbacks ScriptedPeerNegotiator::Callbacks() {
    ShareScreen::VideoNegotiatorCallbacks callbacks;
    callbacks.sendMessage = [this](const ShareScreen::VideoNegotiationMessage& message) {
        {
            // The lock covers only the list, not the send. The message is recorded first, so a
            // test that sees a reaction to it already finds it in Sent(), and it stays there even
            // if the send fails.
            std::lock_guard lock(mutex_);
            sent_.push_back(message);
        }
        return peer_.Send(connection_, kVideoNegotiationPacket, ShareScreen::SerializeVideoNegotiationMessage(message));
    };
    callbacks.localCapabilities = [this](ShareScreen::VideoCapabilityDirection direction,
                                         ShareScreen::VideoNegotiationOperation operation, std::uint32_t requestId,
                                         const ShareScreen::ShareScreenConfig&) {
        // The answer ignores the share's config: one H.264 4:2:0 format on top of the basic
        // record, for either direction. The flag given to Format is true only when encoding is
        // asked about.
        ShareScreen::VideoCapabilities capabilities = ShareScreen::MakeCapabilityRecord(
            direction, operation, kWidth, kHeight, kWidth, kHeight, 1.0f, requestId, rtpV2_);
        capabilities.formats.push_back(FakeEngineComponents::Format(ShareScreen::ShareScreenCodec::H264, "420",
                                                                    direction ==
                                                                        ShareScreen::VideoCapabilityDirection::Encode));
        return capabilities;
    };
    // This peer only receives, so a request to start sending is refused whatever the config.
    callbacks.startSender = [](const ShareScreen::ShareScreenConfig&, std::uint32_t) { return false; };
    callbacks.stopped = [this](bool isSender) {
        std::lock_guard lock(mutex_);
        log_.push_back(std::string("stopped sender=") + (isSender ? "YES" : "NO"));
    };
    callbacks.requestKeyFrame = [] {};
    callbacks.log = [this](const std::string& text) {
        std::lock_guard lock(mutex_);
        log_.push_back(text);
    };
    callbacks.failed = [this] {
        std::lock_guard lock(mutex_);
        log_.push_back("failed");
    };
    return callbacks;
}

// Runs the negotiator on the caller's thread by polling the peer's recorded packets. seen_ lives
// on between calls, so each packet is looked at once and a later call goes on where this one
// stopped.
bool ScriptedPeerNegotiator::AnswerThrough(ShareScreen::VideoNegotiationMessageType type,
                                           std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // This is a fresh copy of the connection's whole history. The recorder only appends, so
        // seen_ stays a valid index into the next copy.
        const std::vector<Share::ScreenPacket> packets = peer_.Received(connection_);
        for (; seen_ < packets.size(); ++seen_) {
            ShareScreen::VideoNegotiationMessage message;
            if (packets[seen_].type != kVideoNegotiationPacket ||
                !ShareScreen::ParseVideoNegotiationMessage(packets[seen_].payload, message, nullptr)) {
                // The loop still advances seen_ here, so packets of other types and payloads that
                // do not parse are passed over for good.
                continue;
            }
            negotiator_->HandleMessage(message);
            if (message.type == type) {
                // Returning skips the loop's own increment. Without this step the next call would
                // handle the same message twice; a match at index 4 must leave seen_ at 5.
                ++seen_;
                return true;
            }
        }
        // The deadline is checked after a pass over the packets, so even a zero time-out handles
        // what has already arrived.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::vector<ShareScreen::VideoNegotiationMessage> ScriptedPeerNegotiator::Sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
}

std::vector<std::string> ScriptedPeerNegotiator::LogLines() const {
    std::lock_guard lock(mutex_);
    return log_;
}

}  // namespace TestSupport
