// The RTP V2 transport's shared state: the worker thread, handlers and session hand-over.
#include "RtpV2TransportImpl.h"

#include <utility>

#include "Rtp/FormatLog.h"
#include "Rtp/Ipv6Address.h"

namespace ShareScreen {

namespace {

// Bounds what a peer can make the transport hold: a whole exchange needs four signals,
// and each may carry up to 64 KiB of SDP.
constexpr std::size_t kMaxQueuedSignals = 32;

// Compares the exact text, so "420" passes while "4:2:0" or an empty string is refused.
bool IsAcceptedChroma(const std::string& chroma) { return chroma == "420" || chroma == "422" || chroma == "444"; }

}  // namespace

RtpV2Transport::Impl::Impl(RtpV2SessionFactory factory) : factory_(std::move(factory)) {}

void RtpV2Transport::Impl::StartWorker() {
    std::lock_guard<std::mutex> lock(workerMutex_);
    // The captured strong reference keeps the Impl alive until WorkerLoop returns, even if the
    // transport object goes first.
    worker_ = std::thread([self = shared_from_this()] { self->WorkerLoop(); });
}

// The order matters. Reset closes the session first, because the worker may be inside one of its
// blocking waits; then the stop flag goes up, the worker is joined, and only then are the handlers
// dropped. A second call finds no joinable thread and passes through.
void RtpV2Transport::Impl::Stop() {
    Reset();
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        // Set under the state lock so that the worker cannot test the flag, miss the change and
        // then sleep through the notification.
        stopping_ = true;
    }
    wakeUp_.notify_all();
    {
        std::lock_guard<std::mutex> lock(workerMutex_);
        if (worker_.joinable()) {
            // A worker asked to stop from its own body cannot join itself.
            if (worker_.get_id() == std::this_thread::get_id())
                worker_.detach();
            else
                worker_.join();
        }
    }
    // A handler runs under this lock, so taking it waits for one still running on another thread.
    // Once the handlers are cleared, whatever they captured is released.
    std::lock_guard<std::recursive_mutex> handlers(handlerMutex_);
    signalSender_ = nullptr;
    videoFrameHandler_ = nullptr;
    wireMessageHandler_ = nullptr;
    keyFrameRequestHandler_ = nullptr;
}

std::optional<std::uint64_t> RtpV2Transport::Impl::Configure(RtpV2Role role, const std::string& localAddress,
                                                             ShareScreenCodec codec, const std::string& profile,
                                                             const std::string& chroma, std::uint32_t bitDepth) {
    // Runs before the checks, so a refused start also ends the previous exchange and leaves the
    // transport Idle in a new generation.
    Reset();
    std::lock_guard<std::mutex> lock(stateMutex_);
    // Tested under the state lock because the remote address and the stop flag can be changed by
    // other threads. With usable addresses, "main", "420" and 8 bits are accepted; the same with
    // 10 bits returns nothing.
    if (!IsUsableIpv6Address(localAddress) || !IsUsableIpv6Address(remoteAddress_) || stopping_ || profile.empty() ||
        !IsAcceptedChroma(chroma) || bitDepth != 8)
        return std::nullopt;
    localAddress_ = localAddress;
    role_ = role;
    codec_ = codec;
    profile_ = profile;
    chroma_ = chroma;
    bitDepth_ = bitDepth;
    state_ = RtpV2TransportState::Connecting;
    return generation_;
}

void RtpV2Transport::Impl::Reset() {
    std::shared_ptr<RtpV2Session> old;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        // Makes work from the old exchange recognisable. A signal queued in generation 3 and
        // already taken by the worker when this moves to 4 no longer passes IsCurrentGeneration.
        ++generation_;
        queue_.clear();
        sessionId_ = 0;
        localReady_ = false;
        peerReady_ = false;
        old = std::move(session_);
        session_.reset();
        state_ = RtpV2TransportState::Idle;
        closedByPeer_ = false;
    }
    // Called after the state lock is released: that mutex is not recursive, so a callback run from
    // within Close that needed it would deadlock.
    if (old) old->Close();
}

void RtpV2Transport::Impl::SetRemoteAddress(const std::string& address) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    remoteAddress_ = address;
}

bool RtpV2Transport::Impl::HandleSignal(const ShareScreenRtpSignal& signal) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    const RtpV2TransportState state = state_.load();
    const char* reason = nullptr;
    // The first matching reason wins, so a signal with the wrong codec is logged as a codec
    // mismatch even when the transport is Idle. With 32 signals waiting, the next one is refused.
    if (signal.codec != codec_)
        reason = "codec-mismatch";
    else if (state == RtpV2TransportState::Idle)
        reason = "transport-idle";
    else if (state == RtpV2TransportState::Failed)
        reason = "transport-failed";
    else if (queue_.size() >= kMaxQueuedSignals)
        reason = "signaling-queue-full";

    if (reason != nullptr) {
        Share::FormatLog(
            "[Pondrell Screen][RTP][Receive][TCP] signaling rejected reason=%s type=%s codec=%u session=%llu "
            "state=%s queueDepth=%zu",
            reason, RtpV2SignalTypeName(signal.type), static_cast<unsigned>(signal.codec),
            static_cast<unsigned long long>(signal.sessionId), RtpV2TransportStateName(state), queue_.size());
        return false;
    }
    Share::FormatLog("[Pondrell Screen][RTP][Receive][TCP] %s session=%llu", RtpV2SignalTypeName(signal.type),
                     static_cast<unsigned long long>(signal.sessionId));
    // The signal is stamped with the generation in force now, not the one in force when it is
    // handled. The remaining members take their defaults, and `lines` is evaluated here, on the
    // calling thread, which is how the caller's line scope reaches the worker. True from this
    // method means queued, not processed.
    queue_.push_back({generation_, signal});
    wakeUp_.notify_one();
    return true;
}

void RtpV2Transport::Impl::WorkerLoop() {
    for (;;) {
        QueuedSignal item;
        {
            std::unique_lock<std::mutex> lock(stateMutex_);
            // The predicate covers spurious wake-ups as well as signals queued while the worker
            // was busy, whose notification found nobody waiting.
            wakeUp_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;  // signals still queued are dropped
            // Moved out so that the lock can be released before handling, which may block for
            // long; HandleSignal and State-changing calls need that lock meanwhile.
            item = std::move(queue_.front());
            queue_.pop_front();
        }
        const Logging::LineScope scope(item.lines);
        try {
            HandleQueuedSignal(item);
        } catch (...) {
            try {
                // An exception that left the thread function would terminate the process, so it
                // ends the exchange instead. The item's own generation is passed, not the current
                // one, to name the exchange that failed.
                Fail(item.generation, item.signal.sessionId, true);
            } catch (...) {
                // The thread must survive a handler that throws as well.
            }
        }
    }
}

bool RtpV2Transport::Impl::IsCurrentGeneration(std::uint64_t generation) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    // The Idle test is needed because Reset makes a new generation current without starting an
    // exchange. The answer holds only while the lock is held, so the state may have moved on once
    // the caller reads it.
    return !stopping_ && generation == generation_ && state_.load() != RtpV2TransportState::Idle;
}

std::shared_ptr<RtpV2Session> RtpV2Transport::Impl::CurrentSession() {
    std::lock_guard<std::mutex> lock(stateMutex_);
    // A session still being set up is withheld too, which is why the media operations return false
    // before Connected.
    if (state_.load() != RtpV2TransportState::Connected) return nullptr;
    return session_;
}

void RtpV2Transport::Impl::ReportFailure() {
    std::uint64_t generation = 0;
    std::uint64_t id = 0;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (state_.load() == RtpV2TransportState::Idle) return;
        generation = generation_;
        id = sessionId_;
    }
    // Called with the state lock released: telling the peer goes through the signal sender under
    // the handler lock, and that lock must not be taken while the state lock is held.
    Fail(generation, id, true);
}

void RtpV2Transport::Impl::SetSignalSender(SignalSender sender) {
    // Waits while a handler runs on another thread, so the replaced sender is no longer in use
    // there once this returns.
    std::lock_guard<std::recursive_mutex> lock(handlerMutex_);
    signalSender_ = std::move(sender);
}

void RtpV2Transport::Impl::SetVideoFrameHandler(VideoFrameHandler handler) {
    std::lock_guard<std::recursive_mutex> lock(handlerMutex_);
    videoFrameHandler_ = std::move(handler);
}

void RtpV2Transport::Impl::SetWireMessageHandler(WireMessageHandler handler) {
    std::lock_guard<std::recursive_mutex> lock(handlerMutex_);
    wireMessageHandler_ = std::move(handler);
}

void RtpV2Transport::Impl::SetKeyFrameRequestHandler(KeyFrameRequestHandler handler) {
    std::lock_guard<std::recursive_mutex> lock(handlerMutex_);
    keyFrameRequestHandler_ = std::move(handler);
}

}  // namespace ShareScreen
