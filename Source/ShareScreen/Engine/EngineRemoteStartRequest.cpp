// Part of the engine: sending a request that a peer send its screen, and its time-out.
#include <chrono>
#include <mutex>
#include <string>

#include "ShareScreenManagerImpl.h"
#include "StartCommandFlags.h"

namespace ShareScreen {

namespace {
constexpr std::chrono::milliseconds kRemoteStartTimeout{45000};
constexpr std::chrono::milliseconds kRemoteStartTimerStep{100};
constexpr std::uint32_t kRemoteStartFlags = kFlagH264 | kFlagTcpMedia | kFlagsRtpV2 | kFlagNegotiated | kFlagTimeSync;
// Stops the build if a change to one of the combined constants alters the value sent to the peer.
// The high-DPI flag and the cursor port are added per request and are not part of it.
static_assert(kRemoteStartFlags == 0x17A);
}  // namespace

// Holds lifecycleMutex throughout, so MonitorPass cannot act on a half-made request. True means
// that the command was sent, not that the peer has started; that shows later in the remote start
// state.
bool ShareScreenManager::Impl::RequestRemoteSenderStart(const ShareScreenConfig& config, std::uint16_t cursorUdpPort) {
    std::lock_guard lifecycle(lifecycleMutex);
    if (sending.load() || receiving.load() || IsRemoteSenderStartPending()) {
        Log("RequestRemoteSenderStart rejected: sender/receiver already active");
        return false;
    }
    NoteRunLines();
    ResetCursorCache();
    const std::uint32_t requestId = NextRequestId(remoteRequestIdCounter);
    // Id, negotiator, state and timer are all in place before the command is sent, so that a quick
    // answer finds the request it belongs to.
    peerRequestId.store(requestId);
    negotiator->ArmAsReceiver(config, requestId);
    Log("RequestRemoteSenderStart requestId=" + std::to_string(requestId) +
        " cursorUdpPort=" + std::to_string(cursorUdpPort) + " " + DescribeShareScreenConfig(config));
    SetRemoteSenderStartState(RemoteSenderStartState::Pending);
    StartRemoteSenderStartTimer(requestId);

    const std::uint32_t flags = PackCommandFlags(kRemoteStartFlags | (config.hiDPI ? kFlagHighDpi : 0u), cursorUdpPort);
    if (SendCommand(ScreenCommandKind::RequestStartServer, config.width, config.height, config.bitrateCap, flags,
                    requestId)) {
        Log("RequestRemoteSenderStart command sent");
        return true;
    }
    Log("RequestRemoteSenderStart failed: command send failed");
    // Undoes the steps above. The timer is stopped before the state changes; if it had already
    // timed out, the transition does nothing and TimedOut stays.
    negotiator->Reset();
    StopRemoteSenderStartTimer();
    TransitionRemoteSenderStart(RemoteSenderStartState::StartFailed);
    peerRequestId.store(0);
    return false;
}

// Called under lifecycleMutex; the thread itself never takes it, since those who hold it
// join this thread.
void ShareScreenManager::Impl::StartRemoteSenderStartTimer(std::uint32_t requestId) {
    // Assigning to a std::thread that is still joinable ends the program, so the earlier timer
    // must be gone first. This call also raises the stop flag, hence the clearing after it.
    StopRemoteSenderStartTimer();
    remoteStartTimerStop.store(false);
    Log("remote sender start timeout timer started requestId=" + std::to_string(requestId));
    remoteStartTimerThread = std::thread([this, requestId] { RemoteSenderStartTimerLoop(requestId); });
}

// Works on the id it was started with, not on whatever request is current when the deadline comes.
void ShareScreenManager::Impl::RemoteSenderStartTimerLoop(std::uint32_t requestId) {
    const TimePoint deadline = Now() + kRemoteStartTimeout;
    // The deadline is checked between short sleeps: 45000 ms in steps of 100 ms makes about 450
    // rounds. The stop flag is tested in each round and also handed to the sleep.
    while (!remoteStartTimerStop.load() && Now() < deadline) {
        clock->SleepFor(kRemoteStartTimerStep, remoteStartTimerStop);
    }
    // Leaves quietly if the request was stopped, or if its id was cleared or replaced meanwhile.
    if (remoteStartTimerStop.load() || !MatchesCurrentRequest(requestId)) return;
    // Claims the request without telling anyone yet. A start, failure or cancellation that came
    // first makes this return false, and no stop is sent.
    if (!ExchangeRemoteSenderStartState(RemoteSenderStartState::TimedOut)) return;
    Log("remote sender start timed out requestId=" + std::to_string(requestId));
    // The stop goes out before the state is told: the share manager forgets the Control
    // connection when it learns of the time-out.
    SendCommand(ScreenCommandKind::RequestStopServer, 0, 0, 0, 0, requestId);
    // The command above used the captured requestId. From here on, late answers to this request no
    // longer match.
    peerRequestId.store(0);
    NotifyRemoteSenderStartState(RemoteSenderStartState::TimedOut);
    Log(std::string("remote sender start transition=") + RemoteSenderStartStateName(RemoteSenderStartState::TimedOut));
}

}  // namespace ShareScreen
