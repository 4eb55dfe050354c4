// The video negotiation's state machine on both sides, one session per peer.
#include "VideoNegotiator.h"

#include <stdexcept>
#include <utility>

#include "VideoCandidates.h"

namespace ShareScreen {

namespace {

using State = VideoNegotiationState;
using Type = VideoNegotiationMessageType;
using std::chrono::seconds;

// Deadlines of the monotonic clock; each replaces the previous one.
constexpr seconds kSenderCapabilitiesTimeout{12};  // then a silent Extend peer gets the H.264 start
// Runs from arming until the peer's capabilities arrive; answering them replaces it with the
// shorter deadline below.
constexpr seconds kArmedReceiverTimeout{45};
// Covers the receiver's wait from its capability answer until it accepts an offer.
constexpr seconds kDecodeCapabilitiesTimeout{15};
// Starts afresh with each candidate the sender offers.
constexpr seconds kOfferTimeout{15};
// Used on both sides: the receiver starts it when it accepts, the sender when it takes that
// accept.
constexpr seconds kProbeTimeout{20};
// Used on both sides while they are in Ready, waiting for the commit or its acknowledgement.
constexpr seconds kCommitTimeout{5};

// The receiver reports VideoReady, and the sender commits, after this many probe frames.
constexpr std::uint32_t kProbeFrames = 4;
// The negotiator offers at most this many candidates.
constexpr std::uint32_t kMaxCandidates = 3;

// An enum read from elsewhere can hold a value outside its list, so an unknown operation is kept
// from opening a session.
bool IsKnownOperation(VideoNegotiationOperation operation) {
    return operation == VideoNegotiationOperation::Extend || operation == VideoNegotiationOperation::Mirror;
}

}  // namespace

VideoNegotiator::VideoNegotiator(VideoNegotiatorCallbacks callbacks, std::function<TimePoint()> now)
    : callbacks_(std::move(callbacks)), now_(std::move(now)) {
    // Tests the stored callbacks, since the parameter has already been moved from. The rest of the
    // class calls them without checking again.
    const VideoNegotiatorCallbacks& c = callbacks_;
    if (!c.sendMessage || !c.localCapabilities || !c.startSender || !c.stopped || !c.requestKeyFrame || !c.log ||
        !c.failed || !now_) {
        throw std::invalid_argument("VideoNegotiator needs all seven callbacks and a clock");
    }
}

// Handlers work on such a copy and store it with WriteBack, so callbacks run with the mutex
// released and may call back into this object.
VideoNegotiationSession VideoNegotiator::Snapshot() const {
    std::lock_guard lock(mutex_);
    return session_;
}

// Stores the copy only if the session it came from is still the current one; on false the caller
// drops its work and sends nothing. Ordinary state steps keep the generation. With newGeneration
// the caller's copy gets the new number too, so that its later checks still match.
bool VideoNegotiator::WriteBack(Session& copy, bool newGeneration) {
    std::lock_guard lock(mutex_);
    if (session_.generation != copy.generation) return false;
    if (newGeneration) copy.generation = ++lastGeneration_;
    session_ = copy;
    return true;
}

// Compares and clears under one lock, so of two callers ending the same session only one gets true
// and reports it.
bool VideoNegotiator::ResetIfCurrent(std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    if (session_.generation != generation) return false;
    session_ = Session{};
    session_.generation = ++lastGeneration_;
    return true;
}

// For a step that sends without storing anything, where WriteBack cannot do the check.
bool VideoNegotiator::IsCurrent(std::uint64_t generation) const {
    std::lock_guard lock(mutex_);
    return session_.generation == generation;
}

// Takes over without a condition: the previous session gets no abort message and no callback.
// Handlers still holding a copy of it fail in WriteBack because the generation has moved on.
std::uint64_t VideoNegotiator::Replace(Session session) {
    std::lock_guard lock(mutex_);
    session.generation = ++lastGeneration_;
    session_ = std::move(session);
    return session_.generation;
}

bool VideoNegotiator::BeginAsSender(const ShareScreenConfig& config, std::uint32_t requestId,
                                    VideoNegotiationOperation operation, std::uint32_t startRequestId) {
    VideoCapabilities local = callbacks_.localCapabilities(VideoCapabilityDirection::Encode, operation, requestId, config);
    // Returns before Replace, so a session already running is left untouched.
    if (local.formats.empty()) return false;

    Session session;
    session.state = State::CapabilitiesSent;
    session.isSender = true;
    session.config = config;
    session.requestId = requestId;
    session.startRequestId = startRequestId;
    session.operation = operation;
    session.localCapabilities = local;
    session.deadline = now_() + kSenderCapabilitiesTimeout;
    // Stored before the message goes out, so that an answer arriving during the send finds its
    // session.
    const std::uint64_t generation = Replace(std::move(session));

    VideoNegotiationMessage message;
    message.type = Type::VideoCapabilities;
    message.requestId = requestId;
    message.capabilities = std::move(local);
    if (callbacks_.sendMessage(message)) return true;
    ResetIfCurrent(generation);
    return false;
}

// Sends nothing and waits for the peer's capabilities. An idle negotiator can also be opened by
// those, but arming supplies the config and the request id and allows Mirror only.
void VideoNegotiator::ArmAsReceiver(const ShareScreenConfig& config, std::uint32_t requestId) {
    Session session;
    session.state = State::CapabilitiesSent;
    session.isSender = false;
    session.config = config;
    session.requestId = requestId;
    session.operation = VideoNegotiationOperation::Mirror;
    session.deadline = now_() + kArmedReceiverTimeout;
    Replace(std::move(session));
}

// Routes a message by type, role and state. True also covers a message that does not fit the
// session and is dropped, so it does not mean that something happened.
bool VideoNegotiator::HandleMessage(const VideoNegotiationMessage& message) {
    Session copy = Snapshot();
    // Handled before the request id check because capabilities may open a session while the state
    // is Idle.
    if (message.type == Type::VideoCapabilities) return HandleCapabilities(std::move(copy), message);
    if (copy.state == State::Idle || message.requestId != copy.requestId) return true;
    // An offer brings a new epoch and id, so it must not go through the match below. A committed
    // receiver takes no further offers.
    if (message.type == Type::VideoOffer && !copy.isSender && copy.state != State::Committed) {
        return HandleOffer(std::move(copy), message);
    }
    // Drops late answers to an earlier candidate. For example, a reject for the first offer no
    // longer counts once the second is selected.
    if (message.streamEpoch != copy.selected.streamEpoch || message.negotiationId != copy.selected.negotiationId) {
        return true;
    }
    return HandleMatched(std::move(copy), message);
}

bool VideoNegotiator::HandleCapabilities(Session copy, const VideoNegotiationMessage& message) {
    const VideoCapabilities& remote = message.capabilities;
    bool startsReceiver = false;
    if (copy.state == State::Idle) {
        // Only a peer that wants to encode can open a session here, as this side then becomes the
        // receiver.
        if (remote.direction == VideoCapabilityDirection::Decode || !IsKnownOperation(remote.operation)) return true;
        // The fresh session keeps the idle one's generation so that WriteBack can tell whether
        // another session began meanwhile. WriteBack then assigns a new number.
        const std::uint64_t generation = copy.generation;
        copy = Session{};
        copy.generation = generation;
        copy.state = State::CapabilitiesSent;
        copy.requestId = message.requestId;
        copy.operation = remote.operation;
        startsReceiver = true;
    }
    // The receiver stays in CapabilitiesSent after answering, so repeated capabilities are
    // answered again until an offer is accepted. Later ones are ignored.
    if (message.requestId != copy.requestId || remote.operation != copy.operation ||
        copy.state != State::CapabilitiesSent) {
        return true;
    }
    copy.remoteCapabilities = remote;

    if (!copy.isSender && remote.direction == VideoCapabilityDirection::Encode) {
        copy.localCapabilities = callbacks_.localCapabilities(VideoCapabilityDirection::Decode, copy.operation,
                                                              copy.requestId, copy.config);
        if (copy.localCapabilities.formats.empty()) {
            // The peer is sent nothing in this case; only the local side learns of the failure.
            if (!ResetIfCurrent(copy.generation)) return true;
            callbacks_.log("video negotiation has no verified hardware decoder");
            callbacks_.failed();
            return true;
        }
        copy.deadline = now_() + kDecodeCapabilitiesTimeout;
        if (!WriteBack(copy, startsReceiver)) return true;
        VideoNegotiationMessage reply;
        reply.type = Type::VideoCapabilities;
        reply.requestId = copy.requestId;
        reply.capabilities = copy.localCapabilities;
        return callbacks_.sendMessage(reply);
    }
    if (copy.isSender && remote.direction == VideoCapabilityDirection::Decode) {
        copy.candidates = BuildCandidateConfigurations(copy.localCapabilities, remote, copy.config.width,
                                                       copy.config.height, copy.config.bitrateCap, kMaxCandidates);
        if (!WriteBack(copy)) return true;
        // Without advancing, this offers index 0. If the candidate list is empty it aborts with
        // this reason instead.
        return OfferNextCandidate(copy.generation, "no_common_format", false);
    }
    return true;
}

bool VideoNegotiator::HandleOffer(Session copy, const VideoNegotiationMessage& message) {
    // Epochs must rise. With epoch 4 selected, a repeated 4 or a late 3 is dropped, while 5
    // replaces the accepted offer even during its probe. The first offer passes because the
    // selected epoch starts at 0.
    if (message.streamEpoch <= copy.selected.streamEpoch) return true;
    copy.selected = message.configuration;
    if (!IsConfigurationAcceptable(copy.selected, copy.remoteCapabilities, copy.localCapabilities)) {
        // The stored session stays as it was; the rejection names the offer from the copy.
        if (!IsCurrent(copy.generation)) return true;
        return Send(Type::VideoReject, copy, "unsupported_profile");
    }
    copy.state = State::OfferAccepted;
    copy.decodedFrames = 0;
    copy.deadline = now_() + kProbeTimeout;
    if (!WriteBack(copy)) return true;
    return Send(Type::VideoAccept, copy);
}

// Each case checks role and state itself, and a message out of step is ignored. State is stored
// before the answer is sent, so the peer's next message meets the new state.
bool VideoNegotiator::HandleMatched(Session copy, const VideoNegotiationMessage& message) {
    const bool sender = copy.isSender;
    switch (message.type) {
        case Type::VideoAbort:
            // The peer ended the session, so it gets no abort in return, and the stop is reported
            // without a failure.
            if (ResetIfCurrent(copy.generation)) callbacks_.stopped(copy.isSender);
            return true;
        case Type::VideoReject:
            if (!sender || copy.state != State::OfferSent) return true;
            // The peer's reason is kept only for the case that no candidate is left, when it
            // becomes the reason of the abort.
            return OfferNextCandidate(copy.generation, message.reason, true);
        case Type::VideoAccept:
            if (!sender || copy.state != State::OfferSent) return true;
            return TakeAccept(std::move(copy));
        case Type::VideoProbeReady:
            // The receiver is ready for frames, and its decoder needs a key frame to start from.
            if (sender && copy.state == State::Probing) callbacks_.requestKeyFrame();
            return true;
        case Type::VideoReady:
            if (!sender || copy.state != State::Probing || message.decodedFrames < kProbeFrames) return true;
            copy.state = State::Ready;
            copy.deadline = now_() + kCommitTimeout;
            if (!WriteBack(copy)) return true;
            return Send(Type::VideoCommit, copy);
        case Type::VideoCommit:
            // The commit must repeat the accepted configuration in every field, and it counts only
            // after the receiver has decoded its probe frames.
            if (sender || copy.state != State::Ready || !(message.configuration == copy.selected)) return true;
            copy.state = State::Committed;
            if (!WriteBack(copy)) return true;
            return Send(Type::VideoCommitAck, copy);
        case Type::VideoCommitAck:
            if (!sender || copy.state != State::Ready) return true;
            copy.state = State::Committed;
            if (!WriteBack(copy)) return true;
            callbacks_.requestKeyFrame();
            callbacks_.log("video negotiation committed requestId=" + std::to_string(copy.requestId) +
                           " epoch=" + std::to_string(copy.selected.streamEpoch));
            return true;
        default:
            return true;
    }
}

// Copies the accepted offer into the sender's config and starts the stream with it. The encoder
// gets the initial bit rate as its target and the maximum as its cap.
bool VideoNegotiator::TakeAccept(Session copy) {
    const VideoStreamConfiguration& selected = copy.selected;
    ShareScreenConfig config = copy.config;
    config.width = selected.width;
    config.height = selected.height;
    config.fps = selected.fps;
    config.bitrate = selected.bitrateInitial;
    config.bitrateCap = selected.bitrateMaximum;
    config.profile = selected.profile;
    config.chroma = selected.chroma;
    config.transport = selected.transport;
    config.negotiated = true;
    config.h264 = selected.codec == ShareScreenCodec::H264;

    copy.state = State::Probing;
    copy.deadline = now_() + kProbeTimeout;
    // Probing is stored before the start, so a probe-ready message that arrives while the sender
    // is starting is not ignored.
    if (!WriteBack(copy)) return true;
    if (callbacks_.startSender(config, copy.startRequestId)) return true;
    return OfferNextCandidate(copy.generation, "encoder_or_capture_start_failed", true);
}

// Offers the current candidate, or the following one when advance is set. With three candidates
// the indexes 0, 1 and 2 are offered; the next failure gives 3, which is past the end and aborts
// with the given reason.
bool VideoNegotiator::OfferNextCandidate(std::uint64_t generation, const std::string& reason, bool advance) {
    Session copy = Snapshot();
    if (copy.generation != generation) return true;
    if (!copy.isSender || copy.state == State::Idle) return false;
    if (advance) ++copy.candidateIndex;
    if (copy.candidateIndex >= copy.candidates.size()) {
        Abort(generation, reason.empty() ? "no_common_format" : reason);
        return true;
    }
    copy.selected = copy.candidates[copy.candidateIndex];
    copy.state = State::OfferSent;
    copy.deadline = now_() + kOfferTimeout;
    if (!WriteBack(copy)) return true;
    return Send(Type::VideoOffer, copy);
}

// Fills in every field whatever the type; the writer puts out only those that the type carries.
bool VideoNegotiator::Send(VideoNegotiationMessageType type, const Session& session, const std::string& reason,
                           std::uint32_t decodedFrames) {
    VideoNegotiationMessage message;
    message.type = type;
    message.requestId = session.requestId;
    message.streamEpoch = session.selected.streamEpoch;
    message.negotiationId = session.selected.negotiationId;
    message.configuration = session.selected;
    message.reason = reason;
    message.decodedFrames = decodedFrames;
    return callbacks_.sendMessage(message);
}

void VideoNegotiator::Abort(std::uint64_t generation, const std::string& reason) {
    Session taken;
    {
        std::lock_guard lock(mutex_);
        if (session_.generation != generation) return;
        // The session is taken out and replaced under the lock, so a second abort for the same
        // generation does nothing. The message and the callbacks follow with the mutex released.
        taken = std::move(session_);
        session_ = Session{};
        session_.generation = ++lastGeneration_;
    }
    if (taken.state == State::Idle) return;
    // Without an epoch no offer has been selected, so there is nothing the peer could match an
    // abort against.
    if (taken.selected.streamEpoch != 0) Send(Type::VideoAbort, taken, reason);
    callbacks_.log("video negotiation aborted reason=" + reason + " requestId=" + std::to_string(taken.requestId));
    callbacks_.stopped(taken.isSender);
    callbacks_.failed();
}

// True only on the receiver between its accept and SendProbeReady, which moves the state on to
// Probing.
bool VideoNegotiator::MatchesAcceptedOffer(std::uint32_t width, std::uint32_t height, bool h264) const {
    std::lock_guard lock(mutex_);
    const VideoStreamConfiguration& selected = session_.selected;
    return !session_.isSender && session_.state == State::OfferAccepted && selected.width == width &&
           selected.height == height && (selected.codec == ShareScreenCodec::H264) == h264;
}

void VideoNegotiator::SendProbeReady() {
    Session copy = Snapshot();
    if (copy.isSender || copy.state != State::OfferAccepted) return;
    copy.state = State::Probing;  // the deadline is kept
    // Stored before sending, because OnFrameDecoded counts frames only in Probing.
    if (WriteBack(copy)) Send(Type::VideoProbeReady, copy);
}

void VideoNegotiator::OnFrameDecoded(std::uint32_t width, std::uint32_t height, bool /*flag*/) {
    Session copy = Snapshot();
    // Frames of another size do not belong to the stream under test and are not counted.
    if (copy.isSender || copy.state != State::Probing || copy.selected.width != width ||
        copy.selected.height != height) {
        return;
    }
    ++copy.decodedFrames;
    const bool ready = copy.decodedFrames >= kProbeFrames;
    if (ready) {
        copy.state = State::Ready;
        copy.deadline = now_() + kCommitTimeout;
    }
    // WriteBack stands first because it must also store the count of the frames before the last.
    // The fourth frame sends VideoReady once; later frames find the state Ready and return above.
    if (WriteBack(copy) && ready) Send(Type::VideoReady, copy, {}, copy.decodedFrames);
}

bool VideoNegotiator::IsActive() const {
    std::lock_guard lock(mutex_);
    return session_.state != State::Idle;
}

bool VideoNegotiator::IsSenderActive() const {
    std::lock_guard lock(mutex_);
    return session_.state != State::Idle && session_.isSender;
}

bool VideoNegotiator::IsCommitted() const {
    std::lock_guard lock(mutex_);
    return session_.state == State::Committed;
}

VideoStreamConfiguration VideoNegotiator::SelectedConfiguration() const {
    std::lock_guard lock(mutex_);
    return session_.selected;
}

// The time passed in must come from the same clock as now_, since the deadlines are built from
// that. A deadline counts as passed at its exact moment, and a committed session has none.
void VideoNegotiator::Poll(TimePoint now) {
    const Session copy = Snapshot();
    if (copy.state == State::Idle || copy.state == State::Committed || now < copy.deadline) return;
    // Empty remote formats show that no answer came, because a capability message without formats
    // is refused on reading.
    const bool silentExtendPeer = copy.isSender && copy.state == State::CapabilitiesSent &&
                                  copy.remoteCapabilities.formats.empty() &&
                                  copy.operation == VideoNegotiationOperation::Extend;
    if (!silentExtendPeer) {
        Abort(copy.generation, "negotiation_timeout");
        return;
    }
    // Cleared without an abort message, as no offer was made. The H.264 stream started below runs
    // with this negotiator in Idle.
    if (!ResetIfCurrent(copy.generation)) return;
    callbacks_.log("peer did not answer SCVN; using legacy H264 negotiation");
    ShareScreenConfig legacy = copy.config;
    legacy.negotiated = false;
    legacy.h264 = true;
    if (!callbacks_.startSender(legacy, 0)) callbacks_.failed();
}

// Ends the session without a message or callback. The new generation makes handlers still at work
// fail to store their copies.
void VideoNegotiator::Reset() {
    std::lock_guard lock(mutex_);
    session_ = Session{};
    session_.generation = ++lastGeneration_;
}

}  // namespace ShareScreen
