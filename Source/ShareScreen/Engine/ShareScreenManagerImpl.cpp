// Part of the engine: its construction and end, callbacks, senders of packets and handlers.
#include "ShareScreenManagerImpl.h"

#include "Logging/Logger.h"
#include "Network/Packet/PacketHeader.h"
#include "Protocol/Wire/RtpV2Signal.h"
#include "Protocol/Negotiation/VideoNegotiationJson.h"

namespace ShareScreen {

namespace {
// Builds the engine, wires its parts together and takes it down again, and sends its control
// messages. The constructor fills in defaults, creates the components and installs the callbacks
// before it starts the probe and monitor threads; the destructor ends those threads before it
// stops transport, sender and receiver. A control message is serialized and given to a copy of the
// control sender, whose bool tells the caller whether it went out. Senders and most handlers sit
// under stateMutex, which is released before they are called, so they may call back into the
// engine without deadlocking on it.
constexpr auto kScreenCommandPacket = static_cast<std::uint32_t>(Network::PacketType::ScreenCommand);
constexpr auto kVideoNegotiationPacket = static_cast<std::uint32_t>(Network::PacketType::VideoNegotiation);
constexpr auto kRtpSignalPacket = static_cast<std::uint32_t>(Network::PacketType::RtpV2Signaling);

// An unset factory is replaced by the default one, and a set one is moved through without a copy.
RtpV2SessionFactory SessionsOrDefault(RtpV2SessionFactory sessions) {
    return sessions ? std::move(sessions) : MakeShareScreenRtpSessionFactory();
}

std::shared_ptr<EngineClock> ClockOrDefault(std::shared_ptr<EngineClock> clock) {
    return clock ? std::move(clock) : MakeSteadyEngineClock();
}

// The constructor's initializers call through this pointer straight away, so a null must be
// replaced here, before the first Create call.
std::shared_ptr<IEngineComponents> ComponentsOrDefault(std::shared_ptr<IEngineComponents> components) {
    return components ? std::move(components) : MakeProductionEngineComponents();
}
}  // namespace

// Members are initialized in the order the class declares them, not in the order written here. The
// class must therefore keep components ahead of capture, keepAwake, the two sessions and
// renderWindow, which are all created through it.
ShareScreenManager::Impl::Impl(ShareScreenManagerOptions options)
    : clock(ClockOrDefault(std::move(options.clock))),
      components(ComponentsOrDefault(std::move(options.components))),
      advertiseRtpV2(options.advertiseRtpV2),
      capture(components->CreateCapture()),
      keepAwake(components->CreateKeepAwake()),
      encoderSession(components->CreateEncoderSession()),
      decoderSession(components->CreateDecoderSession()),
      renderWindow(components->CreateRenderWindow()),
      rtpTransport(SessionsOrDefault(std::move(options.rtpSessions))) {
    // The time callback holds its own reference to the clock, so it doesn't depend on the engine's
    // member.
    negotiator = std::make_unique<VideoNegotiator>(NegotiatorCallbacks(), [clock = clock] { return clock->Now(); });
    // Comes before either thread starts, so neither can meet a component without its callbacks.
    InstallCallbacks();
    // A Mirror sends the primary display: its encode list comes first, as a share's
    // negotiation has no quick stand-in for it, while a receiver's has the fast H.264 decoder
    // probe until the decode list is ready. Both run at the usual priority: a lowered one
    // left the encode probes starved for over 30 s on a busy machine, and a click waits for
    // them. Both end at their next step once the engine goes or stops its probes.
    // The thread holds nothing of the engine but the components it shares: a probe step
    // that is under way when the engine goes (an encoder being opened) ends on its own.
    leaveProbeStepAtEnd = options.leaveProbeStepAtEnd;
    // Token and end signal are copied into the thread, as the components are, and `this` is not
    // captured. That is what lets the destructor detach the thread and leave.
    capabilityProbeThread = std::thread([components = components, stop = capabilityProbeStop.get_token(),
                                         ended = capabilityProbeEnded, warmSender = options.warmSenderCapabilities] {
        // The stop is checked before each of the two steps, so a request made during the first one
        // still skips the second.
        if (warmSender && !stop.stop_requested()) {
            const PrimaryDisplaySizeValue primary = components->PrimaryDisplaySize();
            components->WarmSenderCapabilityCache(primary.width, primary.height, stop);
        }
        if (!stop.stop_requested()) components->EnsureReceiverCapabilityCache(stop);
        // Set even when a stop skipped both steps, so the destructor's timed wait ends as soon as
        // the thread is done.
        ended->Set();
    });
    // Started last because it captures `this`: by now the members, negotiator and callbacks it may
    // use all exist.
    monitorThread = std::thread([this] { MonitorLoop(); });
}

// Turns the negotiator's decisions into engine actions. The lambdas hold a plain `this`, which
// works because the engine owns the negotiator; they must not be kept or called beyond the
// engine's life.
VideoNegotiatorCallbacks ShareScreenManager::Impl::NegotiatorCallbacks() {
    VideoNegotiatorCallbacks callbacks;
    callbacks.sendMessage = [this](const VideoNegotiationMessage& message) {
        return SendVideoNegotiationMessage(message);
    };
    callbacks.localCapabilities = [this](VideoCapabilityDirection direction, VideoNegotiationOperation operation,
                                         std::uint32_t requestId, const ShareScreenConfig& config) {
        return BuildLocalCapabilities(direction, operation, requestId, config);
    };
    callbacks.startSender = [this](const ShareScreenConfig& config, std::uint32_t requestId) {
        return StartNegotiatedSender(config, requestId);
    };
    callbacks.stopped = [this](bool isSender) {
        if (isSender) {
            StopSender(false);
        } else {
            StopReceiver(false);
        }
    };
    // The RTP transport's key-frame request ends at the same encoder call, so either route gives
    // the same request.
    callbacks.requestKeyFrame = [this] { encoderSession->RequestKeyFrame(); };
    // Captures nothing of the engine, which is why it writes the prefix itself and does not go
    // through Log.
    callbacks.log = [](const std::string& text) {
        Logging::Log("[Pondrell Screen][ShareScreen] " + text + "\r\n");
    };
    // A failure may concern a start asked of the peer or one begun here, so both are ended.
    callbacks.failed = [this] {
        FailRemoteSenderStart();
        // The older start after a silent peer fails without a stop.
        if (EndLocalSenderStart(LocalSenderStartEnd::Ended)) NotifyServiceState();
    };
    return callbacks;
}

// Connects the sources of events to the engine: captured pictures, cursor changes, window size
// changes and transport traffic. It is run once, by the constructor. The callbacks capture a plain
// `this`, so their owners must be quiet before the engine is gone.
void ShareScreenManager::Impl::InstallCallbacks() {
    capture->SetFrameHandler([this](CapturedFrame frame) { OnCapturedFrame(std::move(frame)); });
    capture->SetCursorHandlers([this](const ShareScreenCursorImage& image) { return SendCursorImage(image); },
                               [this](const ShareScreenCursorState& state) { return SendCursorState(state); });
    renderWindow->SetFrameSizeCallback(
        [this](std::uint32_t width, std::uint32_t height) { return SendFrameSize(width, height); });
    rtpTransport.SetSignalSender([this](ShareScreenRtpSignal signal) { return SendRtpSignal(signal); });
    rtpTransport.SetVideoFrameHandler([this](ShareScreenCodec codec, const std::vector<std::uint8_t>& accessUnit) {
        OnRtpVideoFrame(codec, accessUnit);
    });
    rtpTransport.SetWireMessageHandler([this](const std::vector<std::uint8_t>& payload) {
        HandleCursorPayload(payload, CursorPath::Connection);
    });
    rtpTransport.SetKeyFrameRequestHandler([this] { encoderSession->RequestKeyFrame(); });
}

// Teardown order matters. The monitor thread goes first because it runs on `this`, then the probes
// are told to stop, and only then are transport, timer, sender and receiver ended.
ShareScreenManager::Impl::~Impl() {
    monitorStop.store(true);
    // The flag has to be set before the join, or the loop would have no reason to end and this
    // would wait forever.
    if (monitorThread.joinable()) monitorThread.join();
    capabilityProbeStop.request_stop();
    if (capabilityProbeThread.joinable()) {
        // A probe step does not end halfway (an encoder's open has taken half a second): where
        // the process ends next, one still running is left to finish alone.
        if (!leaveProbeStepAtEnd || capabilityProbeEnded->WaitFor(kCapabilityProbeEndWait)) {
            // Without leaveProbeStepAtEnd this waits for as long as the running step takes. With
            // it, the end signal has already come, and as setting that is the thread's last act
            // the join is brief.
            capabilityProbeThread.join();
        } else {
            Log("capability probe still in a step at the engine's end: left to finish alone");
            // A std::thread destroyed while still joinable terminates the process, so it must be
            // detached if it isn't joined.
            capabilityProbeThread.detach();
        }
    }
    rtpTransport.Stop();
    StopRemoteSenderStartTimer();
    StopSender(false);
    StopReceiver(false);
}

void ShareScreenManager::Impl::Log(const std::string& text) const {
    Logging::Log("[Pondrell Screen][ShareScreen] " + text + "\r\n");
}

// Pass decides whether anything is logged and returns the line to write, so the logged text is its
// result and not necessarily `text`.
void ShareScreenManager::Impl::LogSharePacketLine(std::string_view kind, const std::string& text) {
    if (const auto line = sharePacketLines.Pass(kind, text)) Log(*line);
}

// Stores the caller's current log scope for RunLines to hand out later. The scope is fetched
// before locking, so the mutex covers just the assignment.
void ShareScreenManager::Impl::NoteRunLines() {
    Logging::LineScope::Carried lines = Logging::LineScope::Current();
    std::lock_guard lock(runLinesMutex);
    runLines = std::move(lines);
}

Logging::LineScope::Carried ShareScreenManager::Impl::RunLines() {
    std::lock_guard lock(runLinesMutex);
    return runLines;
}

// Builds a command from its parts and sends it. False means there was no control sender, which is
// logged, or that the sender itself refused.
bool ShareScreenManager::Impl::SendCommand(ScreenCommandKind kind, std::uint32_t width, std::uint32_t height,
                                           std::uint32_t bitrate, std::uint32_t flags, std::uint32_t requestId) {
    // Working on a copy keeps stateMutex free during the send, and the sender stays usable even if
    // SetControlSender replaces it meanwhile.
    const PacketSender sender = CopyControlSender();
    if (!sender) {
        Log(std::string("command send failed: sender unavailable command=") + ScreenCommandKindName(kind));
        return false;
    }
    const std::vector<std::uint8_t> bytes =
        SerializeScreenCommand(MakeScreenCommand(kind, width, height, bitrate, flags, requestId));
    return sender(kScreenCommandPacket, bytes);
}

bool ShareScreenManager::Impl::SendScreenCommand(const ScreenCommand& command) {
    const PacketSender sender = CopyControlSender();
    if (!sender) return false;
    const std::vector<std::uint8_t> bytes = SerializeScreenCommand(command);
    // Empty bytes are treated as a command that could not be serialized: nothing is sent and the
    // caller gets false.
    if (bytes.empty()) return false;
    return sender(kScreenCommandPacket, bytes);
}

bool ShareScreenManager::Impl::SendVideoNegotiationMessage(const VideoNegotiationMessage& message) {
    const PacketSender sender = CopyControlSender();
    const std::vector<std::uint8_t> bytes = SerializeVideoNegotiationMessage(message);
    // The order of the tests matters: a missing sender or an empty message ends the expression
    // before the sender is called. The result is logged either way.
    const bool result = sender && !bytes.empty() && sender(kVideoNegotiationPacket, bytes);
    std::string line = std::string("[Send][TCP] Video Negotiation ") + VideoNegotiationMessageTypeName(message.type) +
                       " requestId=" + std::to_string(message.requestId) +
                       " epoch=" + std::to_string(message.streamEpoch) + " result=" + YesNo(result);
    if (!message.reason.empty()) line += " reason=" + message.reason;
    Log(line);
    // Offer and commit also log the stream they carry, and do so even when the send failed.
    if (message.type == VideoNegotiationMessageType::VideoOffer ||
        message.type == VideoNegotiationMessageType::VideoCommit) {
        const VideoStreamConfiguration& stream = message.configuration;
        Log(std::string("video candidate codec=") + ShareScreenCodecName(stream.codec) + " profile=" +
            stream.profile + " chroma=" + stream.chroma + " bitDepth=" + std::to_string(stream.bitDepth) +
            " resolution=" + std::to_string(stream.width) + "x" + std::to_string(stream.height) +
            " fps=" + std::to_string(stream.fps) + " transport=" + stream.transport);
    }
    return result;
}

bool ShareScreenManager::Impl::SendRtpSignal(const ShareScreenRtpSignal& signal) {
    const PacketSender sender = CopyControlSender();
    const std::vector<std::uint8_t> bytes = SerializeRtpV2Signal(signal);
    return sender && !bytes.empty() && sender(kRtpSignalPacket, bytes);
}

void ShareScreenManager::Impl::NotePeerPacket() {
    // Read before waiting for the mutex, so the stamp marks the packet's arrival and not the
    // moment the lock came free.
    const std::uint64_t nowMs = SteadyNowMilliseconds();
    std::lock_guard lock(heartbeatMutex);
    heartbeat.NotePeerPacket(nowMs);
}

void ShareScreenManager::Impl::NoteIncomingActivity() {
    const std::uint64_t nowMs = SteadyNowMilliseconds();
    std::lock_guard lock(heartbeatMutex);
    heartbeat.NoteIncoming(nowMs);
}

// Call after sending, receiving or a pending start has changed. Keep-awake is updated even when no
// handler is set.
void ShareScreenManager::Impl::NotifyServiceState() {
    std::function<void(bool)> handler;
    {
        std::lock_guard lock(stateMutex);
        // Flags are read and applied under one lock, so of two notifications at once the later one
        // applies the newer state.
        keepAwake->SetActive(sending.load() || receiving.load());
        handler = serviceStateHandler;
    }
    if (!handler) return;
    // A pending remote start counts as running here but not for keep-awake. With both flags false
    // and a start pending, the handler gets true while keep-awake was set to false.
    const bool running = sending.load() || receiving.load() || IsRemoteSenderStartPending();
    Log(std::string("service state running=") + YesNo(running));
    handler(running);
}

// Ends a pending local start exactly once. If two threads call it together, the exchange gives
// true to one, which calls the handler and returns true; the other gets false and must report
// nothing. True means this call ended the start, whether or not a handler was set.
bool ShareScreenManager::Impl::EndLocalSenderStart(LocalSenderStartEnd how) {
    if (!localSenderStartPending.exchange(false)) return false;
    std::function<void(LocalSenderStartEnd)> handler;
    {
        std::lock_guard lock(stateMutex);
        handler = localSenderStartEndedHandler;
    }
    if (handler) handler(how);
    return true;
}

void ShareScreenManager::Impl::NotifyRequestedSenderStarted() {
    std::function<void()> handler;
    {
        std::lock_guard lock(stateMutex);
        handler = requestedSenderStartedHandler;
    }
    if (handler) handler();
}

// Returns a copy, which is empty when no sender was set, so callers have to test it before use.
ShareScreenManager::PacketSender ShareScreenManager::Impl::CopyControlSender() {
    std::lock_guard lock(stateMutex);
    return controlSender;
}

ShareScreenManager::PacketSender ShareScreenManager::Impl::CopyMediaSender() {
    std::lock_guard lock(stateMutex);
    return mediaSender;
}

std::string ShareScreenManager::Impl::RtcLocalAddress() {
    std::lock_guard lock(stateMutex);
    return rtcLocalAddress;
}

// 0 asks for the primary display's width: 1280 stays 1280, while 0 on a 1920-wide display gives
// 1920. The display's own answer can be 0 as well, so the result isn't guaranteed to be positive.
std::uint32_t ShareScreenManager::Impl::ResolveWidth(std::uint32_t width) {
    return width != 0 ? width : components->PrimaryDisplaySize().width;
}

std::uint32_t ShareScreenManager::Impl::ResolveHeight(std::uint32_t height) {
    return height != 0 ? height : components->PrimaryDisplaySize().height;
}

std::uint32_t ShareScreenManager::Impl::NextRequestId() { return NextRequestId(requestIdCounter); }

// Gives each caller its own id without a lock and never returns 0. When another thread got in
// first, the exchange fails and reloads `current`, so the next round counts on from the newer
// value.
std::uint32_t ShareScreenManager::Impl::NextRequestId(std::atomic<std::uint32_t>& counter) {
    std::uint32_t current = counter.load();
    std::uint32_t next = 0;
    do {
        next = current + 1;
        // 4294967295 + 1 wraps to 0 in 32 bits, which becomes 1, so numbering starts over there.
        if (next == 0) next = 1;
    } while (!counter.compare_exchange_weak(current, next));
    return next;
}

// Storing an empty sender is allowed: later control sends then return false.
void ShareScreenManager::Impl::SetControlSender(PacketSender sender) {
    std::lock_guard lock(stateMutex);
    controlSender = std::move(sender);
}

void ShareScreenManager::Impl::SetMediaSender(PacketSender sender) {
    std::lock_guard lock(stateMutex);
    mediaSender = std::move(sender);
}

void ShareScreenManager::Impl::SetCursorSender(PacketSender sender) {
    std::lock_guard lock(stateMutex);
    cursorSender = std::move(sender);
}

void ShareScreenManager::Impl::SetRtcAddresses(std::string localAddress, std::string remoteAddress) {
    bool changed = false;
    {
        std::lock_guard lock(stateMutex);
        // Compared before the old value is overwritten, so that setting the same address again
        // logs nothing. The remote address is handed to the transport on every call.
        changed = localAddress != rtcLocalAddress;
        rtcLocalAddress = localAddress;
    }
    if (changed) Log("RTC bind address=" + localAddress);
    rtpTransport.SetRemoteAddress(remoteAddress);
}

void ShareScreenManager::Impl::SetNetworkAdapterKind(std::wstring kind, bool mediaConnection) {
    std::lock_guard lock(stateMutex);
    if (mediaConnection) {
        mediaAdapterKind = std::move(kind);
    } else {
        // A new control adapter also resets the media kind. When both are known, set the control
        // kind first, or this wipes the media kind again.
        controlAdapterKind = std::move(kind);
        mediaAdapterKind = L"N/A";
    }
}

// Replacing a handler doesn't recall one already copied by NotifyServiceState: the old handler may
// still run once after this returns.
void ShareScreenManager::Impl::SetServiceStateHandler(std::function<void(bool)> handler) {
    std::lock_guard lock(stateMutex);
    serviceStateHandler = std::move(handler);
}

void ShareScreenManager::Impl::SetRequestedSenderStartedHandler(std::function<void()> handler) {
    std::lock_guard lock(stateMutex);
    requestedSenderStartedHandler = std::move(handler);
}

void ShareScreenManager::Impl::SetLocalSenderStartEndedHandler(std::function<void(LocalSenderStartEnd)> handler) {
    std::lock_guard lock(stateMutex);
    localSenderStartEndedHandler = std::move(handler);
}

void ShareScreenManager::Impl::SetRemoteSenderStartStateHandler(
    std::function<void(RemoteSenderStartState)> handler) {
    std::lock_guard lock(stateMutex);
    remoteSenderStartStateHandler = std::move(handler);
}

// Kept under heartbeatMutex, together with the heartbeat's state, and not under stateMutex like
// the other handlers.
void ShareScreenManager::Impl::SetDisconnectHandler(std::function<void()> handler) {
    std::lock_guard lock(heartbeatMutex);
    disconnectHandler = std::move(handler);
}

}  // namespace ShareScreen
