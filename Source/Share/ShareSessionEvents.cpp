// What the share manager does when a connection ends or fails, and on the engine's reports.
#include "Share/ShareEndpoints.h"
#include "Share/ShareLog.h"
#include "Share/ShareManager.h"

namespace Share {

void ShareManager::OnDisconnected(Network::TcpConnection* connection) {
    if (!connection) return;
    const Network::NetworkEndpoint peer = RemoteEndpointOf(*connection);
    bool belongs = false;
    bool busy = false;
    LineStanding standing = LineStanding::Stranger;
    {
        std::lock_guard lock(mutex);
        standing = StandingLocked(connection);
        gate.ConnectionClosed(connection);
        if (IsControl(connection)) {
            belongs = true;
        } else if (IsMedia(connection)) {
            belongs = engine->IsSending() ? engine->IsTcpMediaSelected() : !engine->IsRtpTransportConnected();
            engine->SetMediaConnectionReady(false);
        }
        busy = !EngineIdle();
    }
    // Another host ends its connection when it likes: what the stops write is its share's.
    std::optional<Logging::LineScope> scope;
    if (belongs) OpenLineScope(scope, standing);
    const auto owner = Listener();
    if (belongs && busy) {
        // The engine's monitor and heartbeat tear the session down.
        engine->QueueReceiverStop("active socket closed endpoint=" + EndpointText(peer));
        if (owner) owner->OnSessionPeerDisconnected(peer);
        if (owner) owner->OnPeerDisconnected(peer);
        return;
    }
    if (belongs) {
        // Only one in progress: any host's Offer makes its connection the Control connection while
        // no share runs, and may close it at once, as often as it likes.
        if (engine->IsRemoteSenderStartPending()) engine->FailRemoteSenderStart();
        if (engine->IsReceiving()) engine->StopReceiver();
        if (engine->IsSending()) engine->StopSender();
        {
            std::lock_guard lock(mutex);
            ForgetSessionLocked();
        }
        mediaReadyCondition.notify_all();
        if (owner) owner->OnSessionPeerDisconnected(peer);
    }
    if (owner) owner->OnPeerDisconnected(peer);
}

void ShareManager::OnConnectionError(Network::TcpConnection* connection, const std::string& message) {
    if (!connection) return;
    const Network::NetworkEndpoint peer = RemoteEndpointOf(*connection);
    LineStanding standing = LineStanding::Stranger;
    bool belongs = false;
    bool receiverStarting = false;
    {
        std::lock_guard lock(mutex);
        standing = StandingLocked(connection);
        // With the engine idle there is no receiver to stop: the Control connection of an Offer
        // that any host sends, and resets, as often as it likes.
        belongs = (IsControl(connection) || (IsMedia(connection) && !engine->IsRtpTransportConnected())) &&
                  !EngineIdle();
        receiverStarting = belongs && engine->IsRemoteSenderStartPending();
    }
    // Another host's connections fail at its will (a broken header ends one).
    LogAbout(standing, "connection error",
             "network connection error endpoint=" + EndpointText(peer) + " message=\"" + message + "\"");
    std::optional<Logging::LineScope> scope;
    OpenLineScope(scope, standing);
    if (receiverStarting) engine->QueueReceiverStop("socket error during receiver startup: " + message);
    if (belongs) engine->QueueReceiverStop("active socket error: " + message);
    if (auto owner = Listener()) owner->OnPeerError(peer, message);
}

void ShareManager::OnHeartbeatFailure() {
    TcpConnectionPtr control;
    TcpConnectionPtr media;
    Network::NetworkEndpoint peer;
    {
        std::lock_guard lock(mutex);
        control = controlConnection.lock();
        media = mediaConnection.lock();
        peer = remoteEndpoint;
        ForgetSessionLocked();
    }
    mediaReadyCondition.notify_all();
    Log("heartbeat actively disconnecting Control/Media endpoint=" + EndpointText(peer));
    if (media) media->Close("heartbeat failure");
    if (control) control->Close("heartbeat failure");
    if (auto owner = Listener()) owner->OnSessionPeerDisconnected(peer);
}

void ShareManager::OnServiceStateChanged(bool running) {
    TcpConnectionPtr media;
    {
        // In one step with the report, so no session can begin between the two.
        std::lock_guard lock(mutex);
        // A session that began once the engine was idle has already ended the run's media
        // state; what there is now is that session's.
        const bool endedBefore = idleRunEnded;
        engineRunReported = running;
        idleRunEnded = false;
        if (running) ClaimSessionLinesLocked();
        if (!running && !endedBefore) {
            media = ClearMediaStateLocked();
            cursorUdpActive = false;
        }
    }
    if (!running) mediaReadyCondition.notify_all();
    if (media) media->Close("ResetMediaConnection: session teardown");
    if (auto owner = Listener()) owner->OnServiceStateChanged(running);
}

void ShareManager::OnLocalSenderStartEnded(ShareScreen::LocalSenderStartEnd how) {
    std::lock_guard lock(mutex);
    gate.OwnStartEnded(how == ShareScreen::LocalSenderStartEnd::Sending ? OwnStartEnd::Sending : OwnStartEnd::Ended);
}

void ShareManager::OnExtendDisplayLost() {
    if (auto owner = Listener()) owner->OnExtendDisplayLost();
}

void ShareManager::OnRemoteSenderStartState(ShareScreen::RemoteSenderStartState state) {
    using ShareScreen::RemoteSenderStartState;
    if (static_cast<std::uint32_t>(state) > static_cast<std::uint32_t>(RemoteSenderStartState::TimedOut)) {
        state = RemoteSenderStartState::StartFailed;
    }
    const bool ended = state == RemoteSenderStartState::Idle || state == RemoteSenderStartState::Rejected ||
                       state == RemoteSenderStartState::StartFailed || state == RemoteSenderStartState::TimedOut;
    Network::NetworkEndpoint peer;
    std::shared_ptr<ShareManagerListener> owner;
    {
        std::lock_guard lock(mutex);
        if (controlConnected) peer = remoteEndpoint;
        if (ended) ForgetControlLocked();
        owner = listener.lock();
    }
    if (ended) ResetMediaConnection();
    if (!owner) return;
    Log(std::string("mirror start state=") + ShareScreen::RemoteSenderStartStateName(state) +
        " endpoint=" + EndpointText(peer));
    owner->OnRemoteSenderStartStateChanged(state, peer);
}

}  // namespace Share
