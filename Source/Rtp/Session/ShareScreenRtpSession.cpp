// The RTP session's public face, forwarding to its shared state.
#include "ShareScreenRtpSession.h"

#include "ShareScreenRtpSessionImpl.h"

namespace Share {

namespace {

// Drops the connection objects on the calling thread, the channel and track before the
// connection that carries them.
void EndConnection(ShareScreenRtpSession::Impl& impl) {
    // Locals are destroyed in reverse order of declaration, so this order alone would also end the
    // channel first and the connection last, matching the explicit resets below.
    std::shared_ptr<rtc::PeerConnection> connection;
    std::shared_ptr<rtc::Track> track;
    std::shared_ptr<rtc::DataChannel> channel;
    impl.ReleaseConnection(connection, track, channel);
    channel.reset();
    track.reset();
    connection.reset();
}

}  // namespace

// The Impl is built first and initialized in a second step, because it hands out weak references
// to itself, and those exist only once a shared_ptr owns it. A failed set-up leaves mImpl null,
// and that null is the inert state the other methods test for.
ShareScreenRtpSession::ShareScreenRtpSession(Role role, ShareScreen::ShareScreenCodec codec,
                                             const std::string& localAddress, const std::string& remoteAddress,
                                             uint32_t scopeId, const std::string& profile, const std::string& chroma,
                                             uint32_t bitDepth, Clock now)
    : mImpl(std::make_shared<Impl>(role, codec, localAddress, remoteAddress, scopeId, profile, chroma, bitDepth,
                                   std::move(now))) {
    if (!mImpl->Initialize()) {
        // Initialize may have created some of the connection objects before it failed, so they are
        // ended here in the same order as in the destructor.
        EndConnection(*mImpl);
        mImpl.reset();
    }
}

ShareScreenRtpSession::~ShareScreenRtpSession() {
    if (!mImpl) return;
    mImpl->Close();
    // A callback running now may hold the Impl a little longer; it then finds no
    // connection, and the connection never ends on one of its own threads.
    EndConnection(*mImpl);
    mImpl.reset();
}

bool ShareScreenRtpSession::IsInitialized() const { return mImpl && mImpl->initialized; }

// The lock makes it possible to replace the callback while the connection's threads run. Since a
// callback is copied out before it is called, the old one may still be running, or about to run,
// after this setter returns.
void ShareScreenRtpSession::SetFrameCallback(FrameCallback callback) {
    if (!mImpl) return;
    std::lock_guard lock(mImpl->callbackLock);
    mImpl->frameCallback = std::move(callback);
}

void ShareScreenRtpSession::SetWireMessageCallback(WireMessageCallback callback) {
    if (!mImpl) return;
    std::lock_guard lock(mImpl->callbackLock);
    mImpl->wireMessageCallback = std::move(callback);
}

void ShareScreenRtpSession::SetKeyFrameRequestCallback(std::function<void()> callback) {
    if (!mImpl) return;
    std::lock_guard lock(mImpl->callbackLock);
    mImpl->keyFrameRequestCallback = std::move(callback);
}

void ShareScreenRtpSession::SetClosedCallback(ClosedCallback callback) {
    if (!mImpl) return;
    std::lock_guard lock(mImpl->callbackLock);
    mImpl->closedCallback = std::move(callback);
}

std::string ShareScreenRtpSession::CreateOffer() {
    if (!mImpl || mImpl->role != Role::Sender) return {};
    return mImpl->CreateLocalDescription(rtc::Description::Type::Offer);
}

std::string ShareScreenRtpSession::CreateAnswer(const std::string& offer) {
    // The offer has to be applied before the answer is created, since an answer responds to the
    // remote description. An offer that is refused ends in an empty text.
    if (!mImpl || !mImpl->ApplyRemoteDescription(offer, rtc::Description::Type::Offer)) return {};
    return mImpl->CreateLocalDescription(rtc::Description::Type::Answer);
}

bool ShareScreenRtpSession::ApplyAnswer(const std::string& answer) {
    return mImpl && mImpl->ApplyRemoteDescription(answer, rtc::Description::Type::Answer);
}

bool ShareScreenRtpSession::WaitConnected() { return mImpl && mImpl->WaitConnected(); }

void ShareScreenRtpSession::MarkPeerReady() {
    if (mImpl) mImpl->MarkPeerReady();
}

bool ShareScreenRtpSession::SendVideo(const std::vector<uint8_t>& framedPicture) {
    return mImpl && mImpl->SendVideo(framedPicture);
}

bool ShareScreenRtpSession::SendWireMessage(uint32_t type, const std::vector<uint8_t>& payload, bool droppable) {
    return mImpl && mImpl->SendWireMessage(type, payload, droppable);
}

void ShareScreenRtpSession::RequestKeyFrame() {
    if (mImpl) mImpl->RequestKeyFrame();
}

// Unlike the destructor, this keeps mImpl and doesn't release the connection objects, so later
// calls still reach the closed Impl.
void ShareScreenRtpSession::Close() {
    if (mImpl) mImpl->Close();
}

}  // namespace Share
