/*
 * Runs the monitor's loop, keeps the heartbeat and takes in the peer's packets. HandlePacket holds
 * lifecycleMutex while it passes a packet to the command handler, the RTP transport or the
 * negotiator. Ping and Pong commands then update the heartbeat state, which has its own mutex,
 * taken inside the lifecycle lock. A receiver stop is only queued here, as a reason under a
 * separate mutex.
 */
#include "Network/PacketHeader.h"
#include "Protocol/RtpV2Signal.h"
#include "Protocol/VideoNegotiationJson.h"
#include "ShareScreen/ShareScreenManagerImpl.h"

namespace ShareScreen {

namespace {
constexpr std::chrono::milliseconds kMonitorInterval{100};
constexpr auto kScreenCommandPacket = static_cast<std::uint32_t>(Network::PacketType::ScreenCommand);
constexpr auto kVideoNegotiationPacket = static_cast<std::uint32_t>(Network::PacketType::VideoNegotiation);
constexpr auto kRtpSignalPacket = static_cast<std::uint32_t>(Network::PacketType::RtpV2Signaling);
}  // namespace

void ShareScreenManager::Impl::MonitorLoop() {
    while (!monitorStop.load()) {
        // The sleep is given monitorStop too, and the flag is tested again afterwards, so a stop
        // requested during the 100 ms wait starts no further pass.
        clock->SleepFor(kMonitorInterval, monitorStop);
        if (monitorStop.load()) break;
        MonitorPass();
    }
}

// The pass's work (negotiation time-outs, heartbeat, transport checks, queued stops)
// arrives with the monitor; until then a pass only takes the lock.
void ShareScreenManager::Impl::MonitorPass() { std::lock_guard lifecycle(lifecycleMutex); }

void ShareScreenManager::Impl::StartHeartbeat(bool isSender) {
    const std::uint64_t nowMs = SteadyNowMilliseconds();
    {
        std::lock_guard lock(heartbeatMutex);
        heartbeat.Start(isSender, nowMs);
        // A failed Pong of an earlier run must not count against this one.
        pongSendFailed = false;
    }
    Log(std::string("heartbeat started role=") + (isSender ? "screen sender PING" : "screen receiver PONG") +
        " intervalMs=1000 timeoutMs=5000");
}

void ShareScreenManager::Impl::StopHeartbeat() {
    bool wasActive = false;
    {
        std::lock_guard lock(heartbeatMutex);
        // Stop tells whether a heartbeat was running, so a repeated call logs nothing.
        wasActive = heartbeat.Stop();
        pongSendFailed = false;
    }
    if (wasActive) Log("heartbeat stopped");
}

void ShareScreenManager::Impl::QueueReceiverStop(const std::string& reason) {
    {
        std::lock_guard lock(receiverStopMutex);
        // An empty string means that nothing is queued, so callers must give a reason. The first
        // one wins: after "a" and then "b", "a" stays until StopReceiver clears it.
        if (!queuedReceiverStopReason.empty()) return;
        queuedReceiverStopReason = reason;
    }
    Log("receiver stop queued reason=\"" + reason + "\"");
}

bool ShareScreenManager::Impl::HandlePacket(std::uint32_t type, const std::vector<std::uint8_t>& payload) {
    // Tested before the lock, so packets of other types return without waiting for a start or stop
    // in progress.
    if (type != kScreenCommandPacket && type != kVideoNegotiationPacket && type != kRtpSignalPacket) return false;
    std::lock_guard lifecycle(lifecycleMutex);
    if (type == kScreenCommandPacket) return HandleScreenCommand(payload);
    if (type == kRtpSignalPacket) {
        ShareScreenRtpSignal signal;
        std::string reason;
        if (ParseRtpV2Signal(payload, signal, &reason)) {
            rtpTransport.HandleSignal(signal);
        } else {
            Log("RTC signaling rejected reason=" + reason);
        }
        // A rejected signal also counts as handled: true says that the packet was the engine's,
        // not that it was valid.
        return true;
    }
    VideoNegotiationMessage message;
    std::string reason;
    if (!ParseVideoNegotiationMessage(payload, message, &reason)) {
        Log("[Receive][TCP] Video Negotiation rejected reason=" + reason);
        return true;
    }
    // Once a share runs with no negotiation active, a negotiation message is consumed here and
    // never reaches the negotiator.
    if (!negotiator->IsActive() && (sending.load() || receiving.load())) return true;
    Log(std::string("[Receive][TCP] Video Negotiation ") + VideoNegotiationMessageTypeName(message.type) +
        " requestId=" + std::to_string(message.requestId) + " epoch=" + std::to_string(message.streamEpoch));
    return negotiator->HandleMessage(message);
}

// The other kinds arrive with the Screen Command handling; until then they are ignored.
bool ShareScreenManager::Impl::HandleScreenCommand(const std::vector<std::uint8_t>& payload) {
    ScreenCommand command;
    if (!ParseScreenCommand(payload, command)) {
        Log("command ignored: malformed payload bytes=" + std::to_string(payload.size()));
        return true;
    }
    const std::uint64_t nowMs = SteadyNowMilliseconds();
    if (command.kind == ScreenCommandKind::Ping) {
        bool answer = false;
        {
            std::lock_guard lock(heartbeatMutex);
            // The answer is decided under heartbeatMutex but sent after its release, so the send
            // never holds up other users of the heartbeat. A failed send takes the lock again to
            // record it.
            answer = heartbeat.OnPing(nowMs);
        }
        if (answer && !SendCommand(ScreenCommandKind::Pong, 0, 0, 0, 0, command.requestId)) {
            std::lock_guard lock(heartbeatMutex);
            pongSendFailed = true;
        }
    } else if (command.kind == ScreenCommandKind::Pong) {
        std::lock_guard lock(heartbeatMutex);
        heartbeat.OnPong(nowMs);
    }
    return true;
}

}  // namespace ShareScreen
