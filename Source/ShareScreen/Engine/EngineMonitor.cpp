// Part of the engine: the monitor thread, heartbeat and the sender's transport decision.
#include <mutex>
#include <thread>

#include "ShareScreenManagerImpl.h"

namespace ShareScreen {

namespace {
constexpr std::chrono::milliseconds kMonitorInterval{100};
constexpr std::uint64_t kRtpTimeoutMs = 10000;
// A receiver whose pictures come over the TCP media connection gives up after this long
// without one, as it does without an RTP V2 picture: the sender's heartbeat hears its Pongs on
// the Control connection all the same, and the sender's kernel takes pictures long after they
// stopped being read.
constexpr std::uint64_t kTcpVideoTimeoutMs = 10000;
constexpr std::uint32_t kTcpMediaTransport = 2;

const char* HeartbeatFailure(HeartbeatTick tick) {
    switch (tick) {
        case HeartbeatTick::PongTimeout: return "PONG timeout (5000 ms)";
        case HeartbeatTick::ActivityTimeout: return "receiver activity timeout: no video/cursor/PING (5000 ms)";
        default: return "";
    }
}
}  // namespace

void ShareScreenManager::Impl::MonitorLoop() {
    while (!monitorStop.load()) {
        clock->SleepFor(kMonitorInterval, monitorStop);
        if (monitorStop.load()) break;
        MonitorPass();
    }
}

void ShareScreenManager::Impl::MonitorPass() {
    // What the pass writes for the share (its peer's time-outs and the stops they lead to) is
    // bounded as its peer's packets are; the pass ends with the scope.
    const Logging::LineScope scope(RunLines());
    std::unique_lock lifecycle(lifecycleMutex);
    const TimePoint now = Now();
    negotiator->Poll(now);
    const std::uint64_t nowMs = MillisecondsSinceEpoch(now);

    HeartbeatTick tick = HeartbeatTick::None;
    std::function<void()> onDisconnect;
    {
        std::lock_guard lock(heartbeatMutex);
        tick = heartbeat.Tick(nowMs);
        onDisconnect = disconnectHandler;
    }
    std::string reason = HeartbeatFailure(tick);
    if (tick == HeartbeatTick::SendPing && !SendCommand(ScreenCommandKind::Ping, 0, 0, 0, 0, 0)) {
        reason = "PING send failed";
    }
    {
        std::lock_guard lock(heartbeatMutex);
        if (pongSendFailed) {
            reason = "PONG send failed";
            pongSendFailed = false;
        }
    }
    if (!reason.empty()) {
        Log("heartbeat disconnect triggered reason=" + reason);
        StopHeartbeat();
        renderWindow->Stop();
        if (receiving.load() || IsRemoteSenderStartPending()) RequestRemoteSenderStop();
        // The share manager closes the peer's connections beside the stops, so that a send
        // blocked on a peer that reads no more (a picture on a full Media connection) fails
        // at once instead of holding the stop for its time-out. The close waits for receive
        // threads that may wait for the engine's lock: the pass lets go of it before it
        // waits for the close.
        std::jthread disconnecting;
        if (onDisconnect) {
            disconnecting = std::jthread([lines = Logging::LineScope::Current(), onDisconnect] {
                const Logging::LineScope carried(lines);
                onDisconnect();
            });
        }
        StopSender(false);
        StopReceiver(false);
        if (IsRemoteSenderStartPending()) FailRemoteSenderStart();
        lifecycle.unlock();
        return;
    }
    if (EndExtendIfDisplayGone(nowMs)) {
        lifecycle.unlock();
        NotifyExtendDisplayLost();
        return;
    }

    const RtpV2TransportState state = rtpTransport.State();
    if (state == RtpV2TransportState::Connected && receiving.load() && IsRemoteSenderStartPending()) {
        StopRemoteSenderStartTimer();
        SetRemoteSenderStartState(RemoteSenderStartState::Started);
    }
    const bool negotiationTimeout =
        state == RtpV2TransportState::Connecting && ElapsedMs(nowMs, rtpStartMs.load()) > kRtpTimeoutMs;
    const bool videoTimeout = state == RtpV2TransportState::Connected && receiving.load() &&
                              ElapsedMs(nowMs, lastRtpVideoMs.load()) > kRtpTimeoutMs;
    const bool rtpFailed = state == RtpV2TransportState::Failed || negotiationTimeout || videoTimeout;
    if (sending.load()) {
        HandleTransportDecision(nowMs, state == RtpV2TransportState::Connected, rtpFailed);
    } else if (rtpFailed) {
        if (receiving.load() && receiverRtpRequired.load()) {
            // The sender closes its session as its share ends; Stop Client follows.
            QueueReceiverStop(rtpTransport.ClosedByPeer() ? "the peer closed RTP V2"
                                                          : "negotiated RTP V2 transport unavailable");
        } else {
            Log("RTP V2 unavailable/timeout; continuing on legacy TCP media");
            rtpTransport.ReportFailure();
            rtpTransport.Close();
            if (receiving.load()) SendCommand(ScreenCommandKind::RequestKeyFrame, 0, 0, 0, 0, 0);
        }
    }

    const bool tcpVideoTimeout = !sending.load() && receiving.load() &&
                                 receiverMediaTransport.load() == kTcpMediaTransport &&
                                 state != RtpV2TransportState::Connected &&
                                 ElapsedMs(nowMs, lastTcpVideoMs.load()) > kTcpVideoTimeoutMs;
    if (tcpVideoTimeout) QueueReceiverStop("TCP media stalled: no picture for 10000 ms");

    const bool windowClosed = receiverWindowClosed.exchange(false);
    std::string queued;
    {
        std::lock_guard lock(receiverStopMutex);
        queued.swap(queuedReceiverStopReason);
    }
    const bool windowGone = receiving.load() && !renderWindow->IsOpen();
    if (!windowClosed && !windowGone && queued.empty()) return;
    if (queued.empty()) queued = "receiver window closed";
    Log("receiver graceful stop reason=\"" + queued + "\"");
    renderWindow->Stop();
    if (receiving.load() || IsRemoteSenderStartPending()) RequestRemoteSenderStop();
    StopSender(false);
    StopReceiver(false);
    rtpTransport.Close();
    if (IsRemoteSenderStartPending()) FailRemoteSenderStart();
}

void ShareScreenManager::Impl::HandleTransportDecision(std::uint64_t nowMs, bool rtpConnected, bool rtpFailed) {
    const auto current = static_cast<MediaTransportDecision>(senderMediaTransport.load());
    if (current == MediaTransportDecision::RtpV2 && rtpFailed && !senderTransportGate.TcpAllowed()) {
        if (rtpTransport.ClosedByPeer()) {
            // The receiver ended the share and closed its session; its stop is on its way.
            Log("sender media transport ended: the peer closed RTP V2; stopping");
            StopSender(false);
            return;
        }
        // Nothing can carry the pictures any more: the share ends here and now, and the peer
        // hears of it (the failure, then Stop Client) instead of showing a frozen picture until
        // its own time-out.
        Log("sender media transport lost: RTP V2 failed and the stream allows no TCP fallback; stopping");
        rtpTransport.ReportFailure();
        StopSender(false);
        return;
    }
    if (current == MediaTransportDecision::RtpV2 && rtpFailed) {
        senderMediaTransport.store(static_cast<std::uint32_t>(MediaTransportDecision::Pending));
        StopSenderPipeline();
        senderTransportGate.Arm(nowMs, true, senderTransportGate.TcpAllowed());
        rtpReleasedForTcp = false;
    } else if (current != MediaTransportDecision::Pending) {
        return;
    }
    const MediaTransportDecision decision =
        senderTransportGate.Decide(nowMs, rtpConnected, rtpFailed, mediaConnectionReady.load());
    if (senderTransportGate.FellBackToTcp() && !rtpReleasedForTcp) {
        rtpTransport.ReportFailure();
        rtpTransport.Close();
        rtpReleasedForTcp = true;
    }
    if (decision == MediaTransportDecision::Failed) {
        Log("sender transport negotiation failed: no confirmed RTP or TCP; stopping without media");
        SendCommand(ScreenCommandKind::RequestStartFailed, 0, 0, 0, 0, activeRequestId.load());
        StopSender(false);
        return;
    }
    if (decision != MediaTransportDecision::RtpV2 && decision != MediaTransportDecision::Tcp) return;
    StartSenderPipeline();
    encoderSession->RequestKeyFrame();
    // Frames are taken from the store on: the line must not announce them earlier, as a frame
    // captured in between would be dropped while the log already says it is sent.
    senderMediaTransport.store(static_cast<std::uint32_t>(decision));
    Log(std::string("media transport selected=") +
        (decision == MediaTransportDecision::RtpV2 ? "RTP/SRTP V2" : "TCP (Media Ready confirmed)") +
        "; enabling image and cursor transmission");
}

void ShareScreenManager::Impl::StartHeartbeat(bool isSender) {
    const std::uint64_t nowMs = SteadyNowMilliseconds();
    {
        std::lock_guard lock(heartbeatMutex);
        heartbeat.Start(isSender, nowMs);
        pongSendFailed = false;
    }
    Log(std::string("heartbeat started role=") + (isSender ? "screen sender PING" : "screen receiver PONG") +
        " intervalMs=1000 timeoutMs=5000");
}

void ShareScreenManager::Impl::StopHeartbeat() {
    bool wasActive = false;
    {
        std::lock_guard lock(heartbeatMutex);
        wasActive = heartbeat.Stop();
        pongSendFailed = false;
    }
    if (wasActive) Log("heartbeat stopped");
}

void ShareScreenManager::Impl::QueueReceiverStop(const std::string& reason) {
    {
        std::lock_guard lock(receiverStopMutex);
        if (!queuedReceiverStopReason.empty()) return;
        queuedReceiverStopReason = reason;
    }
    Log("receiver stop queued reason=\"" + reason + "\"");
}

}  // namespace ShareScreen
