// One WebRTC session with one peer: ICE, DTLS-SRTP, tracks and the data channel on one transport.
#include "PeerConnection.h"

#include "Logging/Logger.h"
#include "Rtc/Dtls/Certificate.h"
#include "Rtc/Dtls/DtlsSrtpTransport.h"
#include "Rtc/Ice/IceTransport.h"
#include "Rtc/Ice/MainLoop.h"
#include "Rtc/Sdp/OfferAnswer.h"
#include "Rtc/Sctp/SctpTransport.h"

#include <glib.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

namespace rtc {

namespace {

constexpr std::size_t kDefaultMaxMessageSize = 65536;
// Used when the configuration gives no MTU. It leaves 1200 - 40 = 1160 bytes for an SCTP packet.
constexpr std::size_t kDefaultMtu = 1200;
// An SCTP packet plus a DTLS record header, IV and tag stays within the DTLS MTU.
constexpr std::size_t kDtlsRecordOverhead = 40;

void Log(const char* text) { Logging::Log(std::string("[Pondrell Screen][RTP] ") + text); }

// Throws std::invalid_argument on the first setting that cannot be honoured. The constructor calls
// it before it creates the Impl, so a refused configuration starts no loop and no transport.
void CheckConfiguration(const Configuration& config) {
    if (!config.iceServers.empty()) throw std::invalid_argument("ICE servers are not supported");
    if (!config.disableAutoNegotiation) throw std::invalid_argument("automatic negotiation is not supported");
    if (!config.bindAddress || config.bindAddress->empty()) throw std::invalid_argument("a bind address is required");
    addrinfo hints{};
    // With this flag getaddrinfo only parses the text. A host name fails at once instead of
    // causing a DNS lookup that could block.
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* result = nullptr;
    if (getaddrinfo(config.bindAddress->c_str(), nullptr, &hints, &result) != 0) {
        throw std::invalid_argument("the bind address is not a numeric address");
    }
    freeaddrinfo(result);
    // Equal bounds pass and mean a single port.
    if (config.portRangeBegin > config.portRangeEnd) throw std::invalid_argument("empty port range");
    // The lower bound also keeps the subtraction of the record overhead in createDataChannel
    // positive: 576 - 40 = 536.
    if (config.mtu && (*config.mtu < 576 || *config.mtu > 65000)) throw std::invalid_argument("MTU out of range");
}

// Stands in for the transport parameters while an offer or answer is only being checked:
// the real ones exist once gathering is complete.
LocalTransport PlaceholderTransport(std::size_t maxMessageSize) {
    // The description built from these values is either dropped or read only for its media
    // sections. The user fragment and password have the shortest lengths ICE allows, 4 and 22
    // characters.
    LocalTransport local;
    local.iceUfrag = "chck";
    local.icePwd = "checkcheckcheckcheckch";
    local.fingerprint = Certificate::ForProcess()->fingerprint();
    local.candidate = Candidate("1", 1, "UDP", 1, "::1", 9, "host");
    local.maxMessageSize = maxMessageSize;
    return local;
}

// Decides whether a packet belongs to a media section: first by the SSRC in bytes 8 to 11, then by
// payload type, which also covers a sender whose SSRC the description does not list. The mask
// drops the marker bit, so a second byte of 0xE0 reads as payload type 96. A packet shorter than
// the fixed header matches nothing.
bool IsRtpPayloadTypeOf(const Description::Media& media, const std::vector<std::byte>& packet) {
    if (packet.size() < 12) return false;
    const auto ssrc = (std::to_integer<uint32_t>(packet[8]) << 24) | (std::to_integer<uint32_t>(packet[9]) << 16) |
                      (std::to_integer<uint32_t>(packet[10]) << 8) | std::to_integer<uint32_t>(packet[11]);
    const auto ssrcs = media.ssrcs();
    if (std::find(ssrcs.begin(), ssrcs.end(), ssrc) != ssrcs.end()) return true;
    return media.hasPayloadType(std::to_integer<int>(packet[1]) & 0x7F);
}

}  // namespace

// Holds the session state behind one mutex and does most of the work on the loop thread. Once the
// local description is made and the remote one is known, startTransports creates DTLS and gives
// ICE the peer's credentials; ICE connecting starts the handshake, and DTLS connecting opens the
// tracks and SCTP. It is shared so that callbacks can hold weak references. User callbacks are
// copied under the mutex and called after its release, since they may call public methods that
// lock it again.
class PeerConnection::Impl : public std::enable_shared_from_this<Impl> {
public:
    explicit Impl(Configuration configuration)
        : config(std::move(configuration)), loop(std::make_shared<MainLoop>()) {}
    ~Impl();

    std::size_t localMaxMessageSize() const { return config.maxMessageSize.value_or(kDefaultMaxMessageSize); }
    void createIce(bool controlling);  // mutex held
    void onGatheringState(IceTransport::GatheringState ice);
    void onIceState(IceTransport::State ice);
    void onDatagram(std::vector<std::byte> datagram);
    void onDtlsState(DtlsTransport::State dtlsState);
    void startTransports();
    void dispatchRtp(std::vector<std::byte> packet);
    void dispatchRtcp(std::vector<std::byte> packet);
    bool sendMedia(const message_ptr& message);
    void changeState(State next);
    void teardown();
    void armTimer();
    void cancelTimer();
    static gboolean OnTimer(gpointer data);

    // Returns a copy made under the lock, so a transport fetched this way stays alive while the
    // caller uses it unlocked. The mutex is not recursive: calling this with it held would
    // deadlock.
    template <typename T>
    T get(const T& member) const {
        std::lock_guard lock(mutex);
        return member;
    }

    const Configuration config;
    const std::shared_ptr<MainLoop> loop;  // declared first of the owners: destroyed last

    mutable std::mutex mutex;
    std::shared_ptr<IceTransport> ice;
    std::shared_ptr<DtlsSrtpTransport> dtls;
    std::shared_ptr<SctpTransport> sctp;
    std::shared_ptr<DataChannel> channel;
    std::vector<std::shared_ptr<Track>> tracks;
    std::optional<Description> local;
    std::optional<Description> remote;
    // The type asked for, set before gathering starts. The description itself appears in local
    // only when gathering completes.
    std::optional<Description::Type> localRequested;
    // Set once and never cleared, so the transports are started a single time even though two
    // paths lead to startTransports.
    bool started = false;
    // Set as soon as close() is called, to refuse new work. It is separate from tornDown because
    // teardown must still run after close() has set it.
    bool closing = false;
    // Set on the loop thread by the first teardown; later calls and late DTLS events return on it.
    bool tornDown = false;
    State state = State::New;
    GatheringState gathering = GatheringState::New;
    std::function<void(State)> stateCallback;
    std::function<void(GatheringState)> gatheringCallback;
    std::function<void(std::shared_ptr<Track>)> trackCallback;

    GSource* timer = nullptr;  // loop thread only
};

PeerConnection::Impl::~Impl() {
    cancelTimer();
    // Members go in reverse order; the SCTP, DTLS and ICE transports each end cleanly on
    // their own, the loop last.
}

void PeerConnection::Impl::createIce(bool controlling) {
    // The first call fixes the ICE role. For a remote offer, setRemoteDescription creates the
    // transport as controlled, and the later call for the answer finds it here and keeps it.
    if (ice) return;
    IceTransport::Callbacks callbacks;
    // The Impl owns the transport and the transport holds these callbacks, so a strong reference
    // would form a cycle and neither would ever be destroyed.
    std::weak_ptr<Impl> weak = weak_from_this();
    callbacks.stateChanged = [weak](IceTransport::State s) {
        if (auto self = weak.lock()) self->onIceState(s);
    };
    callbacks.gatheringStateChanged = [weak](IceTransport::GatheringState s) {
        if (auto self = weak.lock()) self->onGatheringState(s);
    };
    callbacks.datagramReceived = [weak](std::vector<std::byte> datagram) {
        if (auto self = weak.lock()) self->onDatagram(std::move(datagram));
    };
    ice = IceTransport::Create(loop,
                               IceTransport::Config{.bindAddress = *config.bindAddress,
                                                    .portRangeBegin = config.portRangeBegin,
                                                    .portRangeEnd = config.portRangeEnd,
                                                    .controlling = controlling},
                               std::move(callbacks));
}

// Passes on the gathering state and, on completion, builds the local description from the real ICE
// credentials and candidate. The same event can be what startTransports was waiting for.
void PeerConnection::Impl::onGatheringState(IceTransport::GatheringState iceState) {
    const GatheringState next = iceState == IceTransport::GatheringState::Complete ? GatheringState::Complete
                                : iceState == IceTransport::GatheringState::InProgress ? GatheringState::InProgress
                                                                                        : GatheringState::New;
    bool failed = false;
    std::function<void(GatheringState)> callback;
    {
        std::lock_guard lock(mutex);
        if (closing) return;
        gathering = next;
        callback = gatheringCallback;
        // Made once, and only if a description was asked for.
        if (next == GatheringState::Complete && localRequested && !local) {
            LocalTransport transport;
            transport.iceUfrag = ice->localUfrag();
            transport.icePwd = ice->localPwd();
            transport.fingerprint = Certificate::ForProcess()->fingerprint();
            transport.maxMessageSize = localMaxMessageSize();
            // A missing candidate makes value() throw, and the builders may throw too. No caller
            // is left to receive the exception on this thread, so it becomes the Failed state.
            try {
                transport.candidate = ice->localCandidate().value();
                if (*localRequested == Description::Type::Offer) {
                    std::vector<Description::Media> media;
                    for (const auto& track : tracks) media.push_back(track->description());
                    local = BuildOffer(media, channel != nullptr, transport);
                } else {
                    // The remote description is present here: setLocalDescription accepts an
                    // answer only after a remote offer, and remote is never cleared.
                    local = BuildAnswer(*remote, transport);
                }
            } catch (const std::exception&) {
                failed = true;
            }
        }
    }
    // Runs after the description is stored, so a handler told of Complete can already read
    // localDescription(). When building failed, it still hears Complete before the state turns to
    // Failed.
    if (callback) callback(next);
    if (failed) {
        Log("the local description could not be made");
        changeState(State::Failed);
        return;
    }
    startTransports();
}

// Loop thread: both descriptions are known and the candidate gathered.
void PeerConnection::Impl::startTransports() {
    std::shared_ptr<IceTransport> iceTransport;
    Description remoteDescription;
    {
        std::lock_guard lock(mutex);
        // Called after gathering events and after setRemoteDescription; whichever supplies the
        // last missing piece gets past this test. An offerer usually completes gathering first and
        // returns here until the answer arrives, while an answerer has the remote offer first and
        // waits for its own gathering.
        if (started || closing || !local || !remote) return;
        started = true;
        iceTransport = ice;
        remoteDescription = *remote;

        // The client is the side whose setup is active (RFC 8842).
        const bool client = local->role() == Description::Role::Active ||
                            (local->role() == Description::Role::ActPass && remote->role() == Description::Role::Passive);
        DtlsTransport::Settings settings;
        // An offer of actpass answered with passive makes this side the client; answered with
        // active, it makes this side the server.
        settings.role = client ? DtlsTransport::Role::Client : DtlsTransport::Role::Server;
        settings.remoteFingerprint = remote->fingerprint();
        settings.mtu = config.mtu.value_or(kDefaultMtu);
        std::weak_ptr<Impl> weak = weak_from_this();
        DtlsSrtpTransport::Callbacks callbacks;
        callbacks.sendDatagram = [weak](std::vector<std::byte> datagram) {
            if (auto self = weak.lock()) {
                if (auto transport = self->get(self->ice)) transport->send(datagram);
            }
        };
        callbacks.stateChanged = [weak](DtlsTransport::State s) {
            if (auto self = weak.lock()) {
                // SCTP starts here, before DTLS hands out the records that follow: the
                // peer's INIT may be among them, and an SCTP socket that is not yet
                // connecting answers it with ABORT.
                if (s == DtlsTransport::State::Connected) {
                    if (auto transport = self->get(self->sctp)) transport->start();
                }
                // Handled on the loop thread because the timer and changeState belong to it. The
                // weak reference is taken again, since the Impl may be gone by the time the task
                // runs.
                self->loop->post([weak, s] {
                    if (auto again = weak.lock()) again->onDtlsState(s);
                });
            }
        };
        callbacks.rtpReceived = [weak](std::vector<std::byte> packet) {
            if (auto self = weak.lock()) self->dispatchRtp(std::move(packet));
        };
        callbacks.rtcpReceived = [weak](std::vector<std::byte> packet) {
            if (auto self = weak.lock()) self->dispatchRtcp(std::move(packet));
        };
        callbacks.applicationData = [weak](std::vector<std::byte> data) {
            if (auto self = weak.lock()) {
                if (auto transport = self->get(self->sctp)) transport->handlePacket(data);
            }
        };
        try {
            dtls = std::make_shared<DtlsSrtpTransport>(std::move(settings), std::move(callbacks));
        } catch (const std::exception&) {
            // The failure is only recorded here, as an empty pointer. It is reported below, once
            // the mutex is released, because changeState locks it.
            dtls.reset();
        }
    }
    if (!get(dtls)) {
        Log("DTLS failed");
        changeState(State::Failed);
        return;
    }
    try {
        // Comes after DTLS exists: ICE can connect once it has the peer's credentials, and
        // onIceState would find no transport to start if the order were reversed.
        iceTransport->setRemote(remoteDescription.iceUfrag(), remoteDescription.icePwd(),
                                remoteDescription.candidates());
    } catch (const std::exception&) {
        Log("ICE failed");
        changeState(State::Failed);
        return;
    }
    changeState(State::Connecting);
}

// Connected starts the DTLS handshake and its retransmission timer, and Failed ends the session.
// Other ICE states change nothing here.
void PeerConnection::Impl::onIceState(IceTransport::State iceState) {
    if (iceState == IceTransport::State::Connected) {
        if (auto transport = get(dtls)) {
            transport->start();
            armTimer();
        }
    } else if (iceState == IceTransport::State::Failed) {
        changeState(State::Failed);
    }
}

void PeerConnection::Impl::onDatagram(std::vector<std::byte> datagram) {
    auto transport = get(dtls);
    // A datagram that arrives before DTLS exists is dropped. DTLS handshake messages are
    // retransmitted, so the handshake can still complete later.
    if (!transport) return;
    transport->handleDatagram(datagram);
    // The datagram may have moved the handshake on and changed its retransmission deadline, so the
    // timer is set afresh. Once connected, no timer is needed.
    if (transport->state() != DtlsTransport::State::Connected) armTimer();
}

void PeerConnection::Impl::onDtlsState(DtlsTransport::State dtlsState) {
    std::shared_ptr<SctpTransport> sctpTransport;
    std::vector<std::shared_ptr<Track>> allTracks;
    {
        std::lock_guard lock(mutex);
        // These events are posted, so one may arrive after teardown. Without this test a late
        // Connected would open tracks that are already closed.
        if (tornDown) return;
        sctpTransport = sctp;
        allTracks = tracks;
    }
    switch (dtlsState) {
    case DtlsTransport::State::Connected:
        cancelTimer();
        // Tracks open before Connected is reported, so a state handler can send on them straight
        // away.
        for (const auto& track : allTracks) track->setOpen(true);
        if (sctpTransport) sctpTransport->start();
        changeState(State::Connected);
        break;
    case DtlsTransport::State::Failed:
        cancelTimer();
        Log("DTLS failed");
        // The state before the channel's close, which its owner then reads as part of the failure.
        changeState(State::Failed);
        for (const auto& track : allTracks) track->setOpen(false);
        if (sctpTransport) sctpTransport->lowerLayerClosed();
        break;
    case DtlsTransport::State::Closed:
        // Covers an end that did not begin with this side's teardown, such as one started by the
        // peer.
        teardown();
        break;
    default:
        break;
    }
}

// Hands a packet to the first track, in the order they were added, whose description matches it. A
// packet that matches none is dropped.
void PeerConnection::Impl::dispatchRtp(std::vector<std::byte> packet) {
    std::shared_ptr<Track> target;
    {
        std::lock_guard lock(mutex);
        for (const auto& track : tracks) {
            if (IsRtpPayloadTypeOf(track->description(), packet)) {
                target = track;
                break;
            }
        }
    }
    // Delivered with the mutex released: a handler that sends in response ends up in sendMedia,
    // which locks it.
    if (target) target->incoming(make_message(std::move(packet), Message::Binary));
}

void PeerConnection::Impl::dispatchRtcp(std::vector<std::byte> packet) {
    // RTCP is not matched to a track: each one receives the packet and its handlers pick out what
    // concerns them. The list is a copy, so handlers run without the mutex.
    const auto allTracks = get(tracks);
    for (std::size_t i = 0; i < allTracks.size(); ++i) {
        // Each track's chain gets a message of its own; the last takes the original.
        auto data = i + 1 == allTracks.size() ? std::move(packet) : packet;
        allTracks[i]->incoming(make_message(std::move(data), Message::Control));
    }
}

// The send path behind each track. It returns false until startTransports has created DTLS.
bool PeerConnection::Impl::sendMedia(const message_ptr& message) {
    auto transport = get(dtls);
    if (!transport || !message) return false;
    // The message is shared and may have other holders, so the transport gets its own copy to
    // consume.
    std::vector<std::byte> packet(message->begin(), message->end());
    // SRTP protects RTP and RTCP in different ways, so the message type must be right. Anything
    // not marked Control goes out as RTP.
    return message->type == Message::Control ? transport->sendRtcp(std::move(packet))
                                             : transport->sendRtp(std::move(packet));
}

// Loop thread only, so the callback sees every change once and in order.
void PeerConnection::Impl::changeState(State next) {
    std::function<void(State)> callback;
    {
        std::lock_guard lock(mutex);
        // Repeats are not reported, and nothing follows Closed.
        if (state == next || state == State::Closed) return;
        // Failed can only be followed by Closed, so a late Connecting or Connected cannot revive a
        // failed session.
        if (state == State::Failed && next != State::Closed) return;
        state = next;
        callback = stateCallback;
    }
    if (callback) callback(next);
}

// Loop thread only: reports Closed and ends the transports (the peer learns of it from
// close_notify). Closed comes first, so that the data channel's close that follows reads as
// part of the end, not as a failure of its own.
void PeerConnection::Impl::teardown() {
    std::shared_ptr<IceTransport> iceTransport;
    std::shared_ptr<DtlsSrtpTransport> dtlsTransport;
    std::shared_ptr<SctpTransport> sctpTransport;
    std::vector<std::shared_ptr<Track>> allTracks;
    {
        std::lock_guard lock(mutex);
        // Reached from close(), from the destructor and from a DTLS close; only the first call
        // does the work.
        if (tornDown) return;
        tornDown = true;
        closing = true;
        iceTransport = ice;
        dtlsTransport = dtls;
        sctpTransport = sctp;
        // Copied out so that the calls below run unlocked; they can lead back into callbacks that
        // lock the mutex.
        allTracks = tracks;
    }
    cancelTimer();
    changeState(State::Closed);
    for (const auto& track : allTracks) track->close();
    // DTLS closes before ICE because its closing datagram leaves through the ICE transport.
    if (dtlsTransport) dtlsTransport->close();
    if (sctpTransport) sctpTransport->lowerLayerClosed();
    if (iceTransport) iceTransport->close();
}

// Replaces any running timer with one for the next DTLS deadline, or leaves none when there is no
// deadline. Loop thread only, like the field it sets.
void PeerConnection::Impl::armTimer() {
    cancelTimer();
    auto transport = get(dtls);
    if (!transport) return;
    const auto wait = transport->nextTimeout();
    if (!wait) return;
    // The interval is unsigned, so a deadline already past is clamped to zero and fires at once; a
    // negative count would turn into a very long wait.
    GSource* source = g_timeout_source_new(static_cast<guint>(std::max<long long>(0, wait->count())));
    // The source owns a weak reference on the heap, which GLib frees through the last argument
    // when the callback is released. A pending timer therefore does not keep the Impl alive.
    g_source_set_callback(source, &Impl::OnTimer, new std::weak_ptr<Impl>(weak_from_this()),
                          [](gpointer data) { delete static_cast<std::weak_ptr<Impl>*>(data); });
    g_source_attach(source, loop->context());
    // Attaching gives the context a reference of its own. The one from creation stays with this
    // field until cancelTimer or OnTimer drops it.
    timer = source;
}

void PeerConnection::Impl::cancelTimer() {
    if (!timer) return;
    // Destroying detaches the source so that it cannot fire again; the unref then gives up the
    // field's reference.
    g_source_destroy(timer);
    g_source_unref(timer);
    timer = nullptr;
}

gboolean PeerConnection::Impl::OnTimer(gpointer data) {
    if (auto self = static_cast<std::weak_ptr<Impl>*>(data)->lock()) {
        // The field is cleared before anything can re-arm. Otherwise armTimer would cancel this
        // source, already unreferenced here, and unref it a second time.
        g_source_unref(self->timer);
        self->timer = nullptr;
        if (auto transport = self->get(self->dtls)) {
            transport->handleTimeout();
            // DTLS sets a new deadline after a retransmission, so a new source is made for it
            // instead of repeating this one.
            if (transport->state() != DtlsTransport::State::Connected) self->armTimer();
        }
    }
    // Each source fires once. This removes it from the context even when the Impl is gone.
    return G_SOURCE_REMOVE;
}

PeerConnection::PeerConnection(Configuration config) {
    CheckConfiguration(config);
    mImpl = std::make_shared<Impl>(std::move(config));
}

PeerConnection::~PeerConnection() {
    {
        std::lock_guard lock(mImpl->mutex);
        // Cleared before teardown, which reports Closed: the owner is destroying this object and
        // must not be called back through it.
        mImpl->stateCallback = nullptr;
        mImpl->gatheringCallback = nullptr;
        mImpl->trackCallback = nullptr;
    }
    auto impl = mImpl;
    try {
        // Teardown has to run on the loop thread, and the destructor waits for it. The captured
        // copy keeps the Impl alive meanwhile.
        mImpl->loop->invokeAndWait([impl] { impl->teardown(); });
    } catch (...) {
        // Teardown reports nothing further; the transports still end with their owners.
    }
}

// The present state is not replayed, so changes made before a callback is set go unreported. The
// same holds for the two setters below.
void PeerConnection::onStateChange(std::function<void(State)> callback) {
    std::lock_guard lock(mImpl->mutex);
    mImpl->stateCallback = std::move(callback);
}

void PeerConnection::onGatheringStateChange(std::function<void(GatheringState)> callback) {
    std::lock_guard lock(mImpl->mutex);
    mImpl->gatheringCallback = std::move(callback);
}

void PeerConnection::onTrack(std::function<void(std::shared_ptr<Track>)> callback) {
    std::lock_guard lock(mImpl->mutex);
    mImpl->trackCallback = std::move(callback);
}

std::shared_ptr<DataChannel> PeerConnection::createDataChannel(std::string label, DataChannelInit init) {
    // Runs first because init.id is dereferenced below.
    DataChannel::CheckInit(init);
    std::lock_guard lock(mImpl->mutex);
    if (mImpl->closing) throw std::logic_error("the peer connection is closed");
    if (mImpl->channel) throw std::logic_error("only one data channel is supported");
    // The offer contains a data section only if the channel exists when it is built, so a later
    // channel would never be negotiated.
    if (mImpl->localRequested) throw std::logic_error("data channel created after the local description");

    SctpTransport::Settings settings;
    settings.stream = *init.id;
    settings.localMaxMessageSize = mImpl->localMaxMessageSize();
    // An answering side may already know the peer's message limit. Otherwise setRemoteDescription
    // passes it on when the description arrives.
    if (mImpl->remote) {
        if (const auto* application = mImpl->remote->application()) {
            settings.remoteMaxMessageSize = application->effectiveMaxMessageSize();
        }
    }
    const std::size_t mtu = mImpl->config.mtu.value_or(kDefaultMtu);
    settings.pathMtu = static_cast<std::uint32_t>(mtu - kDtlsRecordOverhead);
    std::weak_ptr<Impl> weak = mImpl;
    // SCTP packets travel as DTLS application data. Until DTLS exists, or once the Impl is gone,
    // the send reports failure.
    auto transport = SctpTransport::Create(settings, [weak](std::span<const std::byte> packet) {
        auto self = weak.lock();
        if (!self) return false;
        auto dtlsTransport = self->get(self->dtls);
        return dtlsTransport && dtlsTransport->sendApplicationData(packet);
    });
    auto channel = std::make_shared<DataChannel>(transport, std::move(label), std::move(init));
    mImpl->sctp = std::move(transport);
    mImpl->channel = channel;
    return channel;
}

std::shared_ptr<Track> PeerConnection::addTrack(Description::Video description) {
    std::lock_guard lock(mImpl->mutex);
    if (mImpl->closing) throw std::logic_error("the peer connection is closed");
    // There is no renegotiation, so tracks must be in place before either description is set.
    if (mImpl->localRequested || mImpl->remote) throw std::logic_error("track added after negotiation started");
    for (const auto& track : mImpl->tracks) {
        if (track->mid() == description.mid()) throw std::invalid_argument("track mids must be unique");
    }
    std::weak_ptr<Impl> weak = mImpl;
    // The application may hold the track longer than the connection. The weak reference makes a
    // send after that return false, and avoids a cycle, since the Impl owns the track.
    auto track = std::make_shared<Track>(std::move(description), [weak](message_ptr message) {
        auto self = weak.lock();
        return self && self->sendMedia(message);
    });
    mImpl->tracks.push_back(track);
    return track;
}

void PeerConnection::setLocalDescription(Description::Type type) {
    std::shared_ptr<IceTransport> ice;
    {
        std::lock_guard lock(mImpl->mutex);
        if (mImpl->closing) throw std::logic_error("the peer connection is closed");
        const bool remoteOffer = mImpl->remote && mImpl->remote->type() == Description::Type::Offer;
        // With no type given, a remote offer is answered; otherwise an offer is made.
        if (type == Description::Type::Unspec) type = remoteOffer ? Description::Type::Answer : Description::Type::Offer;
        if (mImpl->localRequested) throw std::logic_error("the local description is already set");
        if (type == Description::Type::Offer) {
            if (mImpl->remote) throw std::logic_error("an offer needs a stable signalling state");
            std::vector<Description::Media> media;
            for (const auto& track : mImpl->tracks) media.push_back(track->description());
            // A trial build whose result is discarded. Bad media throws here, to the caller; found
            // after gathering, it could only show up as the Failed state.
            BuildOffer(media, mImpl->channel != nullptr, PlaceholderTransport(mImpl->localMaxMessageSize()));
        } else if (!remoteOffer) {
            throw std::logic_error("an answer needs a remote offer");
        }
        mImpl->createIce(type == Description::Type::Offer);
        // Set before gathering starts, because onGatheringState builds the description only if it
        // finds a type here.
        mImpl->localRequested = type;
        ice = mImpl->ice;
    }
    // Called with the mutex released, since the gathering callback locks it and could run before
    // this call returns.
    ice->gather();
}

void PeerConnection::setRemoteDescription(Description description) {
    std::vector<std::shared_ptr<Track>> created;
    std::function<void(std::shared_ptr<Track>)> callback;
    {
        std::lock_guard lock(mImpl->mutex);
        if (mImpl->closing) throw std::logic_error("the peer connection is closed");
        if (mImpl->remote) throw std::logic_error("the remote description is already set");
        if (description.type() == Description::Type::Offer) {
            if (mImpl->localRequested) throw std::logic_error("a remote offer needs a stable signalling state");
        } else if (description.type() == Description::Type::Answer) {
            // An empty optional compares unequal too, so an answer with no local offer is refused.
            if (mImpl->localRequested != Description::Type::Offer) {
                throw std::logic_error("a remote answer needs a local offer");
            }
        } else {
            throw std::logic_error("the remote description must be an offer or an answer");
        }
        if (description.candidates().empty()) throw std::invalid_argument("the remote description has no candidate");
        if (description.fingerprint().empty()) throw std::invalid_argument("the remote description has no fingerprint");

        if (description.type() == Description::Type::Offer) {
            // A trial answer shows which media this side would accept. If it throws, nothing of
            // the remote description has been stored yet.
            const Description answer =
                BuildAnswer(description, PlaceholderTransport(mImpl->localMaxMessageSize()));
            std::weak_ptr<Impl> weak = mImpl;
            for (const auto& accepted : answer.media()) {
                if (accepted.isRejected() || accepted.type() != "video") continue;
                const auto* offered = description.media(accepted.mid());
                if (!offered) continue;
                // The track keeps the peer's offered parameters, such as its SSRCs, but takes the
                // direction from this side's answer.
                Description::Media media = *offered;
                media.setDirection(accepted.direction());
                created.push_back(std::make_shared<Track>(std::move(media), [weak](message_ptr message) {
                    auto self = weak.lock();
                    return self && self->sendMedia(message);
                }));
            }
            mImpl->createIce(false);
        }
        const auto* application = description.application();
        // Applies when the data channel was created first. A channel created later reads the limit
        // from the stored description.
        if (mImpl->sctp && application && !application->isRejected()) {
            mImpl->sctp->setRemoteMaxMessageSize(application->effectiveMaxMessageSize());
        }
        for (const auto& track : created) mImpl->tracks.push_back(track);
        mImpl->remote = std::move(description);
        callback = mImpl->trackCallback;
    }
    if (callback) {
        // Handlers run on the calling thread, with the mutex released, and before the start of the
        // transports is posted.
        for (const auto& track : created) callback(track);
    }
    std::weak_ptr<Impl> weak = mImpl;
    // startTransports belongs to the loop thread. It does nothing yet if the local description is
    // still missing.
    mImpl->loop->post([weak] {
        if (auto self = weak.lock()) self->startTransports();
    });
}

std::optional<Description> PeerConnection::localDescription() const { return mImpl->get(mImpl->local); }
std::optional<Description> PeerConnection::remoteDescription() const { return mImpl->get(mImpl->remote); }
PeerConnection::State PeerConnection::state() const { return mImpl->get(mImpl->state); }
PeerConnection::GatheringState PeerConnection::gatheringState() const { return mImpl->get(mImpl->gathering); }

PeerConnection::SignalingState PeerConnection::signalingState() const {
    std::lock_guard lock(mImpl->mutex);
    // Based on the requested type, not on the finished description, so an offer counts as local
    // while candidates are still being gathered. With nothing set on either side the result is
    // Stable as well.
    if (mImpl->localRequested && mImpl->remote) return SignalingState::Stable;
    if (mImpl->localRequested == Description::Type::Offer) return SignalingState::HaveLocalOffer;
    if (mImpl->remote) return SignalingState::HaveRemoteOffer;
    return SignalingState::Stable;
}

bool PeerConnection::getSelectedCandidatePair(Candidate* local, Candidate* remote) {
    auto ice = mImpl->get(mImpl->ice);
    return ice && ice->getSelectedCandidatePair(local, remote);
}

void PeerConnection::close() {
    {
        std::lock_guard lock(mImpl->mutex);
        if (mImpl->closing) return;
        // Blocks new tracks, channels and descriptions at once, while the teardown itself follows
        // on the loop thread. Unlike the destructor, this does not wait, and the state callback
        // still hears Closed.
        mImpl->closing = true;
    }
    std::weak_ptr<Impl> weak = mImpl;
    mImpl->loop->post([weak] {
        if (auto self = weak.lock()) self->teardown();
    });
}

}  // namespace rtc
