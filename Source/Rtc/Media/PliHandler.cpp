// Sender side: calls back on each received key-frame request (PLI or FIR).
#include "PliHandler.h"

#include "Rtcp.h"

namespace rtc {

// Splits each control message into RTCP packets and only notes a match while scanning, so the
// callback runs at most once per message, on the calling thread. An empty callback is allowed.
PliHandler::PliHandler(std::function<void()> onPli) : mOnPli(std::move(onPli)) {}

void PliHandler::incoming(message_vector& messages, const message_callback&) {
    for (const auto& message : messages) {
        if (!message || message->type != Message::Control) continue;
        bool asksKeyFrame = false;
        for (const auto& packet : rtcp::SplitCompound(message->data(), message->size())) {
            const auto feedback = rtcp::ParsePayloadSpecificFeedback(packet);
            // The SSRCs are not compared, so a request naming another source counts too.
            if (feedback && (feedback->format == rtcp::kFmtPli || feedback->format == rtcp::kFmtFir))
                asksKeyFrame = true;
        }
        if (asksKeyFrame && mOnPli) mOnPli();
    }
}

}  // namespace rtc
