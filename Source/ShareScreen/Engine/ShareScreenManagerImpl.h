#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Logging/LineLimit.h"
#include "Logging/LineScope.h"
#include "Protocol/Wire/RemoteSenderStartState.h"
#include "Protocol/Wire/ScreenCommand.h"
#include "Protocol/Negotiation/ShareScreenConfig.h"
#include "Protocol/Timing/TimeSync.h"
#include "Protocol/Negotiation/VideoNegotiator.h"
#include "Rtp/Transport/RtpV2Transport.h"
#include "Clock/EngineClock.h"
#include "ShareScreen/EngineComponents.h"
#include "ShareScreen/Picture/GpuBgraToNv12.h"
#include "ShareScreen/Engine/Policy/CursorMarks.h"
#include "ShareScreen/Engine/Policy/HeartbeatState.h"
#include "ShareScreen/Engine/Policy/ReceiveAdmissionPolicy.h"
#include "ShareScreen/Engine/Policy/ResolutionTiers.h"
#include "SenderPipeline.h"
#include "ShareScreen/Engine/Policy/SenderTransportGate.h"
#include "ShareScreen/ShareScreenManager.h"
#include "ShareScreen/Engine/Policy/StageStatistics.h"

namespace ShareScreen {

// The pipeline stages whose rates the engine records, in the order of their windows.
enum class EngineStage : std::size_t {
    Capture = 0,
    CaptureNv12,
    Encode,
    Send,
    Receive,
    Decode,
    DecodeNoOutput,
    DecodeDrop,
    Count,
};

// Lock order: lifecycleMutex first; every other engine lock is taken inside it or alone,
// never around a call that takes lifecycleMutex. Handlers are copied under their lock and
// called after it is released, so a handler may call back into the engine.
// Callbacks installed into the components capture `this`: every thread that runs them is
// joined (or its component stopped) before the Impl goes away.
class ShareScreenManager::Impl {
public:
    using PacketSender = ShareScreenManager::PacketSender;
    using TimePoint = EngineClock::TimePoint;

    explicit Impl(ShareScreenManagerOptions options);
    ~Impl();

    // Shared helpers.
    void Log(const std::string& text) const;
    // A line of a share's per-packet kind, through sharePacketLines.
    void LogSharePacketLine(std::string_view kind, const std::string& text);
    bool SendCommand(ScreenCommandKind kind, std::uint32_t width, std::uint32_t height, std::uint32_t bitrate,
                     std::uint32_t flags, std::uint32_t requestId);
    bool SendScreenCommand(const ScreenCommand& command);
    bool SendVideoNegotiationMessage(const VideoNegotiationMessage& message);
    bool SendRtpSignal(const ShareScreenRtpSignal& signal);
    void NotePeerPacket();
    void NoteIncomingActivity();
    void NotifyServiceState();
    void NotifyRequestedSenderStarted();
    // Ends this PC's own sender start, once: false when none was pending.
    bool EndLocalSenderStart(LocalSenderStartEnd how);
    PacketSender CopyControlSender();
    PacketSender CopyMediaSender();
    std::string RtcLocalAddress();
    TimePoint Now() { return clock->Now(); }
    std::uint64_t SteadyNowMilliseconds() { return MillisecondsSinceEpoch(clock->Now()); }
    std::uint64_t SteadyNowMicroseconds() { return MicrosecondsSinceEpoch(clock->Now()); }
    std::uint32_t ResolveWidth(std::uint32_t width);
    std::uint32_t ResolveHeight(std::uint32_t height);
    // Incremented before use and again when the result is 0.
    std::uint32_t NextRequestId();
    static std::uint32_t NextRequestId(std::atomic<std::uint32_t>& counter);
    static const char* YesNo(bool value) { return value ? "YES" : "NO"; }

    // Settings and state set through the facade.
    void SetControlSender(PacketSender sender);
    void SetMediaSender(PacketSender sender);
    void SetCursorSender(PacketSender sender);
    void SetRtcAddresses(std::string localAddress, std::string remoteAddress);
    void SetNetworkAdapterKind(std::wstring kind, bool mediaConnection);
    void SetServiceStateHandler(std::function<void(bool)> handler);
    void SetRequestedSenderStartedHandler(std::function<void()> handler);
    void SetLocalSenderStartEndedHandler(std::function<void(LocalSenderStartEnd)> handler);
    void SetRemoteSenderStartStateHandler(std::function<void(RemoteSenderStartState)> handler);
    void SetDisconnectHandler(std::function<void()> handler);
    void SetExtendDisplayLostHandler(std::function<void()> handler);

    // Capabilities, video information status and statistics.
    VideoCapabilities BuildLocalCapabilities(VideoCapabilityDirection direction, VideoNegotiationOperation operation,
                                             std::uint32_t requestId, const ShareScreenConfig& config);
    void SetPerformancePriority(bool enabled);
    void SetShowVideoInfo(bool show);
    VideoInfoStatus GetVideoInfoStatus();
    void RecordStage(EngineStage stage, TimePoint now, std::uint64_t bytes, double valueMs,
                     const std::string& details);
    void ResetStageStatistics();
    StageStatistics& Stage(EngineStage stage) { return stageStatistics[static_cast<std::size_t>(stage)]; }

    // Sender start, stop and output size (EngineSenderStart.cpp).
    // The facade's Extend and Mirror starts.
    bool StartLocalSender(const ShareScreenConfig& config, VideoNegotiationOperation operation,
                          std::function<bool()> handshake);
    bool BeginSenderNegotiation(const ShareScreenConfig& config, VideoNegotiationOperation operation,
                                std::function<bool()> handshake);
    bool StartSender(const ShareScreenConfig& config, std::uint32_t requestId, bool useRtpV2,
                     std::function<bool()> handshake);
    bool StartNegotiatedSender(const ShareScreenConfig& config, std::uint32_t requestId);
    void StopSender(bool keepNegotiation);
    bool HandleFrameSize(std::uint32_t width, std::uint32_t height, std::uint32_t requestId, std::uint32_t fps);
    bool SendFrameSize(std::uint32_t width, std::uint32_t height);
    PrimaryDisplaySizeValue PrimaryDisplaySize();

    // Sender pipeline (EngineSenderPipeline.cpp).
    void OnCapturedFrame(CapturedFrame frame);
    void EnqueueEncode(Nv12Frame frame, TimePoint capturedAt);
    void EncodeFrame(QueuedNv12Frame entry);
    void EnqueueSend(EncodedFramePacket packet);
    void SendEncodedFrame(const EncodedFramePacket& packet);
    void EncodeWorkerLoop();
    void SendWorkerLoop();
    void StartSenderPipeline();
    void StopSenderPipeline();
    bool SendCursorImage(const ShareScreenCursorImage& image);
    bool SendCursorState(const ShareScreenCursorState& state);

    void StopReceiver(bool keepNegotiation);

    // Packets.
    bool HandlePacket(std::uint32_t type, const std::vector<std::uint8_t>& payload, StartServerConsent consent);
    bool HandleScreenCommand(const std::vector<std::uint8_t>& payload, StartServerConsent consent);
    void HandleStartClient(const ScreenCommand& command);
    void HandleRequestStartServer(const ScreenCommand& command, StartServerConsent consent);

    // Monitor and heartbeat.
    void MonitorLoop();
    void MonitorPass();
    void HandleTransportDecision(std::uint64_t nowMs, bool rtpConnected, bool rtpFailed);
    void StartHeartbeat(bool isSender);
    void StopHeartbeat();
    void QueueReceiverStop(const std::string& reason);
    // Ends a running Extend whose virtual display has gone (looked at every 500 ms); true
    // when it did, and NotifyExtendDisplayLost is then due once the lifecycle lock is released.
    bool EndExtendIfDisplayGone(std::uint64_t nowMs);
    void NotifyExtendDisplayLost();

    // Receiver: lifecycle, decode queue, incoming pictures and cursor, decoding and
    // presentation, time synchronisation and key-frame requests.
    bool StartReceiver(std::uint32_t width, std::uint32_t height);
    bool IsReceiving() const { return receiving.load(); }
    void StartDecodeWorker();
    void StopDecodeWorker();
    void DecodeWorkerLoop();
    void EnqueueDecode(const MediaFrameHeader& header, const std::uint8_t* data, std::size_t size,
                       TimePoint receivedAt, ReceivedPicture picture);
    void FlushDecodeQueueForNewSize();
    void OnRtpVideoFrame(ShareScreenCodec codec, const std::vector<std::uint8_t>& accessUnit);
    void HandleTcpVideoFrame(const std::vector<std::uint8_t>& payload);
    using CursorPath = ShareScreen::CursorPath;  // where a cursor message came from
    void HandleCursorPayload(const std::vector<std::uint8_t>& payload, CursorPath path);
    void ArmReceiver();
    void ResetCursorCache();
    void ReplayCursorToRenderWindow();
    void DecodeFrame(DecodeQueueEntry frame);
    bool DropWhileAwaitingRecovery(const DecodeQueueEntry& frame, TimePoint now, double queueMs);
    bool ResetDecoderIfNeeded(const DecodeQueueEntry& frame);
    void ResetDecodeRecovery();
    void DeliverDecodedPicture(Nv12Frame picture, ShareScreenCodec codec);
    void PresentTrialPicture();
    void PresentPicture(Nv12Frame picture, ShareScreenCodec codec);
    void StartTimeSync();
    void SendTimeSyncRequest();
    void HandleTimeSyncResponse(const ScreenCommand& response);
    bool RequestKeyFrame(const char* reason);
    void ResetKeyFrameThrottle();

    // Remote sender start state.
    bool IsRemoteSenderStartPending() const;
    bool MatchesCurrentRequest(std::uint32_t requestId) const;
    void SetRemoteSenderStartState(RemoteSenderStartState to);
    bool TransitionRemoteSenderStart(RemoteSenderStartState to);
    // The state change of a transition, without its notification.
    bool ExchangeRemoteSenderStartState(RemoteSenderStartState to);
    void NotifyRemoteSenderStartState(RemoteSenderStartState state);
    bool RequestRemoteSenderStart(const ShareScreenConfig& config, std::uint16_t cursorUdpPort);
    void StartRemoteSenderStartTimer(std::uint32_t requestId);
    void RemoteSenderStartTimerLoop(std::uint32_t requestId);
    void StopRemoteSenderStartTimer();
    bool RequestRemoteSenderStop();
    void CancelRemoteSenderStart();
    void FailRemoteSenderStart();

    const std::shared_ptr<EngineClock> clock;
    const std::shared_ptr<IEngineComponents> components;
    const bool advertiseRtpV2;

    // Guarded by stateMutex.
    std::mutex stateMutex;
    PacketSender controlSender;
    PacketSender mediaSender;
    PacketSender cursorSender;
    std::function<void(bool)> serviceStateHandler;
    std::function<void(RemoteSenderStartState)> remoteSenderStartStateHandler;
    std::function<void()> requestedSenderStartedHandler;
    std::function<void(LocalSenderStartEnd)> localSenderStartEndedHandler;
    std::function<void()> extendDisplayLostHandler;
    ShareScreenConfig currentConfig;
    std::string rtcLocalAddress;
    std::wstring controlAdapterKind = L"N/A";
    std::wstring mediaAdapterKind = L"N/A";

    // Start and stop of both roles, and the handling of 'SCVN', 'SCRC' and 'SCRT'.
    std::recursive_mutex lifecycleMutex;
    // Guarded by lifecycleMutex: the peer's Request Start Server that this engine accepted
    // and whose sender start is still to come.
    bool requestedSenderStart = false;
    std::uint32_t requestedSenderStartId = 0;
    // A sender start this PC began (its negotiation, or the older start) has not got its sender
    // running yet: its end is reported as not running, as a running sender's stop is, and to the
    // local sender start's handler. Changed only through EndLocalSenderStart once set.
    std::atomic<bool> localSenderStartPending{false};

    // Flags and counters.
    std::atomic<bool> sending{false};
    std::atomic<bool> receiving{false};
    std::atomic<bool> incomingStreamArmed{false};
    // The lines of cursor messages that came while the engine was only armed: any host's Offer
    // arms it while no share runs, and its cursor messages follow at its will. The first lines of
    // each kind leave room for the few a share sends before its receiver starts, many times over.
    static constexpr std::size_t kArmedCursorLineBurst = 20;
    Logging::LineLimits armedCursorLines{kArmedCursorLineBurst};
    // The lines a share's peer causes with each packet it sends (a cursor message, a picture the
    // receiver cannot take): it sends as many as it likes, so after the first of each kind they
    // come once a minute (LogSharePacketLine).
    static constexpr std::size_t kSharePacketLineBurst = 20;
    Logging::LineLimits sharePacketLines{kSharePacketLineBurst};
    // The line scope of whoever last drove the engine's share (the peer's Control packets, which
    // the share manager bounds while no user consented to the share; none for this PC's own
    // starts), which the monitor's passes open, so that what a share's peer makes them write
    // (its time-outs, its stops) is bounded as the peer's packets are (NoteRunLines, RunLines).
    void NoteRunLines();
    Logging::LineScope::Carried RunLines();
    std::mutex runLinesMutex;
    Logging::LineScope::Carried runLines;  // under runLinesMutex
    std::atomic<std::uint32_t> senderMediaTransport{0};  // 0 none yet, 1 RTP V2, 2 TCP media
    std::atomic<std::uint32_t> receiverMediaTransport{0};
    std::atomic<bool> receiverRtpRequired{false};
    std::atomic<bool> receiverTcpVideoIgnored{false};
    std::atomic<bool> mediaConnectionReady{false};
    std::atomic<std::uint32_t> requestIdCounter{0};
    std::atomic<std::uint32_t> activeRequestId{0};
    std::atomic<std::uint32_t> peerRequestId{0};
    std::atomic<std::uint32_t> remoteRequestIdCounter{0};
    std::atomic<RemoteSenderStartState> remoteSenderStartState{RemoteSenderStartState::Idle};
    std::atomic<std::uint32_t> senderCodec{1};
    std::atomic<std::uint32_t> receiverCodec{1};
    std::atomic<std::uint32_t> nextFrameSequence{0};
    std::atomic<std::uint32_t> encodeFailureCount{0};
    std::atomic<bool> showVideoInfoSetting{false};
    std::atomic<bool> showVideoInfoActive{false};
    std::atomic<bool> performancePriority{false};
    std::atomic<std::uint32_t> receiverWidth{0};
    std::atomic<std::uint32_t> receiverHeight{0};
    std::atomic<std::uint32_t> rtpAccessUnitSequence{0};
    std::atomic<std::uint64_t> lastRtpVideoMs{0};
    std::atomic<std::uint64_t> lastTcpVideoMs{0};  // the last picture taken off the Media connection
    std::atomic<std::uint64_t> rtpStartMs{0};
    std::atomic<std::uint64_t> lastKeyFrameBytes{0};
    std::atomic<bool> clockOffsetValid{false};
    std::atomic<std::int64_t> senderMinusReceiverUs{0};
    std::atomic<bool> receiverWindowClosed{false};
    bool rtpReleasedForTcp = false;  // lifecycle holder and monitor only
    std::atomic<bool> monitorStop{false};
    std::atomic<bool> pipelineStop{true};
    std::atomic<bool> decodeWorkerStop{true};
    std::atomic<bool> remoteStartTimerStop{true};

    // Components, each living as long as the engine.
    std::unique_ptr<IEngineCapture> capture;
    std::unique_ptr<IEngineKeepAwake> keepAwake;
    std::unique_ptr<IVirtualDisplay> virtualDisplay;  // made at every sender start
    std::unique_ptr<IEngineEncoderSession> encoderSession;
    std::unique_ptr<VideoNegotiator> negotiator;
    std::function<bool()> controlHandshake;
    std::unique_ptr<IEngineDecoderSession> decoderSession;
    std::unique_ptr<IEngineRenderWindow> renderWindow;
    RtpV2Transport rtpTransport;

    // Sender pipeline. pipelineMutex is taken around the queue mutexes, never while joining.
    std::unique_ptr<IGpuBgraToNv12> gpuConverter;  // capture thread only, made on the first GPU frame
    std::mutex pipelineMutex;
    std::mutex encodeQueueMutex;
    std::condition_variable encodeQueueCv;
    std::deque<QueuedNv12Frame> encodeQueue;
    std::uint64_t encodeDroppedTotal = 0;
    std::mutex sendQueueMutex;
    std::condition_variable sendQueueCv;
    std::deque<EncodedFramePacket> sendQueue;
    std::uint64_t sendClearedTotal = 0;
    bool sendWaitingForKeyFrame = false;
    std::thread encodeThread;
    std::thread sendThread;

    // Monitor.
    std::mutex heartbeatMutex;
    HeartbeatState heartbeat;
    bool pongSendFailed = false;
    std::function<void()> disconnectHandler;
    std::mutex receiverStopMutex;
    std::string queuedReceiverStopReason;
    SenderTransportGate senderTransportGate;  // lifecycle holder and monitor only
    std::uint64_t lastDisplayLookMs = 0;  // lifecycle holder and monitor only

    // Time synchronisation and key-frame requests.
    std::mutex timeSyncMutex;
    TimeSyncSampleSet timeSyncSamples{5};
    std::uint32_t timeSyncSequence = 0;
    std::uint32_t timeSyncPendingSequence = 0;
    std::uint64_t timeSyncOriginUs = 0;

    // Key-frame requests.
    std::mutex keyFrameRequestMutex;
    TimePoint lastKeyFrameRequest{};  // zero when none
    std::uint64_t suppressedKeyFrameRequests = 0;

    // Receiver pipeline. Order: decodeWorkerMutex, then decodeQueueMutex.
    std::mutex decodeWorkerMutex;
    std::thread decodeThread;
    std::mutex decodeQueueMutex;
    std::condition_variable decodeQueueCv;
    std::deque<DecodeQueueEntry> decodeQueue;
    ReceiveAdmissionPolicy admissionPolicy;
    std::uint64_t decodeDroppedTotal = 0;
    std::mutex trialPictureMutex;
    std::optional<TrialPicture> trialPicture;
    DecodeRecoveryState h264Recovery;  // decode worker only
    std::atomic<std::uint32_t> decodedCount{0};
    std::atomic<std::uint32_t> decodeFailureCount{0};
    std::atomic<std::uint64_t> unexpectedSizeCount{0};

    // Cursor cache; the marks of state sequences and image revisions move by
    // compare-and-exchange, the rest under cursorMutex.
    CursorMarks cursorSequenceMarks;
    CursorMarks cursorRevisionMarks;
    std::mutex cursorMutex;
    ShareScreenCursorState lastCursorState;
    bool hasCursorState = false;
    ShareScreenCursorImage lastCursorImage;
    bool hasCursorImage = false;

    // Statistics.
    std::mutex statsMutex;
    std::array<StageStatistics, static_cast<std::size_t>(EngineStage::Count)> stageStatistics;

    // Threads.
    std::thread remoteStartTimerThread;
    // Ends the start-up probes and every later capability probe: at destruction, or when
    // the owner stops the probes for the program's end.
    std::stop_source capabilityProbeStop;
    // Set by the probe thread as it ends; shared, as the thread may outlive the engine.
    struct ProbeEnd {
        std::mutex mutex;
        std::condition_variable changed;
        bool ended = false;
        void Set() {
            {
                std::lock_guard lock(mutex);
                ended = true;
            }
            changed.notify_all();
        }
        bool WaitFor(std::chrono::milliseconds timeout) {
            std::unique_lock lock(mutex);
            return changed.wait_for(lock, timeout, [this] { return ended; });
        }
    };
    static constexpr std::chrono::milliseconds kCapabilityProbeEndWait{100};
    bool leaveProbeStepAtEnd = false;
    const std::shared_ptr<ProbeEnd> capabilityProbeEnded = std::make_shared<ProbeEnd>();
    std::thread capabilityProbeThread;
    std::thread monitorThread;

private:
    void InstallCallbacks();
    VideoNegotiatorCallbacks NegotiatorCallbacks();
    bool TryResolutionTier(const StreamResolution& tier, const ShareScreenConfig& caller,
                           const ShareScreenConfig& config);
    bool RejectTier(const StreamResolution& tier, const std::string& reason);
    void UndoSenderStart();
    std::wstring VirtualDisplayName() const;
    bool ConvertOnGpu(const CapturedFrame& frame, Nv12Frame& out);
};

// The stage's name in log lines ("capture-fps", ...).
const char* EngineStageName(EngineStage stage);

}  // namespace ShareScreen
