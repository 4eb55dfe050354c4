// Part of the engine: incoming control packets and Screen Commands.
#include "Network/Packet/PacketHeader.h"
#include "Protocol/Wire/RtpV2Signal.h"
#include "Protocol/Negotiation/VideoNegotiationJson.h"
#include "ShareScreenManagerImpl.h"
#include "StartCommandFlags.h"

namespace ShareScreen {

namespace {
// Sorts packets from the peer and turns them into starts, stops and answers. Pictures and cursor
// payloads go straight to their handlers; screen commands, RTP signals and negotiation messages
// are taken one at a time under lifecycleMutex. A screen command is parsed once and then
// dispatched by kind, with the two long cases, starting a receiver and starting a sender, in
// functions of their own. Request ids tie an answer to the request it belongs to, and the
// negotiator decides whether a start must keep to an agreed format or may use the plain defaults.
constexpr auto kImageFramePacket = static_cast<std::uint32_t>(Network::PacketType::ImageFrame);
constexpr auto kMouseCursorPacket = static_cast<std::uint32_t>(Network::PacketType::MouseCursor);
constexpr auto kScreenCommandPacket = static_cast<std::uint32_t>(Network::PacketType::ScreenCommand);
constexpr auto kVideoNegotiationPacket = static_cast<std::uint32_t>(Network::PacketType::VideoNegotiation);
constexpr auto kRtpSignalPacket = static_cast<std::uint32_t>(Network::PacketType::RtpV2Signaling);

constexpr std::uint32_t kMaxStreamConfigFps = 60;
constexpr const char* kRtpTransport = "webrtc-rtp-v2";

// All the asked bits must be set, not just one of them. With flags 01 and bits 11 the masked value
// is 01, which differs from 11, so a mask of several bits such as kFlagsRtpV2 fails when only part
// of it is there.
bool Has(std::uint32_t flags, std::uint32_t bits) { return (flags & bits) == bits; }
}  // namespace

// A true result means the packet was consumed, even if it was malformed or ignored. False comes
// back for a type not handled here, or as the negotiator's own answer to a message.
bool ShareScreenManager::Impl::HandlePacket(std::uint32_t type, const std::vector<std::uint8_t>& payload,
                                            StartServerConsent consent) {
    if (type == kImageFramePacket) {
        // Once RTP is connected, pictures over TCP are dropped, so the decode queue is not fed
        // from both transports at once. The packet still counts as handled.
        if (!rtpTransport.IsConnected()) HandleTcpVideoFrame(payload);
        return true;
    }
    if (type == kMouseCursorPacket) {
        HandleCursorPayload(payload, CursorPath::Connection);
        return true;
    }
    if (type != kScreenCommandPacket && type != kVideoNegotiationPacket && type != kRtpSignalPacket) return false;
    // Only the session's Control connection delivers these: a sign that the peer is there.
    NotePeerPacket();
    NoteRunLines();
    // Held until the return, so a handler's state checks and the start or stop that follows them
    // form one step for the other holders of this lock. Pictures and cursor payloads returned
    // above and do not wait here.
    std::lock_guard lifecycle(lifecycleMutex);
    if (type == kScreenCommandPacket) return HandleScreenCommand(payload, consent);
    if (type == kRtpSignalPacket) {
        ShareScreenRtpSignal signal;
        std::string reason;
        if (ParseRtpV2Signal(payload, signal, &reason)) {
            rtpTransport.HandleSignal(signal);
        } else {
            Log("RTC signaling rejected reason=" + reason);
        }
        return true;
    }
    VideoNegotiationMessage message;
    std::string reason;
    if (!ParseVideoNegotiationMessage(payload, message, &reason)) {
        Log("[Receive][TCP] Video Negotiation rejected reason=" + reason);
        return true;
    }
    // A message that arrives during a running share with no active negotiation is swallowed. With
    // no share running it goes on to the negotiator, even when nothing is being negotiated yet.
    if (!negotiator->IsActive() && (sending.load() || receiving.load())) return true;
    Log(std::string("[Receive][TCP] Video Negotiation ") + VideoNegotiationMessageTypeName(message.type) +
        " requestId=" + std::to_string(message.requestId) + " epoch=" + std::to_string(message.streamEpoch));
    const bool result = negotiator->HandleMessage(message);
    // Pictures decoded before the commit are held back by DeliverDecodedPicture. Showing the held
    // one now spares the window from staying empty until another picture arrives, which on a still
    // screen can take a while. IsCommitted is asked as well because receiving the message does not
    // prove that the negotiator took it.
    if (message.type == VideoNegotiationMessageType::VideoCommit && negotiator->IsCommitted()) PresentTrialPicture();
    return result;
}

bool ShareScreenManager::Impl::HandleScreenCommand(const std::vector<std::uint8_t>& payload,
                                                   StartServerConsent consent) {
    ScreenCommand command;
    if (!ParseScreenCommand(payload, command)) {
        Log("command ignored: malformed payload bytes=" + std::to_string(payload.size()));
        return true;
    }
    const std::uint32_t id = command.requestId;
    // Worked out once for the three answer kinds below. An answer counts only while a start is
    // pending and its id fits, so a late answer to an earlier request changes nothing.
    const bool answersPendingStart = IsRemoteSenderStartPending() && MatchesCurrentRequest(id);
    switch (command.kind) {
        case ScreenCommandKind::StartClient:
            HandleStartClient(command);
            break;
        case ScreenCommandKind::StopClient:
            StopReceiver(false);
            break;
        case ScreenCommandKind::RequestStartServer:
            HandleRequestStartServer(command, consent);
            break;
        case ScreenCommandKind::RequestStopServer:
            StopSender(false);
            break;
        case ScreenCommandKind::Ping: {
            // The decision is made under heartbeatMutex but the Pong is sent after its release, so
            // a slow send does not hold up other users of the heartbeat. The lock is taken again
            // only to note a failed send.
            bool answer = false;
            {
                std::lock_guard lock(heartbeatMutex);
                answer = heartbeat.OnPing(SteadyNowMilliseconds());
            }
            if (answer && !SendCommand(ScreenCommandKind::Pong, 0, 0, 0, 0, id)) {
                std::lock_guard lock(heartbeatMutex);
                pongSendFailed = true;
            }
            break;
        }
        case ScreenCommandKind::Pong: {
            // Read before the lock, so that waiting for the mutex does not make the Pong look
            // later than it was.
            const std::uint64_t nowMs = SteadyNowMilliseconds();
            std::lock_guard lock(heartbeatMutex);
            heartbeat.OnPong(nowMs);
            break;
        }
        case ScreenCommandKind::RequestStartAccepted:
            if (!answersPendingStart) break;
            Log("RequestStartAccepted matched requestId=" + std::to_string(id));
            // An acceptance without this flag announces a plain start, so the negotiation prepared
            // on this side is dropped.
            if (!Has(command.flags, kFlagNegotiated)) negotiator->Reset();
            TransitionRemoteSenderStart(RemoteSenderStartState::Accepted);
            break;
        case ScreenCommandKind::RequestStartRejected:
        // Both answers end the pending start with the same clean-up and differ only in the state
        // they leave, Rejected or StartFailed.
        case ScreenCommandKind::RequestStartFailed: {
            if (!answersPendingStart) break;
            const bool rejected = command.kind == ScreenCommandKind::RequestStartRejected;
            Log(std::string(rejected ? "RequestStartRejected" : "RequestStartFailed") +
                " matched requestId=" + std::to_string(id));
            negotiator->Reset();
            StopRemoteSenderStartTimer();
            TransitionRemoteSenderStart(rejected ? RemoteSenderStartState::Rejected
                                                 : RemoteSenderStartState::StartFailed);
            peerRequestId.store(0);
            break;
        }
        case ScreenCommandKind::RequestKeyFrame:
            encoderSession->RequestKeyFrame();
            break;
        case ScreenCommandKind::FrameSize:
            // The flags and bitrate fields must be zero for this kind. The final 0 passed on says
            // that no stream value came with the size; StreamConfig below passes 1 to 60 in that
            // place.
            if (command.flags == 0 && command.bitrate == 0 && IsValidResolution(command.width, command.height)) {
                HandleFrameSize(command.width, command.height, id, 0);
            } else {
                Log("FrameSize ignored: invalid command fields");
            }
            break;
        case ScreenCommandKind::StreamConfig:
            if (command.flags != 0 || command.bitrate != 0) break;
            if (command.streamConfigValue >= 1 && command.streamConfigValue <= kMaxStreamConfigFps) {
                HandleFrameSize(command.width, command.height, id, command.streamConfigValue);
            }
            break;
        case ScreenCommandKind::VideoInfo:
            if (command.width != 0 || command.height != 0 || command.bitrate != 0) break;
            // A bit other than kFlagVideoInfo makes the command void, so a newer or damaged form
            // is not half obeyed.
            if ((command.flags & ~kFlagVideoInfo) != 0) break;
            if (receiving.load()) renderWindow->SetVideoInfoVisible(Has(command.flags, kFlagVideoInfo));
            break;
        case ScreenCommandKind::TimeSyncRequest: {
            // Only a sending side answers, and a request with a zero id or a zero origin time is
            // dropped.
            if (!sending.load() || id == 0 || command.originTimeUs == 0) break;
            // The asker's own time goes back unchanged beside the times of arrival and departure
            // here, so time spent on this side can be told apart from time on the way.
            const std::uint64_t receiveUs = SteadyNowMicroseconds();
            const std::uint64_t transmitUs = SteadyNowMicroseconds();
            SendScreenCommand(MakeTimeSyncCommand(ScreenCommandKind::TimeSyncResponse, id, command.originTimeUs,
                                                  receiveUs, transmitUs));
            break;
        }
        case ScreenCommandKind::TimeSyncResponse:
            HandleTimeSyncResponse(command);
            break;
        default:
            break;
    }
    return true;
}

// Runs with lifecycleMutex held by HandlePacket. The early checks come before the receiver's
// stored settings are touched; after them the settings are stored, RTP and the window are started,
// and only then is the pending request marked as Started.
void ShareScreenManager::Impl::HandleStartClient(const ScreenCommand& command) {
    const std::uint32_t id = command.requestId;
    if (negotiator->IsSenderActive()) {
        Log("StartClient ignored: local sender negotiation already active");
        return;
    }
    const bool negotiated = Has(command.flags, kFlagNegotiated);
    // A negotiated start must repeat the size and codec of the accepted offer. On a mismatch the
    // command is dropped and a running receiver stays as it is.
    if (negotiated && !negotiator->MatchesAcceptedOffer(command.width, command.height, Has(command.flags, kFlagH264))) {
        Log("StartClient rejected: negotiated candidate mismatch");
        return;
    }
    // A plain start brings no commit, and DeliverDecodedPicture would hold its pictures back if a
    // negotiation stayed active.
    if (!negotiated) negotiator->Reset();
    const bool pending = IsRemoteSenderStartPending();
    const bool matches = MatchesCurrentRequest(id);
    // While a start is pending, only its own id gets through: with request 7 pending, a start
    // carrying 8 is ignored. With nothing pending, id 0 passes as an unrequested start, and
    // another id must still match the current request.
    if (pending && !matches) {
        Log("StartClient ignored: requestId does not match pending remote sender start requestId=" +
            std::to_string(id));
        return;
    }
    if (!pending && id != 0 && !matches) {
        Log("StartClient ignored: stale requestId=" + std::to_string(id));
        return;
    }
    if (!Has(command.flags, kFlagTcpMedia)) {
        Log("StartClient rejected: missing TcpMedia capability required by Mac V2");
        RequestRemoteSenderStop();
        FailRemoteSenderStart();
        return;
    }
    if (!IsValidResolution(command.width, command.height)) {
        RequestRemoteSenderStop();
        FailRemoteSenderStart();
        return;
    }
    // A negotiated start replaces the running receiver. A plain one is only a size hint: if
    // 1920x1080 is announced while 1280x720 is active, the difference is logged and the decoder
    // goes on, since the actual size is read from the stream.
    if (receiving.load()) {
        if (negotiated) {
            StopReceiver(true);
        } else {
            if (command.width != receiverWidth.load() || command.height != receiverHeight.load()) {
                Log("StartClient size hint retained without decoder reset hint=" + std::to_string(command.width) +
                    "x" + std::to_string(command.height) + " activeSps=" + std::to_string(receiverWidth.load()) +
                    "x" + std::to_string(receiverHeight.load()));
            }
            return;
        }
    }
    if (sending.load()) return;

    const VideoStreamConfiguration selected = negotiated ? negotiator->SelectedConfiguration()
                                                         : VideoStreamConfiguration{};
    // When this is true there is no way back to TCP: HandleTcpVideoFrame drops its pictures, and a
    // failed RTP set-up below ends the session.
    const bool rtpNegotiated = negotiated && selected.transport == kRtpTransport;
    receiverCodec.store(static_cast<std::uint32_t>(negotiated ? selected.codec : ShareScreenCodec::H264));
    receiverRtpRequired.store(rtpNegotiated);
    receiverTcpVideoIgnored.store(false);
    renderWindow->SetVideoInfoVisible(Has(command.flags, kFlagVideoInfo));
    // Stored before the receiver starts, because the picture handlers compare incoming sizes with
    // these values as soon as receiving is true.
    receiverWidth.store(command.width);
    receiverHeight.store(command.height);
    receiverWindowClosed.store(false);
    incomingStreamArmed.store(true);
    decoderSession->SetNegotiatedFormat(selected, negotiated);

    // The RTP V2 set-up (offer, answer, ICE, DTLS) needs no window: it starts first and runs
    // beside the window's start. A picture that came before the window opened would be
    // dropped like any before a receiver starts; the set-up takes longer than the window.
    const bool rtpFlags = Has(command.flags, kFlagsRtpV2);
    const auto codec = static_cast<ShareScreenCodec>(receiverCodec.load());
    // The defaults of a configuration are the older stream's main profile, 4:2:0, 8 bits.
    const bool rtpStarted = rtpFlags && rtpTransport.StartReceiver(id, RtcLocalAddress(), codec, selected.profile,
                                                                   selected.chroma, selected.bitDepth);
    const bool started = StartReceiver(command.width, command.height);
    const std::uint64_t nowMs = SteadyNowMilliseconds();
    // Both clocks begin at this start, so a stretch without RTP video is not measured from an
    // earlier session. The sequence goes back to 0, which also makes OnRtpVideoFrame log its first
    // three pictures again.
    rtpStartMs.store(nowMs);
    lastRtpVideoMs.store(nowMs);
    rtpAccessUnitSequence.store(0);
    if (!started) {
        // RTP was started ahead of the window, so it has to be closed here when the receiver does
        // not come up.
        if (rtpFlags) rtpTransport.Close();
        RequestRemoteSenderStop();
        StopReceiver(false);
        if (pending && matches) {
            TransitionRemoteSenderStart(RemoteSenderStartState::StartFailed);
            peerRequestId.store(0);
        }
        return;
    }
    if (rtpNegotiated && !rtpFlags) {
        Log("StartClient rejected: negotiated RTP V2 flags are missing");
        RequestRemoteSenderStop();
        StopReceiver(false);
        FailRemoteSenderStart();
        return;
    }
    if (rtpFlags) {
        if (!rtpStarted) {
            rtpTransport.Close();
            // Without RTP a plain start carries on over TCP, while a negotiated one has to stop
            // because its transport was agreed on.
            if (rtpNegotiated) {
                Log("RTP V2 receiver unavailable; negotiated session stopped without TCP fallback");
                RequestRemoteSenderStop();
                StopReceiver(false);
                FailRemoteSenderStart();
                return;
            }
            Log("RTP V2 receiver unavailable; using legacy TCP media fallback");
        }
    }
    if (pending && matches) {
        StopRemoteSenderStartTimer();
        TransitionRemoteSenderStart(RemoteSenderStartState::Started);
    }
    // Sent only once the receiver is running, so trial pictures sent in reply find a decoder and a
    // window.
    if (negotiated) negotiator->SendProbeReady();
    if (Has(command.flags, kFlagTimeSync)) StartTimeSync();
}

// Each path that refuses or fails sends an answer with the request's id. Accepted goes out before
// the sender is started, so a later failure needs a second message, RequestStartFailed.
void ShareScreenManager::Impl::HandleRequestStartServer(const ScreenCommand& command, StartServerConsent consent) {
    const std::uint32_t id = command.requestId;
    if (!Has(command.flags, kFlagTcpMedia)) {
        SendCommand(ScreenCommandKind::RequestStartRejected, 0, 0, 0, 0, id);
        return;
    }
    if (sending.load() || receiving.load() || IsRemoteSenderStartPending() || negotiator->IsActive()) {
        Log("RequestStartServer rejected: sender/receiver already active");
        SendCommand(ScreenCommandKind::RequestStartRejected, 0, 0, 0, 0, id);
        return;
    }
    // Decided here, under the lock that every start and stop takes: the engine may have gone
    // idle after the share manager saw it busy and let the request through unasked.
    if (consent == StartServerConsent::Absent) {
        Log("RequestStartServer rejected: not approved on this PC requestId=" + std::to_string(id));
        SendCommand(ScreenCommandKind::RequestStartRejected, 0, 0, 0, 0, id);
        return;
    }
    Log(std::string("RequestStartServer accepted consent=") +
        (consent == StartServerConsent::ApprovedByUser ? "user" : "invitation") + " requestId=" + std::to_string(id));
    // Set before the start is tried and taken back on both failure paths below.
    requestedSenderStart = true;
    requestedSenderStartId = id;
    const bool negotiated = Has(command.flags, kFlagNegotiated);
    SendCommand(ScreenCommandKind::RequestStartAccepted, 0, 0, 0, negotiated ? kFlagNegotiated : 0, id);
    ShareScreenConfig config = ShareScreenConfigFromCommand(command, [this] { return PrimaryDisplaySize(); });
    if (negotiated) {
        const PrimaryDisplaySizeValue primary = PrimaryDisplaySize();
        // A negotiated share uses this display's size instead of the one in the command. Clearing
        // the lowest bit makes each side even: 1367x769 becomes 1366x768.
        config.width = primary.width & ~1u;
        config.height = primary.height & ~1u;
        config.showVideoInfo = showVideoInfoSetting.load();
        controlHandshake = nullptr;
        if (!negotiator->BeginAsSender(config, id, VideoNegotiationOperation::Mirror, id)) {
            requestedSenderStart = false;
            SendCommand(ScreenCommandKind::RequestStartFailed, 0, 0, 0, 0, id);
        }
        return;
    }
    // The size comes from the peer: one no display can have fails like any other start.
    if (!IsValidResolution(config.width, config.height) ||
        !StartSender(config, id, Has(command.flags, kFlagsRtpV2), nullptr)) {
        Log("RequestStartServer failed: StartSender failed");
        requestedSenderStart = false;
        SendCommand(ScreenCommandKind::RequestStartFailed, 0, 0, 0, 0, id);
    }
}

}  // namespace ShareScreen
