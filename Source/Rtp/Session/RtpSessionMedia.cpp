// Pictures, data-channel messages and picture-loss requests of the RTP session.
#include <cstring>
#include <limits>

#include "Protocol/Wire/CursorMessages.h"
#include "Protocol/Wire/MediaFrameHeader.h"
#include "Protocol/Wire/WireMessage.h"
#include "Rtp/Assembly/AccessUnitInspection.h"
#include "Rtp/FormatLog.h"
#include "ShareScreenRtpSessionImpl.h"
#include "VideoBackend/Bitstream/AccessUnitParser.h"

namespace Share {

namespace {
// Carries encoded pictures and cursor messages between the transport and the session's callbacks.
// Outgoing pictures are unwrapped from their frame header and sent with a fresh RTP timestamp;
// incoming ones are inspected, then delivered or offered to the startup store until the peer is
// ready. MarkPeerReady hands over what was held. deliveryLock keeps pictures in order and is taken
// before callbackLock, which guards the callbacks and the pending cursor data and is released
// before a callback runs.
const char* YesNo(bool value) { return value ? "YES" : "NO"; }
}  // namespace

void ShareScreenRtpSession::Impl::MarkPeerReady() {
    // Held until the startup pictures are delivered: a picture arriving meanwhile waits for this
    // lock in OnRemoteFrame and cannot overtake them.
    std::lock_guard delivery(deliveryLock);
    std::vector<uint8_t> image;
    std::vector<uint8_t> state;
    WireMessageCallback wireCallback;
    FrameCallback pictureCallback;
    {
        std::lock_guard lock(callbackLock);
        if (closed) return;
        // Set in the same locked block that takes the cursor data. OnWireMessage tests it under
        // this lock, so a cursor message is either stored before the swap or sees the peer as
        // ready.
        peerReady = true;
        image.swap(pendingCursorImage);
        state.swap(pendingCursorState);
        wireCallback = wireMessageCallback;
        pictureCallback = frameCallback;
    }
    const auto pictures = startupPictures.TakeAll();
    if (!pictures.empty()) {
        FormatLog("[Pondrell Screen][RTP][Receive][UDP] startup pictures released peerReady=YES count=%zu "
                  "firstKeyFrame=YES",
                  pictures.size());
        for (const auto& picture : pictures) {
            if (pictureCallback) pictureCallback(picture.bytes, picture.randomAccess);
        }
    }
    if (!wireCallback) return;
    // The image goes out before the state, whichever of them arrived first.
    if (!image.empty()) wireCallback(kWireMessageMouseCursor, image);
    if (!state.empty()) wireCallback(kWireMessageMouseCursor, state);
}

// False means the picture was refused or could not be sent. True also covers a startup picture
// that was skipped on purpose.
bool ShareScreenRtpSession::Impl::SendVideo(const std::vector<uint8_t>& framedPicture) {
    if (!peerReady || closed || role != Role::Sender) return false;
    ShareScreen::MediaFrameHeader header;
    const uint8_t* data = nullptr;
    std::size_t size = 0;
    if (!ShareScreen::ParseMediaFrame(framedPicture, header, data, size)) return false;
    if (header.codec != static_cast<uint32_t>(codec) || size == 0 || size > kMaxPictureBytes) return false;

    bool transportLost = false;
    {
        std::lock_guard lock(sendLock);
        // Pictures are inspected only until the first one is sent, since a decoder has to start at
        // a random-access picture. The normalized copy is not used; the original bytes are sent.
        if (!firstVideoSent) {
            std::vector<uint8_t> normalized;
            bool randomAccess = false;
            const bool complete = InspectAccessUnit({data, size}, IsH265(), normalized, randomAccess, true);
            if (!complete || !randomAccess) {
                // Only the first skip is logged; the total appears in the line for the first
                // picture sent.
                if (skippedStartupPictures++ == 0) {
                    FormatLog("[Pondrell Screen][RTP][Send][UDP] startup picture skipped; waiting for random-access "
                              "picture with complete parameter sets");
                }
                return true;
            }
        }
        // Drawn under the send lock, so timestamps follow the order of sending even with several
        // callers. Skipped startup pictures do not reach this point.
        const uint32_t timestamp = timestamps.Next(now() - startTime);
        auto track = VideoTrack();
        if (!track) return false;
        try {
            rtc::binary picture(size);
            std::memcpy(picture.data(), data, size);
            track->sendFrame(std::move(picture), rtc::FrameInfo(timestamp));
        } catch (const std::exception&) {
            transportLost = true;
        }
        // After a failed send firstVideoSent stays false, so the next picture is inspected again.
        if (!transportLost && !firstVideoSent) {
            firstVideoSent = true;
            FormatLog("[Pondrell Screen][RTP][Send][UDP] first video sent keyFrame=YES sequence=%u bytes=%zu "
                      "skippedStartupPictures=%llu",
                      header.sequence, size, static_cast<unsigned long long>(skippedStartupPictures));
        }
    }
    if (transportLost) {
        // Outside the send lock: the closed callback may call back into the session.
        OnTransportClosed();
        return false;
    }
    return true;
}

// True means the message was handed to the channel or dropped as droppable. A message that would
// bring the buffered amount up to the limit gives false instead.
bool ShareScreenRtpSession::Impl::SendWireMessage(uint32_t type, const std::vector<uint8_t>& payload,
                                                 bool droppable) {
    if (!peerReady || closed) return false;
    auto channel = Channel();
    if (!channel || !channel->isOpen()) return false;
    const std::vector<uint8_t> message = SerializeWireMessage(type, payload);
    if (message.empty()) return false;
    try {
        const std::size_t buffered = channel->bufferedAmount();
        // Cursor state updates are dropped rather than queued behind a backed-up channel.
        if (droppable && buffered > kDroppableBufferedLimit) return true;
        if (message.size() + buffered >= kSendBufferLimit) return false;
        channel->send(reinterpret_cast<const std::byte*>(message.data()), message.size());
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void ShareScreenRtpSession::Impl::RequestKeyFrame() {
    if (role == Role::Sender || closed) return;
    auto track = VideoTrack();
    if (!track) return;
    const int64_t nowMs = NowMs();
    int64_t last = lastKeyFrameRequestMs.load();
    // The minimum value marks "no request yet" and must be tested first: subtracting it from the
    // current time would overflow.
    if (last != std::numeric_limits<int64_t>::min() && nowMs - last < kKeyFrameRequestIntervalMs) return;
    // One of several threads asking at once wins; the others see the new time.
    if (!lastKeyFrameRequestMs.compare_exchange_strong(last, nowMs)) return;
    try {
        track->requestKeyframe();
    } catch (const std::exception&) {
        // A closed track sends nothing; the transport learns of the loss elsewhere.
    }
}

void ShareScreenRtpSession::Impl::OnPictureLossIndication() {
    std::function<void()> callback;
    {
        std::lock_guard lock(callbackLock);
        // Copied so that it can run without the lock; a callback that enters the session again
        // then does not block on callbackLock.
        callback = keyFrameRequestCallback;
    }
    if (callback) callback();
}

void ShareScreenRtpSession::Impl::OnRemoteFrame(const rtc::binary& received) {
    if (closed || received.empty() || received.size() > kMaxPictureBytes) return;
    std::vector<uint8_t> picture;
    bool randomAccess = false;
    const std::span<const uint8_t> view(reinterpret_cast<const uint8_t*>(received.data()), received.size());
    // On success picture holds the inspected output, which is what gets delivered, not the
    // received bytes.
    if (!InspectAccessUnit(view, IsH265(), picture, randomAccess, false)) {
        // Only the first three rejections are logged, but every one asks for a key frame, within
        // the limit RequestKeyFrame sets.
        if (++rejectedPictures <= 3) {
            FormatLog("[Pondrell Screen][RTP][Receive][UDP] video rejected reason=incomplete-parameter-sets bytes=%zu",
                      received.size());
        }
        RequestKeyFrame();
        return;
    }
    if (randomAccess) {
        const std::string nalTypes =
            VideoBackend::videoNegotiation::describeNalUnits(picture, IsH265() ? "h265" : "h264");
        FormatLog("[Pondrell Screen][RTP][Receive][UDP] random-access picture reassembled bytes=%zu nalTypes=%s",
                  picture.size(), nalTypes.c_str());
    }

    std::lock_guard delivery(deliveryLock);
    // Checked again because the session may have closed during the inspection or while waiting for
    // the lock.
    if (closed) return;
    FrameCallback callback;
    bool ready = false;
    {
        std::lock_guard lock(callbackLock);
        // MarkPeerReady needs the delivery lock held here, so the peer cannot become ready between
        // this read and the storing below. Otherwise a picture could be stored after the store had
        // been emptied.
        ready = peerReady;
        if (ready) callback = frameCallback;
    }
    if (!ready) {
        DeliverStartupPicture(picture, randomAccess);
        return;
    }
    if (callback) callback(picture, randomAccess);
}

// Delivery lock held, before peer-ready.
void ShareScreenRtpSession::Impl::DeliverStartupPicture(std::vector<uint8_t>& picture, bool randomAccess) {
    // Read before Offer, so the log gives the received size whatever Offer does to the picture.
    const std::size_t size = picture.size();
    const bool retained = startupPictures.Offer(picture, randomAccess);
    // Random-access pictures are always logged and, by the short circuit, do not raise the
    // counter. Of the others only the first three dropped ones are logged.
    if (randomAccess || (!retained && ++droppedStartupPictures <= 3)) {
        FormatLog("[Pondrell Screen][RTP][Receive][UDP] startup picture peerReady=NO keyFrame=%s retained=%s bytes=%zu",
                  YesNo(randomAccess), YesNo(retained), size);
    }
}

void ShareScreenRtpSession::Impl::OnWireMessage(const rtc::binary& received) {
    if (closed) return;
    const auto* bytes = reinterpret_cast<const uint8_t*>(received.data());
    const std::vector<uint8_t> message(bytes, bytes + received.size());
    uint32_t type = 0;
    std::vector<uint8_t> payload;
    if (!ParseWireMessage(message, type, payload)) return;

    WireMessageCallback callback;
    {
        std::lock_guard lock(callbackLock);
        if (!peerReady) {
            // Only the newest cursor state and image wait for peer-ready.
            if (type != kWireMessageMouseCursor) return;
            ShareScreen::ShareScreenCursorState state;
            ShareScreen::ShareScreenCursorImage image;
            // A payload is tried as a state first and as an image second; one that is neither is
            // dropped.
            if (ShareScreen::ParseCursorState(payload, state)) {
                pendingCursorState = std::move(payload);
            } else if (ShareScreen::ParseCursorImage(payload, image)) {
                pendingCursorImage = std::move(payload);
            }
            return;
        }
        callback = wireMessageCallback;
    }
    if (callback) callback(type, payload);
}

int64_t ShareScreenRtpSession::Impl::NowMs() const {
    // Milliseconds of the session clock. Only differences between two values mean anything.
    return std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
}

}  // namespace Share
