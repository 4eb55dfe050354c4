// Part of the engine: the sender's start, its negotiation and its output size.
#include <algorithm>
#include <cmath>

#include "ShareScreen/Picture/EngineTexts.h"
#include "ShareScreenManagerImpl.h"
#include "StartCommandFlags.h"

namespace ShareScreen {

namespace {
constexpr std::uint32_t kMinFps = 1;
constexpr std::uint32_t kMaxFps = 60;
// Serves as the floor for both the bitrate and its cap, so a lower request is raised to 20000000.
constexpr std::uint32_t kMinBitrate = 20000000;
constexpr std::uint32_t kRtpBitDepth = 8;
constexpr const char* kRtpTransport = "webrtc-rtp-v2";
constexpr const char* kTcpTransport = "tcp-media-v1";

// These flags go into each StartClient command; StartSender adds the others according to the
// codec, the negotiation and the transport.
constexpr std::uint32_t kFlagsAlways = kFlagTcpMedia | kFlagTimeSync;

std::string SizeText(std::uint32_t width, std::uint32_t height) {
    return std::to_string(width) + "x" + std::to_string(height);
}
}  // namespace

// Shrinks the source to fit the box, keeps its proportions and never enlarges it. 1366x768 in a
// box of 683x600 gives a scale of 0.5, so 683x384, and the width is rounded down to 682. An
// invalid input gives a default PictureSize, so callers have to test the result.
PictureSize FitWithin(std::uint32_t sourceWidth, std::uint32_t sourceHeight, std::uint32_t boxWidth,
                      std::uint32_t boxHeight) {
    if (!IsValidResolution(sourceWidth, sourceHeight) || !IsValidResolution(boxWidth, boxHeight)) return {};
    const double scale = std::min({1.0, static_cast<double>(boxWidth) / sourceWidth,
                                   static_cast<double>(boxHeight) / sourceHeight});
    const auto fit = [scale](std::uint32_t side) {
        // Clearing the lowest bit makes each side even, which NV12 needs because its chroma covers
        // blocks of 2x2 pixels. The floor of 2 below keeps a very thin picture from shrinking to
        // nothing.
        const auto scaled = static_cast<std::uint32_t>(std::trunc(side * scale)) & ~1u;
        return std::max<std::uint32_t>(2, scaled);
    };
    return {fit(sourceWidth), fit(sourceHeight)};
}

PrimaryDisplaySizeValue ShareScreenManager::Impl::PrimaryDisplaySize() { return components->PrimaryDisplaySize(); }

bool ShareScreenManager::Impl::StartLocalSender(const ShareScreenConfig& config, VideoNegotiationOperation operation,
                                                std::function<bool()> handshake) {
    // The methods called from here take lifecycleMutex again on the same thread, so it has to be a
    // recursive mutex.
    std::lock_guard lifecycle(lifecycleMutex);
    NoteRunLines();
    if (config.negotiated) return BeginSenderNegotiation(config, operation, std::move(handshake));
    return StartSender(config, 0, true, std::move(handshake));
}

// Offers this share to the peer instead of starting it. When the offer goes out, true means only
// that negotiation has begun; StartNegotiatedSender does the actual start with the agreed
// settings.
bool ShareScreenManager::Impl::BeginSenderNegotiation(const ShareScreenConfig& config,
                                                      VideoNegotiationOperation operation,
                                                      std::function<bool()> handshake) {
    std::lock_guard lifecycle(lifecycleMutex);
    // This has to come before controlHandshake is stored, since a stop that drops the negotiation
    // also clears the handshake.
    StopSender(false);
    ShareScreenConfig copy = config;
    // Width and height are made even here for extend as well, whereas StartSender rounds only the
    // mirrored size.
    copy.width = ResolveWidth(config.width) & ~1u;
    copy.height = ResolveHeight(config.height) & ~1u;
    copy.showVideoInfo = showVideoInfoSetting.load();
    // Copied rather than moved, because the fallback start below still needs the handshake.
    controlHandshake = handshake;
    const std::uint32_t requestId = NextRequestId();
    localSenderStartPending.store(true);
    if (negotiator->BeginAsSender(copy, requestId, operation, 0)) return true;
    // Stopped probes offer nothing, and the program is ending: no other start follows.
    if (capabilityProbeStop.stop_requested()) {
        Log("StartSender cancelled: capability probes stopped");
        EndLocalSenderStart(LocalSenderStartEnd::Ended);
        return false;
    }
    // Nothing to offer, or the offer could not be sent: the older, non-negotiated H.264 start,
    // still this start. Its caller hears a failure from the result, as from any start refused.
    copy.negotiated = false;
    copy.h264 = true;
    const bool started = StartSender(copy, 0, true, std::move(handshake));
    if (!started) EndLocalSenderStart(LocalSenderStartEnd::Ended);
    return started;
}

// Continues a start that BeginSenderNegotiation opened, with the handshake stored there. RTP is
// tried unless the agreed transport is plain TCP media.
bool ShareScreenManager::Impl::StartNegotiatedSender(const ShareScreenConfig& config, std::uint32_t requestId) {
    std::function<bool()> handshake;
    {
        std::lock_guard lifecycle(lifecycleMutex);
        handshake = controlHandshake;
    }
    return StartSender(config, requestId, config.transport != kTcpTransport, std::move(handshake));
}

// Prepares encoder, display and capture, then the transport, and only then tells the peer. Capture
// is running well before the end, but its pictures are dropped until sending is set. Each failure
// after the preparation undoes it, so a refused start leaves no capture or encoder running.
bool ShareScreenManager::Impl::StartSender(const ShareScreenConfig& caller, std::uint32_t requestId, bool useRtpV2,
                                           std::function<bool()> handshake) {
    std::lock_guard lifecycle(lifecycleMutex);
    // The negotiation is kept, because this start may be its result; a full stop would also forget
    // the stored handshake.
    StopSender(true);
    ShareScreenConfig config = caller;
    const auto codec = config.h264 ? ShareScreenCodec::H264 : ShareScreenCodec::H265;
    senderCodec.store(static_cast<std::uint32_t>(codec));
    showVideoInfoActive.store(config.showVideoInfo || showVideoInfoSetting.load());
    config.width = ResolveWidth(config.width);
    config.height = ResolveHeight(config.height);
    if (!config.isExtend) {
        config.width &= ~1u;
        config.height &= ~1u;
    }
    config.fps = std::clamp(config.fps, kMinFps, kMaxFps);
    // The cap is raised to the floor first, so the two limits can't cross. A bitrate of 5000000
    // with a cap of 0 becomes 20000000, and 50000000 with a cap of 30000000 becomes 30000000.
    config.bitrateCap = std::max(config.bitrateCap, kMinBitrate);
    config.bitrate = std::min(std::max(config.bitrate, kMinBitrate), config.bitrateCap);

    virtualDisplay = components->CreateVirtualDisplay();
    // The format must be set before TryResolutionTier starts the encoder.
    encoderSession->SetFormat(codec, config.profile, config.chroma);

    // A size from a peer's command reaches here unchecked: an invalid one gets no tier.
    std::vector<StreamResolution> tiers;
    // Only an extended display that was not negotiated may try smaller sizes. A negotiated one
    // gets a single tier, under the name Mirror too, because its size was agreed with the peer.
    if (config.isExtend && !config.negotiated) {
        tiers = BuildResolutionTiers(config.width, config.height);
    } else if (IsValidResolution(config.width, config.height)) {
        tiers.push_back({config.width, config.height, "Mirror"});
    }
    // The test has side effects: the first tier that passes leaves its encoder, display and
    // capture running, and a rejected one has cleaned up after itself. The search stops at the
    // first success, so just one tier is live.
    const auto chosen = std::find_if(tiers.begin(), tiers.end(), [&](const StreamResolution& tier) {
        return TryResolutionTier(tier, caller, config);
    });
    if (chosen == tiers.end()) {
        UndoSenderStart();
        Log("StartSender failed: no usable resolution tier");
        return false;
    }
    // From here on the chosen tier is the real size; the stored config and the StartClient command
    // must both carry it.
    config.width = chosen->width;
    config.height = chosen->height;
    Log(std::string("sender mode selected tier=") + chosen->name + " resolution=" + SizeText(config.width, config.height));

    nextFrameSequence.store(0);
    activeRequestId.store(requestId);
    {
        std::lock_guard lock(stateMutex);
        currentConfig = config;
    }
    encodeFailureCount.store(0);
    ResetStageStatistics();
    Log("StartSender requestId=" + std::to_string(requestId) + " " + DescribeShareScreenConfig(config));
    Log(SenderPipelineText(encoderSession->UsesVideoBackend(), config.chroma));

    // The handshake comes after the preparation, so the peer is not involved in a start that fails
    // locally. An empty handshake is skipped.
    if (handshake && !handshake()) {
        Log("StartSender failed: control handshake could not start after display preparation");
        UndoSenderStart();
        return false;
    }

    rtpStartMs.store(SteadyNowMilliseconds());
    // If RTP was negotiated there is no way back to TCP and a failed RTP start ends the share. In
    // the other cases the failure is tolerated and the peer is simply not offered RTP in the
    // flags.
    const bool rtpRequired = config.negotiated && config.transport == kRtpTransport;
    const bool rtpStarted = useRtpV2 && rtpTransport.StartSender(codec, config.fps, config.bitrate, requestId,
                                                                 RtcLocalAddress(), config.profile, config.chroma,
                                                                 kRtpBitDepth);
    if (rtpRequired && !rtpStarted) {
        rtpTransport.Close();
        UndoSenderStart();
        Log("StartSender failed: negotiated RTP V2 transport could not start; TCP fallback is not valid for this "
            "candidate");
        return false;
    }
    // The gate learns whether RTP is up and whether TCP may replace it. The transport stays
    // pending here, so frames are held back even after sending is set.
    senderTransportGate.Arm(SteadyNowMilliseconds(), rtpStarted, !rtpRequired);
    rtpReleasedForTcp = !rtpStarted;
    senderMediaTransport.store(static_cast<std::uint32_t>(MediaTransportDecision::Pending));

    std::uint32_t flags = kFlagsAlways;
    if (config.h264) flags |= kFlagH264;
    if (config.negotiated) flags |= kFlagNegotiated;
    if (showVideoInfoActive.load()) flags |= kFlagVideoInfo;
    if (rtpStarted) flags |= kFlagsRtpV2;
    if (SendCommand(ScreenCommandKind::StartClient, config.width, config.height, 0, flags, requestId)) {
        // Set only once the command has gone out. The release store pairs with the acquire loads
        // in the pipeline, so a thread that sees true also sees the config, codec and counters
        // written before.
        sending.store(true, std::memory_order_release);
        EndLocalSenderStart(LocalSenderStartEnd::Sending);
        StartHeartbeat(true);
        Log("StartSender prepared; media gated until RTP/TCP negotiation completes");
        NotifyServiceState();
        // The flag is lowered before the notification, so one requested start is reported once,
        // and only for its own request id.
        if (requestedSenderStart && requestedSenderStartId == requestId) {
            requestedSenderStart = false;
            NotifyRequestedSenderStarted();
        }
        return true;
    }
    StopSenderPipeline();
    UndoSenderStart();
    rtpTransport.Close();
    senderTransportGate.Reset();
    Log("StartSender failed: StartClient command not sent");
    return false;
}

// The order matters: capture needs the name of the attached display and the GPU device of the
// started encoder. On success all three keep running for the caller.
bool ShareScreenManager::Impl::TryResolutionTier(const StreamResolution& tier, const ShareScreenConfig& caller,
                                                 const ShareScreenConfig& config) {
    Log(std::string("sender mode attempt tier=") + tier.name + " resolution=" + SizeText(tier.width, tier.height) +
        " peer=" + SizeText(caller.width, caller.height));
    if (!encoderSession->Start(tier.width, tier.height, config.fps, config.bitrate, true)) {
        return RejectTier(tier, "H264 encoder: " + encoderSession->LastError());
    }
    if (config.isExtend && !virtualDisplay->Attach(tier.width, tier.height, config.placement)) {
        return RejectTier(tier, "virtual display: " + virtualDisplay->LastError());
    }
    if (!capture->Start(static_cast<int>(tier.width), static_cast<int>(tier.height), static_cast<int>(config.fps),
                        config.showCursor, VirtualDisplayName(), encoderSession->GpuDevice())) {
        return RejectTier(tier, "screen capture did not start");
    }
    return true;
}

// Always returns false, so that TryResolutionTier can log, clean up and refuse in one statement.
// The clean-up frees the encoder and the display for the next tier.
bool ShareScreenManager::Impl::RejectTier(const StreamResolution& tier, const std::string& reason) {
    Log(std::string("sender mode rejected tier=") + tier.name + " resolution=" + SizeText(tier.width, tier.height) +
        " reason=" + reason + "; trying next lower tier if available");
    UndoSenderStart();
    return false;
}

// Empty unless a display is attached; an empty name captures the primary display.
std::wstring ShareScreenManager::Impl::VirtualDisplayName() const {
    return virtualDisplay ? virtualDisplay->DeviceName() : std::wstring();
}

// Also called after a tier that failed at its first step, so the stops can reach parts that were
// not started. Capture, which uses the encoder's device and the display, goes first.
void ShareScreenManager::Impl::UndoSenderStart() {
    capture->Stop();
    encoderSession->Stop();
    if (virtualDisplay) virtualDisplay->Detach();
}

// With keepNegotiation the running share ends but the agreed settings and the stored handshake
// survive, as StartSender needs. Without it a pending local start ends too. It also cleans up when
// nothing was being sent, since a share can be half prepared.
void ShareScreenManager::Impl::StopSender(bool keepNegotiation) {
    std::lock_guard lifecycle(lifecycleMutex);
    bool startEnded = false;
    if (!keepNegotiation) {
        negotiator->Reset();
        controlHandshake = nullptr;
        requestedSenderStart = false;
        startEnded = EndLocalSenderStart(LocalSenderStartEnd::Ended);
    }
    senderMediaTransport.store(static_cast<std::uint32_t>(MediaTransportDecision::Pending), std::memory_order_release);
    senderTransportGate.Reset();
    // The exchange tells whether there was a live share. Only then are the heartbeat, the RTP
    // transport and the peer's StopClient command dealt with.
    const bool wasSending = sending.exchange(false);
    if (wasSending) {
        StopHeartbeat();
        // A stop queued for this share (its peer's connection closed before its Request Stop
        // Server came) must not end the next share at the monitor's next pass.
        std::lock_guard lock(receiverStopMutex);
        queuedReceiverStopReason.clear();
    }
    // The parts stop along the path of the picture: no new pictures, then no workers, then no
    // encoder. Stopping the encoder first would take it away from a worker still in a call.
    capture->Stop();
    StopSenderPipeline();
    encoderSession->Stop();
    if (virtualDisplay) virtualDisplay->Detach();
    if (!wasSending) {
        if (startEnded) NotifyServiceState();
        return;
    }
    rtpTransport.Close();
    // The id is taken and cleared in one step. The peer gets the old id, while a late FrameSize
    // for this share no longer matches.
    const std::uint32_t requestId = activeRequestId.exchange(0);
    Log("StopSender requestId=" + std::to_string(requestId));
    SendCommand(ScreenCommandKind::StopClient, 0, 0, 0, 0, requestId);
    NotifyServiceState();
}

// Fits the output into the size the receiver shows. True means the request was accepted, which
// includes cases where nothing changes; a failed restart ends the whole share, because the old
// encoder is already gone.
bool ShareScreenManager::Impl::HandleFrameSize(std::uint32_t width, std::uint32_t height, std::uint32_t requestId,
                                               std::uint32_t fps) {
    if (!sending.load(std::memory_order_acquire) || !IsValidResolution(width, height)) return false;
    const std::uint32_t active = activeRequestId.load();
    // A size meant for an earlier share must not resize the present one.
    if (requestId != active) {
        Log("FrameSize ignored: stale requestId=" + std::to_string(requestId) +
            " activeRequestId=" + std::to_string(active));
        return false;
    }
    ShareScreenConfig config;
    {
        std::lock_guard lock(stateMutex);
        config = currentConfig;
    }
    // A mirrored share is fitted from the display itself, so it can grow back. With a 1920x1080
    // display a box of 960x800 gives 960x540, and a later box of 1920x1080 gives the full size
    // again.
    PrimaryDisplaySizeValue source = PrimaryDisplaySize();
    // Extend can only shrink: its source is the output it already sends.
    if (config.isExtend) source = {config.width, config.height};
    const PictureSize output = FitWithin(source.width, source.height, width, height);
    if (!IsValidResolution(output.width, output.height)) {
        Log("FrameSize ignored: source display size unavailable");
        return false;
    }
    // Negotiated streams keep their size, yet the answer is true because the request itself was
    // valid.
    if (config.negotiated) {
        Log("StreamConfig ignored: fixed-for-epoch negotiated stream");
        return true;
    }
    // A frame rate of 0 means no change. This exit avoids a restart, and the key frame that comes
    // with it, for a request that alters nothing.
    if (output.width == config.width && output.height == config.height && (fps == 0 || fps == config.fps)) {
        Log("FrameSize unchanged contentPixels=" + SizeText(width, height) +
            " output=" + SizeText(output.width, output.height));
        return true;
    }
    Log("FrameSize reconfigure contentPixels=" + SizeText(width, height) +
        " source=" + SizeText(source.width, source.height) +
        " previousOutput=" + SizeText(config.width, config.height) +
        " output=" + SizeText(output.width, output.height));
    capture->Stop();
    StopSenderPipeline();
    encoderSession->Stop();
    if (fps != 0) config.fps = fps;
    config.width = output.width;
    config.height = output.height;
    encodeFailureCount.store(0);
    ResetStageStatistics();
    if (!encoderSession->Start(config.width, config.height, config.fps, config.bitrate, true)) {
        Log("FrameSize reconfigure failed: H264 encoder unavailable error=\"" + encoderSession->LastError() + "\"");
        StopSender(false);
        return false;
    }
    {
        // Stored only after the encoder has accepted the new size. The frame sequence is not
        // reset, so numbering runs on across the change.
        std::lock_guard lock(stateMutex);
        currentConfig = config;
    }
    const std::shared_ptr<IGpuVideoDevice> device = encoderSession->GpuDevice();
    if (!device) {
        Log("FrameSize reconfigure failed: GPU encoder device unavailable");
        StopSender(false);
        return false;
    }
    // The workers start before capture; until then EnqueueEncode refuses pictures because the stop
    // flag is still raised. The new send queue waits for a key frame, hence the request after
    // capture has started.
    StartSenderPipeline();
    if (capture->Start(static_cast<int>(config.width), static_cast<int>(config.height), static_cast<int>(config.fps),
                       config.showCursor, VirtualDisplayName(), device)) {
        encoderSession->RequestKeyFrame();
        Log("FrameSize reconfigure completed output=" + SizeText(config.width, config.height));
        return true;
    }
    Log("FrameSize reconfigure failed: receiver update or capture restart failed");
    StopSender(false);
    return false;
}

// The receiver's side of HandleFrameSize. It sends the id of the peer's share, which the sender
// compares with its active one.
bool ShareScreenManager::Impl::SendFrameSize(std::uint32_t width, std::uint32_t height) {
    if (!receiving.load(std::memory_order_acquire) || !IsValidResolution(width, height)) return false;
    const std::uint32_t requestId = peerRequestId.load();
    const bool sent = SendCommand(ScreenCommandKind::FrameSize, width, height, 0, 0, requestId);
    Log(std::string("FrameSize ") + (sent ? "sent" : "send failed") + " contentPixels=" + SizeText(width, height) +
        " requestId=" + std::to_string(requestId));
    return sent;
}

}  // namespace ShareScreen
