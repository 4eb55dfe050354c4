// The production sessions of the RTP V2 transport: the project's WebRTC session behind
// the transport's session interface.
#include <memory>

#include "RtpV2Session.h"
#include "Rtp/Session/ShareScreenRtpSession.h"

namespace ShareScreen {

namespace {

// Any role other than Sender becomes Receiver, so a new RtpV2Role value would silently run as a
// receiver until it is mapped here.
Share::ShareScreenRtpSession::Role SessionRole(RtpV2Role role) {
    return role == RtpV2Role::Sender ? Share::ShareScreenRtpSession::Role::Sender
                                     : Share::ShareScreenRtpSession::Role::Receiver;
}

// Holds the session by value, so both live and die together: whoever keeps the shared pointer from
// the factory also keeps the session alive. Calls are forwarded unchanged and no state is added
// here, so ordering and threading are those of the wrapped session.
class ShareScreenRtpSessionAdapter final : public RtpV2Session {
public:
    // A constructor has no result to return, so whether the session came up has to be asked
    // through IsInitialized afterwards.
    explicit ShareScreenRtpSessionAdapter(const RtpV2SessionSettings& settings)
        : session_(SessionRole(settings.role), settings.codec, settings.localAddress, settings.remoteAddress,
                   settings.scopeId, settings.profile, settings.chroma, settings.bitDepth) {}

    bool IsInitialized() const override { return session_.IsInitialized(); }
    // The callback arrives by value and is moved on, which spares a second copy of whatever it
    // captures. The other setters do the same.
    void SetFrameCallback(FrameCallback callback) override { session_.SetFrameCallback(std::move(callback)); }
    void SetWireMessageCallback(WireMessageCallback callback) override {
        session_.SetWireMessageCallback(std::move(callback));
    }
    void SetKeyFrameRequestCallback(KeyFrameRequestCallback callback) override {
        session_.SetKeyFrameRequestCallback(std::move(callback));
    }
    void SetClosedCallback(ClosedCallback callback) override { session_.SetClosedCallback(std::move(callback)); }
    std::string CreateOffer() override { return session_.CreateOffer(); }
    std::string CreateAnswer(const std::string& offer) override { return session_.CreateAnswer(offer); }
    bool ApplyAnswer(const std::string& answer) override { return session_.ApplyAnswer(answer); }
    bool WaitConnected() override { return session_.WaitConnected(); }
    void MarkPeerReady() override { session_.MarkPeerReady(); }
    bool SendVideo(const std::vector<std::uint8_t>& framedPicture) override { return session_.SendVideo(framedPicture); }
    bool SendWireMessage(std::uint32_t type, const std::vector<std::uint8_t>& payload, bool droppable) override {
        return session_.SendWireMessage(type, payload, droppable);
    }
    void RequestKeyFrame() override { session_.RequestKeyFrame(); }
    void Close() override { session_.Close(); }

private:
    Share::ShareScreenRtpSession session_;
};

}  // namespace

// The lambda captures nothing and builds a new adapter on each call, so exchanges do not share a
// session.
RtpV2SessionFactory MakeShareScreenRtpSessionFactory() {
    return [](const RtpV2SessionSettings& settings) -> std::shared_ptr<RtpV2Session> {
        return std::make_shared<ShareScreenRtpSessionAdapter>(settings);
    };
}

}  // namespace ShareScreen
