// Part of the engine: the state of a request that a peer send its screen.
#include "JoinOrDetach.h"
#include "ShareScreenManagerImpl.h"

namespace ShareScreen {

// True from the sending of the request until it starts, fails, times out or is cancelled. Accepted
// counts as pending, since the share is not running yet.
bool ShareScreenManager::Impl::IsRemoteSenderStartPending() const {
    const RemoteSenderStartState state = remoteSenderStartState.load();
    return state == RemoteSenderStartState::Pending || state == RemoteSenderStartState::Accepted;
}

// peerRequestId is 0 when no request is open, so without the first test an id of 0 would match the
// idle state.
bool ShareScreenManager::Impl::MatchesCurrentRequest(std::uint32_t requestId) const {
    return requestId != 0 && requestId == peerRequestId.load();
}

// Stores the state whatever it was before. Paths that may race with the time-out use
// TransitionRemoteSenderStart instead.
void ShareScreenManager::Impl::SetRemoteSenderStartState(RemoteSenderStartState to) {
    Log(std::string("remote sender start state=") + RemoteSenderStartStateName(to));
    remoteSenderStartState.store(to);
    NotifyRemoteSenderStartState(to);
}

// Leaves Pending or Accepted for the given state atomically, so of several threads ending the same
// request just one gets true. It tells no one; the caller does that.
bool ShareScreenManager::Impl::ExchangeRemoteSenderStartState(RemoteSenderStartState to) {
    RemoteSenderStartState current = remoteSenderStartState.load();
    // A failed exchange reloads current. If the timer read Pending but the state has since become
    // Started, the next round sees Started and returns false instead of overwriting it.
    do {
        if (current != RemoteSenderStartState::Pending && current != RemoteSenderStartState::Accepted) return false;
    } while (!remoteSenderStartState.compare_exchange_weak(current, to));
    return true;
}

bool ShareScreenManager::Impl::TransitionRemoteSenderStart(RemoteSenderStartState to) {
    if (!ExchangeRemoteSenderStartState(to)) return false;
    NotifyRemoteSenderStartState(to);
    Log(std::string("remote sender start transition=") + RemoteSenderStartStateName(to));
    return true;
}

// The handler is copied under stateMutex and called after its release, so a handler that needs
// that mutex does not deadlock.
void ShareScreenManager::Impl::NotifyRemoteSenderStartState(RemoteSenderStartState state) {
    std::function<void(RemoteSenderStartState)> handler;
    {
        std::lock_guard lock(stateMutex);
        handler = remoteSenderStartStateHandler;
    }
    if (handler) handler(state);
    NotifyServiceState();
}

// Must not run on the timer thread itself, which it waits for. Without a thread it merely leaves
// the stop flag set.
void ShareScreenManager::Impl::StopRemoteSenderStartTimer() {
    remoteStartTimerStop.store(true);
    if (!remoteStartTimerThread.joinable()) return;
    JoinOrDetach(remoteStartTimerThread);
    Log("remote sender start timeout timer stopped");
}

// Reads the id from peerRequestId, so callers must clear that afterwards. A failed send is
// reported, but does not keep them from cleaning up locally.
bool ShareScreenManager::Impl::RequestRemoteSenderStop() {
    const std::uint32_t requestId = peerRequestId.load();
    Log("RequestRemoteSenderStop requestId=" + std::to_string(requestId));
    const bool sent = SendCommand(ScreenCommandKind::RequestStopServer, 0, 0, 0, 0, requestId);
    Log(std::string("RequestRemoteSenderStop completed result=") + YesNo(sent) +
        " requestId=" + std::to_string(requestId));
    if (!sent) {
        Log("remote stop notification unavailable: Control socket disconnected or send failed; continuing local "
            "cleanup");
    }
    return sent;
}

// The negotiator is reset even if no request is pending. The stop command goes out before the id
// is cleared, as it carries that id.
void ShareScreenManager::Impl::CancelRemoteSenderStart() {
    negotiator->Reset();
    if (!IsRemoteSenderStartPending()) {
        Log("CancelRemoteSenderStart skipped: no pending request");
        return;
    }
    Log("CancelRemoteSenderStart");
    RequestRemoteSenderStop();
    StopRemoteSenderStartTimer();
    peerRequestId.store(0);
    SetRemoteSenderStartState(RemoteSenderStartState::Idle);
}

// The id is cleared only if this call ended the request; if the time-out won, the timer thread
// clears it.
void ShareScreenManager::Impl::FailRemoteSenderStart() {
    Log("FailRemoteSenderStart");
    StopRemoteSenderStartTimer();
    if (TransitionRemoteSenderStart(RemoteSenderStartState::StartFailed)) peerRequestId.store(0);
}

}  // namespace ShareScreen
