/*
 * Keeps the state of a remote sender start in an atomic and tells a handler and the service state
 * about each change. One path stores a state unconditionally, the other moves only out of Pending
 * or Accepted, so a finished start is not overwritten by it.
 */
#include "ShareScreen/JoinOrDetach.h"
#include "ShareScreen/ShareScreenManagerImpl.h"

namespace ShareScreen {

bool ShareScreenManager::Impl::IsRemoteSenderStartPending() const {
    const RemoteSenderStartState state = remoteSenderStartState.load();
    return state == RemoteSenderStartState::Pending || state == RemoteSenderStartState::Accepted;
}

bool ShareScreenManager::Impl::MatchesCurrentRequest(std::uint32_t requestId) const {
    // Zero never matches, even while peerRequestId itself is 0.
    return requestId != 0 && requestId == peerRequestId.load();
}

void ShareScreenManager::Impl::SetRemoteSenderStartState(RemoteSenderStartState to) {
    Log(std::string("remote sender start state=") + RemoteSenderStartStateName(to));
    remoteSenderStartState.store(to);
    NotifyRemoteSenderStartState(to);
}

bool ShareScreenManager::Impl::TransitionRemoteSenderStart(RemoteSenderStartState to) {
    RemoteSenderStartState current = remoteSenderStartState.load();
    do {
        // A failed exchange reloads current, so this test runs again on the state another thread
        // stored.
        if (current != RemoteSenderStartState::Pending && current != RemoteSenderStartState::Accepted) return false;
    } while (!remoteSenderStartState.compare_exchange_weak(current, to));
    NotifyRemoteSenderStartState(to);
    Log(std::string("remote sender start transition=") + RemoteSenderStartStateName(to));
    return true;
}

void ShareScreenManager::Impl::NotifyRemoteSenderStartState(RemoteSenderStartState state) {
    std::function<void(RemoteSenderStartState)> handler;
    {
        std::lock_guard lock(stateMutex);
        // Copied under the lock but called outside it, so a handler may take stateMutex itself.
        handler = remoteSenderStartStateHandler;
    }
    if (handler) handler(state);
    NotifyServiceState();
}

void ShareScreenManager::Impl::StopRemoteSenderStartTimer() {
    remoteStartTimerStop.store(true);
    if (!remoteStartTimerThread.joinable()) return;
    JoinOrDetach(remoteStartTimerThread);
    Log("remote sender start timeout timer stopped");
}

}  // namespace ShareScreen
