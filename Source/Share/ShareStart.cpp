// Starting and stopping a share of this PC's screen, and ending the starts at the program's end.
#include "Protocol/Negotiation/ShareScreenConfig.h"
#include "Share/ShareEndpoints.h"
#include "Share/ShareLog.h"
#include "Share/ShareManager.h"
#include "ShareScreen/EngineComponents.h"

namespace Share {

// The size in config is ignored: a mirror takes the primary display's size, read anew at each
// start.
bool ShareManager::StartMirrorScreenTo(const Network::NetworkEndpoint& peer, std::uint16_t port,
                                       const ShareScreen::ShareScreenConfig& config) {
    ShareScreen::ShareScreenConfig copy = config;
    copy.isExtend = false;
    const ShareScreen::PrimaryDisplaySizeValue primary = components->PrimaryDisplaySize();
    // Clearing the lowest bit rounds down to an even size: 1367 becomes 1366, 1080 stays, and 1
    // becomes 0. The check below therefore has to come after the rounding.
    copy.width = primary.width & ~1u;
    copy.height = primary.height & ~1u;
    if (!ShareScreen::IsValidResolution(copy.width, copy.height)) {
        Log("StartMirrorScreenTo failed: local primary display geometry is unavailable");
        return false;
    }
    return StartScreenSenderTo(peer, port, copy, true);
}

// Unlike a mirror, the caller's width and height are passed on as they are, with no check at this
// point.
bool ShareManager::StartExtendScreenTo(const Network::NetworkEndpoint& peer, std::uint16_t port,
                                       const ShareScreen::ShareScreenConfig& config) {
    ShareScreen::ShareScreenConfig copy = config;
    copy.isExtend = true;
    return StartScreenSenderTo(peer, port, copy, false);
}

// Ends any earlier share, connects, opens the session and hands the negotiation to the engine.
// True means only that the negotiation started. Each return after the OwnStartScope is built,
// except the last, lets its destructor end the start in the gate.
bool ShareManager::StartScreenSenderTo(const Network::NetworkEndpoint& peer, std::uint16_t port,
                                       const ShareScreen::ShareScreenConfig& config, bool mirror) {
    const std::stop_token cancelled = startsCancelled.get_token();
    if (cancelled.stop_requested()) {
        Log("share start refused: the program is ending");
        return false;
    }
    // The manager keeps one Control and one Media connection, so the earlier share has to let go
    // of both before this one begins.
    StopShareScreen();
    // Another host takes nothing of this PC from the click on, also while the connect runs.
    OwnStartScope own(*this, peer, mirror);
    const TcpConnectionPtr connection =
        networkManager->Connect(HostWithScope(peer), ConnectPort(peer, port), peer.localAddress, cancelled);
    if (!connection) return false;
    // The stop may be requested just as the connect succeeds. No session has the connection yet,
    // so it is closed here.
    if (cancelled.stop_requested()) {
        Log("share start cancelled after its connect");
        networkManager->CloseConnection(connection, "share start cancelled");
        return false;
    }
    // Held until it is the Control connection, which holds it from then on.
    const Network::ConnectionHold held = connection->Hold(Network::HoldPurpose::Pending);
    // A Mirror's peer may answer it by asking this PC to send; that request is the user's own.
    own.Connected(connection);
    const std::uint64_t session = OpenSenderSession(connection);
    ShareScreen::ShareScreenConfig copy = config;
    copy.negotiated = true;
    // Weak: the engine keeps the handshake after the share, and must not keep the socket.
    std::function<bool()> handshake = [this, control = std::weak_ptr(connection), peer, port, session] {
        // The weak pointer gives null once the connection is gone, and that null is passed on as
        // it is.
        return SendMediaOffer(control.lock(), peer, port, session);
    };
    const bool started = mirror ? engine->StartMirrorSender(copy, std::move(handshake))
                                : engine->StartExtendSender(copy, std::move(handshake));
    if (!started) {
        // The session is already open at this point, so the full stop is needed to forget it
        // again.
        StopShareScreen();
        return false;
    }
    // Only after the engine accepted the start. If the gate has already ended it by then, the id
    // no longer matches and the gate ignores the call.
    own.TakenOn();
    Log(std::string(mirror ? "Mirror" : "Extend") + " sender negotiation started");
    return true;
}

// Recording the start and releasing the held back lines happen under one lock, so no other holder
// of the mutex sees one without the other.
ShareManager::OwnStartScope::OwnStartScope(ShareManager& owner, const Network::NetworkEndpoint& peer, bool mirror)
    : owner_(owner) {
    std::lock_guard lock(owner_.mutex);
    id_ = owner_.gate.BeginOwnStart(HostKey(peer.address), mirror);
    owner_.ReleaseHeldBackLinesLocked(HostKey(peer.address));
}

// Ends a start that was not taken on. The id protects a newer one: if start 5 has replaced start
// 4, ending 4 changes nothing.
ShareManager::OwnStartScope::~OwnStartScope() {
    if (takenOn_) return;
    std::lock_guard lock(owner_.mutex);
    owner_.gate.EndOwnStart(id_);
}

void ShareManager::OwnStartScope::Connected(const TcpConnectionPtr& connection) {
    std::lock_guard lock(owner_.mutex);
    // The gate uses the raw pointer only as an identity to compare. From here on the start also
    // ends when this connection closes or another becomes the Control connection.
    owner_.gate.OwnStartConnected(id_, connection.get(), owner_.clock->Now());
}

void ShareManager::OwnStartScope::TakenOn() {
    takenOn_ = true;
    std::lock_guard lock(owner_.mutex);
    owner_.gate.OwnStartTakenOn(id_, owner_.clock->Now());
}

void ShareManager::CancelShareStarts() {
    Log("share starts cancelled");
    // A stop request cannot be withdrawn, so later starts are refused at their first check. A
    // share already running is not stopped by this.
    startsCancelled.request_stop();
    engine->StopCapabilityProbes();
}

// Also called when no share may be running, as at the beginning of each start. The mutex is taken
// only for the last step, so it is not held during the join.
void ShareManager::StopShareScreen() {
    Log("StopShareScreen requested");
    // Tested before the stops below, which end the very states it asks about.
    if (engine->IsReceiving() || engine->IsRemoteSenderStartPending()) engine->RequestRemoteSenderStop();
    engine->CancelRemoteSenderStart();
    engine->StopSender();
    engine->StopReceiver();
    ResetMediaConnection();
    JoinMediaThread();
    // Repeated after the join, so that media state set while the thread was still finishing does
    // not remain.
    ResetMediaConnection();
    std::lock_guard lock(mutex);
    ForgetControlLocked();
}

// Without an engine these four queries answer false.
bool ShareManager::IsSending() { return engine && engine->IsSending(); }
bool ShareManager::IsReceiving() { return engine && engine->IsReceiving(); }
bool ShareManager::IsRemoteSenderStartPending() { return engine && engine->IsRemoteSenderStartPending(); }
bool ShareManager::IsNegotiationActive() { return engine && engine->IsNegotiationActive(); }

ShareScreen::VideoInfoStatus ShareManager::GetVideoInfoStatus() {
    return engine ? engine->GetVideoInfoStatus() : ShareScreen::VideoInfoStatus{};
}

void ShareManager::SetShowVideoInfo(bool show) {
    if (engine) engine->SetShowVideoInfo(show);
}

void ShareManager::SetPerformancePriority(bool enabled) {
    if (engine) engine->SetPerformancePriority(enabled);
}

}  // namespace Share
