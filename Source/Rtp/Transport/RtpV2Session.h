#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Protocol/ShareScreenCodec.h"

namespace ShareScreen {

// The session's role in the exchange; the values are the session's own.
enum class RtpV2Role : int {
    Receiver = 0,  // shows the video
    Sender = 1,    // transmits the video
};

// Everything one media session is made from.
struct RtpV2SessionSettings {
    RtpV2Role role = RtpV2Role::Receiver;
    ShareScreenCodec codec = ShareScreenCodec::H264;
    std::string localAddress;   // with "%" and the scope number when link-local
    std::string remoteAddress;  // the peer's Control address
    std::uint32_t scopeId = 0;  // the number after the "%" of localAddress, 0 when none
    std::string profile;
    std::string chroma;
    std::uint32_t bitDepth = 8;
};

// One WebRTC media session as the RTP V2 transport drives it. The waits are the
// session's own (a description within 3 s, a connection within 5 s). Callbacks run on
// the session's network threads and may outlive the transport's interest in them.
class RtpV2Session {
public:
    using FrameCallback = std::function<void(const std::vector<std::uint8_t>& picture, bool randomAccess)>;
    using WireMessageCallback = std::function<void(std::uint32_t type, const std::vector<std::uint8_t>& payload)>;
    using KeyFrameRequestCallback = std::function<void()>;
    // `closedByPeer`: the peer ended the session, else it failed.
    using ClosedCallback = std::function<void(bool closedByPeer)>;

    virtual ~RtpV2Session() = default;

    // False when set-up failed; such a session does nothing.
    virtual bool IsInitialized() const = 0;

    virtual void SetFrameCallback(FrameCallback callback) = 0;
    virtual void SetWireMessageCallback(WireMessageCallback callback) = 0;
    virtual void SetKeyFrameRequestCallback(KeyFrameRequestCallback callback) = 0;
    // May fire more than once once the session is lost or closed by the peer after peer-ready.
    virtual void SetClosedCallback(ClosedCallback callback) = 0;

    // The local description's SDP text; empty on failure.
    virtual std::string CreateOffer() = 0;
    virtual std::string CreateAnswer(const std::string& offer) = 0;
    virtual bool ApplyAnswer(const std::string& answer) = 0;
    virtual bool WaitConnected() = 0;
    virtual void MarkPeerReady() = 0;

    // One picture framed with the media frame header.
    virtual bool SendVideo(const std::vector<std::uint8_t>& framedPicture) = 0;
    virtual bool SendWireMessage(std::uint32_t type, const std::vector<std::uint8_t>& payload, bool droppable) = 0;
    virtual void RequestKeyFrame() = 0;
    virtual void Close() = 0;
};

// Makes the session of one exchange; may return a session that is not initialized, or
// nothing, and the exchange then fails.
using RtpV2SessionFactory = std::function<std::shared_ptr<RtpV2Session>(const RtpV2SessionSettings& settings)>;

// Sessions of the project's WebRTC session (Share::ShareScreenRtpSession).
RtpV2SessionFactory MakeShareScreenRtpSessionFactory();

}  // namespace ShareScreen
