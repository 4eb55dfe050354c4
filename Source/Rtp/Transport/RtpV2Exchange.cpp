// The worker's side of the transport: one exchange of signals with the peer and the
// session it drives.
#include <limits>
#include <random>
#include <stdexcept>

#include "Protocol/Wire/WireMessage.h"
#include "Rtp/FormatLog.h"
#include "RtpV2TransportImpl.h"

namespace ShareScreen {

namespace {

// Joins two 32-bit draws into one 64-bit id: high 1 and low 2 give 0x100000002. Zero is replaced
// by 1 because a Capability signal carries id 0 and an Offer with id 0 is ignored.
std::uint64_t NewSessionId() {
    std::random_device source;
    const std::uint64_t high = static_cast<std::uint32_t>(source());
    const std::uint64_t low = static_cast<std::uint32_t>(source());
    const std::uint64_t id = (high << 32) | low;
    return id == 0 ? 1 : id;
}

// The leading decimal digits after the "%" of the local address; 0 without a "%".
std::uint32_t ReadScopeId(const std::string& localAddress) {
    const auto percent = localAddress.find('%');
    if (percent == std::string::npos) return 0;
    std::size_t position = percent + 1;
    // At least one digit must follow the "%". Reading stops at the first other character, so "%12"
    // and "%12x" both give 12, while "%x" throws.
    if (position >= localAddress.size() || localAddress[position] < '0' || localAddress[position] > '9')
        throw std::invalid_argument("scope id is not a number");
    std::uint64_t value = 0;
    for (; position < localAddress.size() && localAddress[position] >= '0' && localAddress[position] <= '9';
         ++position) {
        value = value * 10 + static_cast<std::uint64_t>(localAddress[position] - '0');
        // Checking after each digit also keeps the 64-bit value from overflowing, as it is at most
        // 4294967295 before the next multiplication. "%4294967296" throws.
        if (value > std::numeric_limits<std::uint32_t>::max()) throw std::out_of_range("scope id too large");
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace

void RtpV2Transport::Impl::HandleQueuedSignal(const QueuedSignal& item) {
    const std::uint64_t generation = item.generation;
    const ShareScreenRtpSignal& signal = item.signal;
    if (!IsCurrentGeneration(generation)) return;

    RtpV2Role role;
    std::uint64_t current;
    std::shared_ptr<RtpV2Session> session;
    {
        // The state is copied and the lock released before dispatch, because the steps below take
        // this non-recursive mutex themselves and can wait seconds for the session.
        std::lock_guard<std::mutex> lock(stateMutex_);
        role = role_;
        current = sessionId_;
        session = session_;
    }

    switch (signal.type) {
    case RtpV2SignalType::Capability:
        // A repeated Capability is ignored once a session exists, so it can't start a second offer
        // within the same exchange.
        if (role == RtpV2Role::Sender && !session && signal.sessionId == 0) OnCapability(generation);
        break;
    case RtpV2SignalType::Offer:
        if (role == RtpV2Role::Receiver && !session && signal.sessionId != 0) OnOffer(generation, signal);
        break;
    case RtpV2SignalType::Answer:
        // An answer for another session id is dropped without failing the exchange; only an answer
        // that matches and can't be applied does that.
        if (role != RtpV2Role::Sender || !session || signal.sessionId != current) break;
        if (!session->ApplyAnswer(signal.sdp)) {
            Fail(generation, current, true);
            break;
        }
        Connect(generation, current, session);
        break;
    case RtpV2SignalType::Ready:
        if (!session || current == 0 || signal.sessionId != current) break;
        // The two sides become ready in either order. This records the peer's half, and
        // CompleteIfReady does nothing until Connect has recorded the local half.
        SetPeerReady(generation);
        CompleteIfReady(generation, current);
        break;
    case RtpV2SignalType::Failed:
        // The peer is not notified, since this signal came either from the peer or from
        // OnSessionClosed.
        if (signal.sessionId == current) Fail(generation, current, false, item.closedByPeer);
        break;
    }
}

// On success this returns with the offer sent, and the exchange continues when the peer's Answer
// reaches HandleQueuedSignal. A missing session, a failed set-up and an empty offer all end in the
// same Fail call, which does nothing if the generation is outdated.
void RtpV2Transport::Impl::OnCapability(std::uint64_t generation) {
    const std::uint64_t id = NewSessionId();
    const auto session = Create(generation, id);
    const std::string offer = (session && session->IsInitialized()) ? session->CreateOffer() : std::string();
    if (!offer.empty() && SendSignal(generation, RtpV2SignalType::Offer, id, offer)) return;
    Fail(generation, id, true);
}

// The created session and the offer's id are this exchange's from here on: the snapshot
// taken before the offer holds neither.
void RtpV2Transport::Impl::OnOffer(std::uint64_t generation, const ShareScreenRtpSignal& signal) {
    const std::uint64_t id = signal.sessionId;
    const auto session = Create(generation, id);
    const std::string answer =
        (session && session->IsInitialized()) ? session->CreateAnswer(signal.sdp) : std::string();
    // The answer goes out before Connect starts waiting, because the peer can't complete the
    // connection without it.
    if (answer.empty() || !SendSignal(generation, RtpV2SignalType::Answer, id, answer)) {
        Fail(generation, id, true);
        return;
    }
    Connect(generation, id, session);
}

void RtpV2Transport::Impl::Connect(std::uint64_t generation, std::uint64_t id,
                                   const std::shared_ptr<RtpV2Session>& session) {
    if (!session->WaitConnected()) {
        Fail(generation, id, true);
        return;
    }
    // The wait may have lasted seconds, and the exchange may have been replaced meanwhile; a stale
    // one must not announce Ready.
    if (!IsCurrentGeneration(generation)) return;
    // Set before the send, so that the CompleteIfReady call after it finds the local half in
    // place. If the peer's Ready is still to come, that call returns and the Ready case finishes
    // the job.
    SetLocalReady(generation);
    if (SendSignal(generation, RtpV2SignalType::Ready, id, std::string()))
        CompleteIfReady(generation, id);
    else
        Fail(generation, id, true);
}

void RtpV2Transport::Impl::SetPeerReady(std::uint64_t generation) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    // Comparing and writing under one lock keeps an outdated exchange from marking its successor
    // ready.
    if (generation == generation_) peerReady_ = true;
}

void RtpV2Transport::Impl::SetLocalReady(std::uint64_t generation) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (generation == generation_) localReady_ = true;
}

// Works in three steps: copy the settings under the lock, build the session without it, then lock
// again to publish the session and its id together. The lock is not held while the factory runs.
std::shared_ptr<RtpV2Session> RtpV2Transport::Impl::Create(std::uint64_t generation, std::uint64_t id) {
    RtpV2SessionSettings settings;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (generation != generation_ || stopping_) return nullptr;
        settings.role = role_;
        settings.codec = codec_;
        settings.localAddress = localAddress_;
        settings.remoteAddress = remoteAddress_;
        settings.profile = profile_;
        settings.chroma = chroma_;
        settings.bitDepth = bitDepth_;
    }
    settings.scopeId = ReadScopeId(settings.localAddress);  // throws; the worker fails the exchange

    auto session = factory_ ? factory_(settings) : nullptr;
    if (!session) return nullptr;
    // Callbacks are in place before the session is published or negotiates, so no early event is
    // missed.
    InstallCallbacks(*session, generation, id, settings.codec);

    bool stale = false;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        // A reset or stop may have happened while the factory ran. The new session then belongs to
        // no exchange and is closed here instead of being stored.
        stale = generation != generation_ || stopping_;
        if (!stale) {
            session_ = session;
            sessionId_ = id;
        }
    }
    if (stale) {
        session->Close();
        return nullptr;
    }
    return session;
}

void RtpV2Transport::Impl::InstallCallbacks(RtpV2Session& session, std::uint64_t generation, std::uint64_t id,
                                            ShareScreenCodec codec) {
    // The Impl owns the session and the session owns these callbacks, so a shared_ptr captured
    // here would form a cycle that keeps both alive.
    std::weak_ptr<Impl> weak = weak_from_this();
    // The codec is captured with the callback, so a picture is reported with the codec its session
    // was made for, even if codec_ has changed since.
    session.SetFrameCallback([weak, generation, codec](const std::vector<std::uint8_t>& picture, bool) {
        if (auto self = weak.lock()) self->DeliverVideoFrame(generation, codec, picture);
    });
    session.SetWireMessageCallback([weak, generation](std::uint32_t type, const std::vector<std::uint8_t>& payload) {
        if (auto self = weak.lock()) self->DeliverWireMessage(generation, type, payload);
    });
    session.SetKeyFrameRequestCallback([weak, generation] {
        if (auto self = weak.lock()) self->DeliverKeyFrameRequest(generation);
    });
    session.SetClosedCallback([weak, generation, id](bool closedByPeer) {
        if (auto self = weak.lock()) self->OnSessionClosed(generation, id, closedByPeer);
    });
}

void RtpV2Transport::Impl::DeliverVideoFrame(std::uint64_t generation, ShareScreenCodec codec,
                                             const std::vector<std::uint8_t>& picture) {
    std::lock_guard<std::recursive_mutex> handlers(handlerMutex_);
    // The generation is checked with the handler lock held, so a picture that waited for the lock
    // while its exchange was replaced is dropped. The mutex is recursive, so a handler may call
    // back into code that takes it on the same thread.
    if (IsCurrentGeneration(generation) && videoFrameHandler_) videoFrameHandler_(codec, picture);
}

void RtpV2Transport::Impl::DeliverWireMessage(std::uint64_t generation, std::uint32_t type,
                                              const std::vector<std::uint8_t>& payload) {
    std::lock_guard<std::recursive_mutex> handlers(handlerMutex_);
    // Only cursor messages are passed on; other types are dropped silently.
    if (IsCurrentGeneration(generation) && type == Share::kWireMessageMouseCursor && wireMessageHandler_)
        wireMessageHandler_(payload);
}

void RtpV2Transport::Impl::DeliverKeyFrameRequest(std::uint64_t generation) {
    std::lock_guard<std::recursive_mutex> handlers(handlerMutex_);
    if (IsCurrentGeneration(generation) && keyFrameRequestHandler_) keyFrameRequestHandler_();
}

// A session lost after the exchange, or closed by the peer, ends the transport through the
// worker, without telling the peer. Not bounded by the queue limit: it comes from our own session.
void RtpV2Transport::Impl::OnSessionClosed(std::uint64_t generation, std::uint64_t id, bool closedByPeer) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (generation != generation_ || state_.load() == RtpV2TransportState::Idle) return;
    ShareScreenRtpSignal failed;
    failed.type = RtpV2SignalType::Failed;
    failed.sessionId = id;
    failed.codec = codec_;
    // Only queues the loss, because Fail closes the session and this runs inside one of that
    // session's own callbacks. If the callback fires twice, two items are queued, and Fail records
    // and logs only the first.
    queue_.push_back({generation, std::move(failed), closedByPeer});
    wakeUp_.notify_one();
}

bool RtpV2Transport::Impl::SendSignal(std::uint64_t generation, RtpV2SignalType type, std::uint64_t id,
                                      const std::string& sdp) {
    std::lock_guard<std::recursive_mutex> handlers(handlerMutex_);
    if (!IsCurrentGeneration(generation)) return false;
    Share::FormatLog("[Pondrell Screen][RTP][Send][TCP] %s session=%llu", RtpV2SignalTypeName(type),
                     static_cast<unsigned long long>(id));
    ShareScreenRtpSignal signal;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        // The generation is compared again because it may have changed since the check above, and
        // codec_ would then belong to another exchange.
        if (generation != generation_) return false;
        signal.codec = codec_;
    }
    signal.type = type;
    signal.sessionId = id;
    signal.sdp = sdp;
    // The state lock is already released here, while the handler lock stays held during the send.
    // Without a sender the result is false, which callers treat as a failed send.
    return signalSender_ ? signalSender_(std::move(signal)) : false;
}

void RtpV2Transport::Impl::CompleteIfReady(std::uint64_t generation, std::uint64_t id) {
    std::shared_ptr<RtpV2Session> session;
    RtpV2Role role;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        // Moving from Connecting to Connected under the lock makes completion happen once: a
        // second call finds Connected and returns.
        if (generation != generation_ || state_.load() != RtpV2TransportState::Connecting || id != sessionId_ ||
            !session_ || !localReady_ || !peerReady_)
            return;
        session = session_;
        role = role_;
        state_ = RtpV2TransportState::Connected;
    }
    // Called before the handler lock is taken. The session may deliver held-back pictures from
    // here while holding its own delivery lock, and DeliverVideoFrame then takes the handler lock;
    // taking that one first would reverse the order and could deadlock.
    session->MarkPeerReady();

    std::lock_guard<std::recursive_mutex> handlers(handlerMutex_);
    // Both roles ask for a fresh key frame, since video can only start at a random-access picture.
    // The sender asks its own handler, the receiver asks the peer through the session.
    if (role == RtpV2Role::Sender) {
        if (IsCurrentGeneration(generation) && keyFrameRequestHandler_) keyFrameRequestHandler_();
    } else {
        session->RequestKeyFrame();
    }
}

void RtpV2Transport::Impl::Fail(std::uint64_t generation, std::uint64_t id, bool notifyPeer, bool closedByPeer) {
    if (!IsCurrentGeneration(generation)) return;
    // The peer is told before the session is closed. Sending may throw, and the state change below
    // must happen regardless.
    if (notifyPeer) {
        try {
            SendSignal(generation, RtpV2SignalType::Failed, id, std::string());
        } catch (...) {
            // The transport fails all the same.
        }
    }
    std::shared_ptr<RtpV2Session> session;
    bool ended = false;  // by this call, not an earlier one
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (generation != generation_) return;
        ended = state_.load() != RtpV2TransportState::Failed;
        state_ = RtpV2TransportState::Failed;
        if (ended) closedByPeer_ = closedByPeer;
        // While it stays set, further Capability and Offer signals of this generation are ignored.
        session = session_;  // stays the current session until the next reset
    }
    // Closed outside the state lock, because a closed callback fired during Close would enter
    // OnSessionClosed, which takes that same lock.
    if (session) session->Close();
    if (!ended) return;
    // A share that ends closes its session: the peer's close is an end, not a failure.
    if (closedByPeer) {
        Share::FormatLog("[Pondrell Screen][RTP] V2 session closed by the peer session=%llu",
                         static_cast<unsigned long long>(id));
    } else {
        Share::FormatLog("[Pondrell Screen][RTP] V2 negotiation/media failed; TCP fallback remains available");
    }
}

}  // namespace ShareScreen
