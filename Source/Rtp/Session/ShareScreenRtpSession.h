#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Protocol/ShareScreenCodec.h"

namespace Share {

// One WebRTC peer of an RTP V2 media session: a peer connection bound to one local IPv6
// address, one H.264 or H.265 video track (sent by the sender, received by the receiver)
// and the pre-negotiated data channel "pondrell-screen-mouse-v2" for cursor messages.
// Only host UDP candidates on the peer's address are accepted. Media is held back until
// MarkPeerReady: the receiver keeps the pictures from the latest random-access picture
// on and the newest cursor image and state; the sender skips pictures until its first
// random-access picture with complete parameter sets.
//
// A session whose set-up failed is inert: every operation does nothing and returns false
// or an empty text. Destroy it from the owner's thread, never from one of its callbacks.
class ShareScreenRtpSession {
public:
    enum class Role { Receiver = 0, Sender = 1 };

    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using FrameCallback = std::function<void(const std::vector<uint8_t>& picture, bool randomAccess)>;
    using WireMessageCallback = std::function<void(uint32_t type, const std::vector<uint8_t>& payload)>;
    // `closedByPeer`: the peer ended the session (its close_notify), else the transport failed.
    using ClosedCallback = std::function<void(bool closedByPeer)>;

    // localAddress may carry "%" and the scope number, which scopeId repeats. `now` drives
    // the RTP timestamps, the picture-loss request limit and the picture assembly; empty
    // means the steady clock.
    ShareScreenRtpSession(Role role, ShareScreen::ShareScreenCodec codec, const std::string& localAddress,
                          const std::string& remoteAddress, uint32_t scopeId, const std::string& profile,
                          const std::string& chroma, uint32_t bitDepth, Clock now = {});
    ~ShareScreenRtpSession();
    ShareScreenRtpSession(const ShareScreenRtpSession&) = delete;
    ShareScreenRtpSession& operator=(const ShareScreenRtpSession&) = delete;

    bool IsInitialized() const;

    // Callbacks run on the connection's threads; each is copied out and called without
    // the session's locks held.
    void SetFrameCallback(FrameCallback callback);
    void SetWireMessageCallback(WireMessageCallback callback);
    // Every picture-loss indication the sender receives.
    void SetKeyFrameRequestCallback(std::function<void()> callback);
    // The transport failed or the peer closed it, after peer-ready; may fire more than once.
    void SetClosedCallback(ClosedCallback callback);

    // Local offer (sender) or answer to the peer's offer (receiver), within 3 s; empty on
    // failure.
    std::string CreateOffer();
    std::string CreateAnswer(const std::string& offer);
    bool ApplyAnswer(const std::string& answer);

    // At most 5 s until connected on the expected addresses with track and channel open.
    bool WaitConnected();
    // Both peers are ready: delivers what was held back and lets media flow.
    void MarkPeerReady();

    // One picture framed with the media frame header (sender).
    bool SendVideo(const std::vector<uint8_t>& framedPicture);
    // One data-channel message; a droppable one is skipped (true) while the channel is
    // backed up.
    bool SendWireMessage(uint32_t type, const std::vector<uint8_t>& payload, bool droppable);
    // A picture-loss indication to the sender (receiver), at most one per 500 ms.
    void RequestKeyFrame();

    // Closes the peer connection; the session stays closed.
    void Close();

    class Impl;

private:
    friend struct ShareScreenRtpSessionTestAccess;
    std::shared_ptr<Impl> mImpl;
};

}  // namespace Share
