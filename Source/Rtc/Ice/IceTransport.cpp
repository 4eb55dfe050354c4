// ICE on libnice for one stream with one host candidate.
#include "IceTransport.h"

#include <netdb.h>
#include <nice/agent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <optional>
#include <span>
#include <stdexcept>

#include "ConsentStun.h"
#include "Logging/LineScope.h"
#include "Logging/Logger.h"
#include "LocalAddressRank.h"
#include "Rtc/RandomNumbers.h"

namespace rtc {

namespace {

// Serves both as the component count passed to nice_agent_add_stream and as the component id in
// every later call. The two agree because libnice numbers components from 1.
constexpr unsigned int kComponent = 1;
// libnice needs room for a whole datagram in each receive (its own rule: 65536 bytes).
constexpr size_t kReceiveBufferBytes = 65536;
// Datagrams that beat our own selected pair (the controlled side starts DTLS as soon as it
// is nominated); kept until the pair is known, then handed up only if they came from it.
constexpr size_t kMaxEarlyDatagrams = 8;
// How often libnice's socket is read while the checks run, before the pair is connected.
constexpr int kSetUpPollMilliseconds = 3;

// unique_ptr calls its deleter only for a non-null pointer, so a libnice call that sets no error
// needs no check before the GErrorPtr goes out of scope.
struct GErrorDeleter {
    void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

// For strings that libnice allocates with GLib and hands to the caller; they must go back through
// g_free, not delete.
struct GCharDeleter {
    void operator()(gchar* text) const { g_free(text); }
};
using GCharPtr = std::unique_ptr<gchar, GCharDeleter>;

void Log(const char* text) { Logging::Log(std::string("[Pondrell Screen][RTP] ") + text); }

// RAII list of parsed remote candidates.
class CandidateList {
public:
    // Owns both the list nodes and the candidates in them, so every parsed candidate is freed when
    // setRemote leaves, also when it throws. Copying is deleted because two owners would free the
    // same nodes.
    CandidateList() = default;
    ~CandidateList() { g_slist_free_full(mList, reinterpret_cast<GDestroyNotify>(nice_candidate_free)); }
    CandidateList(const CandidateList&) = delete;
    CandidateList& operator=(const CandidateList&) = delete;
    // The returned head must be stored: on an empty list g_slist_append creates the first node,
    // and the old null pointer would lose it.
    void append(NiceCandidate* candidate) { mList = g_slist_append(mList, candidate); }
    GSList* get() const { return mList; }

private:
    GSList* mList = nullptr;
};

std::string AddressText(const NiceAddress& address) {
    gchar text[NICE_ADDRESS_STRING_LEN] = {};
    nice_address_to_string(&address, text);
    return text;
}

const char* TypeText(NiceCandidateType type) {
    switch (type) {
        case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE: return "srflx";
        case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE: return "prflx";
        case NICE_CANDIDATE_TYPE_RELAYED: return "relay";
        // Host falls through to the return after the switch, which also covers a value outside the
        // enumerators.
        case NICE_CANDIDATE_TYPE_HOST: break;
    }
    return "host";
}

// nice_address_to_string writes no zone, which is what the pair reports.
Candidate FromNice(const NiceCandidate& candidate) {
    // The protocol can be the fixed text "UDP" because createAgent turns ICE-TCP off, so no
    // selected pair uses another one.
    return Candidate(candidate.foundation, candidate.component_id, "UDP", candidate.priority,
                     AddressText(candidate.addr), static_cast<uint16_t>(nice_address_get_port(&candidate.addr)),
                     TypeText(candidate.type));
}

// Accepts numeric text only: AI_NUMERICHOST keeps getaddrinfo from starting a name lookup, which
// could block. No service is given, so the port stays 0 and the range set in createAgent decides
// it. Empty or unparsable text throws invalid_argument.
NiceAddress ParseBindAddress(const std::string& text) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* result = nullptr;
    // getaddrinfo fills sin6_scope_id from "%<ifindex>".
    if (text.empty() || getaddrinfo(text.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) {
        throw std::invalid_argument("ICE bind address is not a numeric address");
    }
    NiceAddress address;
    nice_address_init(&address);
    // This copies out of the addrinfo result, so the result can be freed right after it.
    nice_address_set_from_sockaddr(&address, result->ai_addr);
    freeaddrinfo(result);
    return address;
}

// libnice ranks the bind address again at every gathering and connectivity check, and
// aborts the process when it stands beyond the addresses it can rank: then this transport
// must not start at all.
bool BindAddressRankable(const std::string& bindAddress) {
    // The local addresses are read afresh on each call, so the answer holds only for this moment.
    // That is why createAgent, gather and setRemote each ask again before they let libnice rank
    // the address.
    const LocalAddressRank rank = RankAmong(bindAddress, LibniceLocalAddresses());
    if (rank.RankableByLibnice()) return true;
    // position counts from 0 and the log from 1: position 4 with a count of 12 reads "is local
    // address 5 of 12".
    const std::string where = rank.listed ? "is local address " + std::to_string(rank.position + 1) + " of " +
                                                std::to_string(rank.count)
                                          : "is not among the " + std::to_string(rank.count) + " local addresses";
    Log(("ICE not started: the bind address " + where + ", and libnice ranks only the first " +
         std::to_string(kLibniceRankedAddresses))
            .c_str());
    return false;
}

}  // namespace

// State shared by the transport, libnice's signal handlers and the receive thread. The thread
// holds its own shared_ptr, so it needs no reference to the transport to reach it. The mutex
// guards the fields, except stopReceiving, which is atomic, and wakeFd, which does not change
// after construction. Methods ending in Locked expect the caller to hold the mutex.
struct IceTransport::Shared {
    mutable std::mutex mutex;
    State state = State::New;
    GatheringState gathering = GatheringState::New;
    // Follows libnice's READY state and is cleared again on DISCONNECTED, so a return to Connected
    // needs a new READY.
    bool componentReady = false;
    std::optional<Candidate> localCandidate;
    // Counts the local candidates libnice listed for the component, including those that were not
    // chosen as localCandidate.
    size_t gatheredCount = 0;
    std::optional<Candidate> selectedLocal;
    std::optional<Candidate> selectedRemote;
    // The same remote end as selectedRemote, kept in libnice's form so that the source of each
    // datagram can be compared without parsing text. Its presence also means that a pair is known.
    std::optional<NiceAddress> selectedRemoteAddress;
    // Filled only while no pair is known; OnSelectedPair sorts and empties it.
    std::deque<std::pair<NiceAddress, std::vector<std::byte>>> early;
    // Also counts datagrams that arrive before a pair is known once early is full: with eight
    // held, the ninth lands here whoever sent it.
    uint64_t droppedForeignSource = 0;
    std::atomic<bool> stopReceiving{false};
    int wakeFd = -1;  // an eventfd that wakes the receive thread

    // Consent, once the receive thread reads the pair's socket itself.
    std::string remoteUfrag, remotePwd;
    // Null until the receive thread takes over the pair's socket, and so also the mark that the
    // takeover has happened. It is a shared_ptr so that the thread can copy it under the mutex and
    // then handle a datagram without holding the lock.
    std::shared_ptr<ConsentStun> stun;
    // Used from two threads, always under the mutex: the loop polls it in OnConsentTimer, and the
    // receive thread reports answers to it.
    std::optional<ConsentFreshness> consent;
    uint64_t consentChecksSent = 0;
    uint64_t consentChecksAnswered = 0;
    uint64_t peerChecksAnswered = 0;

    // EFD_NONBLOCK matters to the receive thread, which reads this descriptor after every round,
    // also when only a datagram woke it. A blocking read would then hang on a zero counter. If
    // this throws, the destructor does not run, so no invalid descriptor is closed.
    Shared() : wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (wakeFd < 0) throw std::runtime_error("ICE transport could not make its wake-up event");
    }
    ~Shared() { ::close(wakeFd); }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

    // An eventfd adds up its writes: the wakes of close and teardown may make the counter 2, and
    // one read returns 2 and resets it to 0. The result of the write can be ignored, since it only
    // fails to add when the counter is full, and then the descriptor is readable anyway.
    void wake() const {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(wakeFd, &one, sizeof one);
    }

    // Connected needs both the nominated state and the pair, in whichever order they come.
    bool becomeConnectedLocked() {
        // The check for Connected makes only one of two callers win, so READY followed by a new
        // pair yields a single Connected. Disconnected is not excluded, so a new READY can connect
        // again; Failed and Closed are final.
        if (!componentReady || !selectedRemoteAddress || state == State::Connected || state == State::Failed ||
            state == State::Closed) {
            return false;
        }
        state = State::Connected;
        return true;
    }

    // Connected itself comes from becomeConnectedLocked; the rest moves here, each once.
    bool applyLocked(State next) {
        // Returns whether the change is to be announced. For Connected it only confirms that the
        // state still stands: if close() ran in between, the state is Closed and the announcement
        // is dropped. Disconnected is accepted only from Connected, and Failed from anything but
        // Failed and Closed.
        switch (next) {
            case State::Connected: return state == State::Connected;
            case State::Checking: break;
            case State::Disconnected:
                if (state != State::Connected) return false;
                break;
            case State::Failed:
                if (state == State::Failed || state == State::Closed) return false;
                break;
            case State::New:
            case State::Closed: return false;
        }
        // Checking is accepted from New only, so a CONNECTING signal that arrives after Connected
        // or Disconnected changes nothing.
        if (next == State::Checking && state != State::New) return false;
        state = next;
        return true;
    }

    // False while no pair is known. The comparison covers the port as well as the address, so
    // another socket on the peer's host does not match.
    bool fromSelectedLocked(const NiceAddress& from) const {
        return selectedRemoteAddress && nice_address_equal(&from, &*selectedRemoteAddress);
    }
};

std::shared_ptr<IceTransport> IceTransport::Create(std::shared_ptr<MainLoop> loop, Config config,
                                                   Callbacks callbacks) {
    // The object must be owned by a shared_ptr before anything else runs, because its later posts
    // use weak_from_this. If createAgent throws, this pointer runs the destructor, which is why
    // the destructor and teardown check mAgent.
    std::shared_ptr<IceTransport> transport(new IceTransport(std::move(loop), std::move(config), std::move(callbacks)));
    transport->createAgent();
    return transport;
}

IceTransport::IceTransport(std::shared_ptr<MainLoop> loop, Config config, Callbacks callbacks)
    : mLoop(std::move(loop)),
      mConfig(std::move(config)),
      mCallbacks(std::move(callbacks)),
      mShared(std::make_shared<Shared>()) {}

IceTransport::~IceTransport() {
    // By now weak_from_this no longer locks, so the teardown that close() posts does nothing. The
    // destructor therefore runs teardown itself on the loop and waits for it. The agent is
    // released last, after teardown has joined the receive thread that uses the raw pointer.
    close();
    mLoop->invokeAndWait([this] {
        teardown();
        if (mAgent) g_object_unref(mAgent);
    });
}

void IceTransport::createAgent() {
    NiceAddress bind = ParseBindAddress(mConfig.bindAddress);
    if (!BindAddressRankable(mConfig.bindAddress)) {
        throw std::runtime_error("ICE bind address lies beyond the local addresses libnice can rank");
    }
    // Without libnice's consent freshness: this transport keeps consent itself (see the header).
    mAgent = nice_agent_new_full(mLoop->context(), NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_NONE);
    if (!mAgent) throw std::runtime_error("ICE agent could not be created");
    // One UDP host candidate only: ICE-TCP, UPnP and server-reflexive gathering stay off.
    // libnice's keep-alives are indications, as its own requests' answers would not reach it.
    g_object_set(mAgent, "ice-tcp", FALSE, "ice-udp", TRUE, "upnp", FALSE, "keepalive-conncheck", FALSE,
                 "controlling-mode", mConfig.controlling ? TRUE : FALSE, nullptr);
    // Naming an address keeps libnice from its default of gathering on every interface it finds.
    if (!nice_agent_add_local_address(mAgent, &bind)) throw std::runtime_error("ICE agent refused the bind address");
    mStreamId = nice_agent_add_stream(mAgent, kComponent);
    // libnice numbers streams from 1 and returns 0 on failure; teardown relies on the same meaning
    // when it decides whether there is a stream to remove.
    if (mStreamId == 0) throw std::runtime_error("ICE agent could not add a stream");
    // The range must be set before gathering, because gathering is what binds the socket.
    nice_agent_set_port_range(mAgent, mStreamId, kComponent, mConfig.portRangeBegin, mConfig.portRangeEnd);
    connectSignals();
}

void IceTransport::connectSignals() {
    // The handlers get a raw pointer to the transport, so teardown must disconnect them before the
    // object goes away.
    g_signal_connect(mAgent, "candidate-gathering-done", G_CALLBACK(OnGatheringDone), this);
    g_signal_connect(mAgent, "component-state-changed", G_CALLBACK(OnComponentState), this);
    g_signal_connect(mAgent, "new-selected-pair-full", G_CALLBACK(OnSelectedPair), this);
}

void IceTransport::gather() {
    {
        std::lock_guard lock(mShared->mutex);
        // Gathering starts at most once: the move from New to InProgress happens under the same
        // lock as the test, so a second or concurrent call returns here, as does a call after
        // close().
        if (mShared->gathering != GatheringState::New || mClosed) return;
        mShared->gathering = GatheringState::InProgress;
    }
    // The machine's addresses may have changed since the agent was made.
    if (!BindAddressRankable(mConfig.bindAddress)) {
        postState(State::Failed);
        return;
    }
    // The rank check above comes first, so a refused address leaves no receive thread behind;
    // teardown allows for that with joinable().
    startReceiving();
    if (!nice_agent_gather_candidates(mAgent, mStreamId)) {
        Log("ICE gathering failed on the bind address");
        postState(State::Failed);
    }
}

// The receive thread lets libnice read the socket (STUN is consumed inside
// nice_agent_recv_messages_nonblocking) until the pair is connected, then reads the pair's
// socket itself: it answers the peer's checks, takes the answers to the consent checks, and
// posts the rest to the loop. It never holds a strong reference to the transport, so the
// transport is never destroyed on it; the eventfd wakes it to end.
void IceTransport::startReceiving() {
    // The raw agent and loop pointers stay valid for the whole life of the thread, because
    // teardown joins it before the destructor releases the agent and before the member mLoop is
    // destroyed.
    NiceAgent* agent = mAgent;
    const unsigned int stream = mStreamId;
    std::shared_ptr<Shared> shared = mShared;
    std::weak_ptr<IceTransport> owner = weak_from_this();
    MainLoop* loop = mLoop.get();
    const bool controlling = mConfig.controlling;
    const ConsentFreshness::Settings consentSettings = mConfig.consent;
    mReceiver = std::thread([agent, stream, shared, owner, loop, controlling, consentSettings,
                             lines = Logging::LineScope::Current()] {
        const Logging::LineScope scope(lines);
        std::vector<std::byte> buffer(kReceiveBufferBytes);
        // The transport is locked only when the task runs on the loop, so a datagram still queued
        // when the transport goes away is simply dropped.
        auto post = [&](std::vector<std::byte> datagram) {
            loop->post([owner, d = std::move(datagram)]() mutable {
                if (auto self = owner.lock()) self->deliverDatagram(std::move(d));
            });
        };
        GSocket* socket = nullptr;  // the pair's socket once taken over, with a reference
        NiceAddress peer;
        nice_address_init(&peer);
        while (!shared->stopReceiving) {
            // First phase: libnice owns the socket and runs its connectivity checks inside the
            // receive call. The second phase starts once socket is set, and this thread does not
            // go back.
            if (!socket) {
                GInputVector vector{buffer.data(), buffer.size()};
                NiceAddress from;
                nice_address_init(&from);
                NiceInputMessage message{&vector, 1, &from, 0};
                GError* rawError = nullptr;
                const gint count =
                    nice_agent_recv_messages_nonblocking(agent, stream, kComponent, &message, 1, nullptr, &rawError);
                GErrorPtr error(rawError);
                if (count > 0) {
                    // message.length is the size of the datagram received; the buffer itself is
                    // always the full 65536 bytes and is reused in the next round.
                    std::vector<std::byte> datagram(buffer.begin(), buffer.begin() + static_cast<long>(message.length));
                    std::unique_lock lock(shared->mutex);
                    if (shared->fromSelectedLocked(from)) {
                        lock.unlock();
                        post(std::move(datagram));
                    } else if (!shared->selectedRemoteAddress && shared->early.size() < kMaxEarlyDatagrams) {
                        shared->early.emplace_back(from, std::move(datagram));
                    } else {
                        ++shared->droppedForeignSource;
                    }
                    continue;
                }
                // Nothing waiting: once connected, the socket is ours from here on.
                {
                    std::lock_guard lock(shared->mutex);
                    // Tested only when libnice had nothing waiting, so datagrams it already holds
                    // are taken first. The stun test makes the takeover happen at most once.
                    if (shared->state == State::Connected && shared->selectedRemoteAddress && !shared->stun) {
                        peer = *shared->selectedRemoteAddress;
                        socket = nice_agent_get_selected_socket(agent, stream, kComponent);
                    }
                }
                if (socket) {
                    gchar* ufrag = nullptr;
                    gchar* pwd = nullptr;
                    nice_agent_get_local_credentials(agent, stream, &ufrag, &pwd);
                    // Both strings belong to the caller; the owners free them after
                    // ConsentStun::Credentials has copied them.
                    GCharPtr ufragOwner(ufrag), pwdOwner(pwd);
                    std::lock_guard lock(shared->mutex);
                    const uint32_t priority = shared->localCandidate ? shared->localCandidate->priority() : 0;
                    shared->stun = std::make_shared<ConsentStun>(
                        ConsentStun::Credentials{ufrag ? ufrag : "", pwd ? pwd : "", shared->remoteUfrag,
                                                 shared->remotePwd},
                        controlling, priority);
                    // Dividing by 2^32 maps a 32-bit random number to the range from 0 up to but
                    // not including 1: 2147483648 gives 0.5, and 4294967295 stays just below 1.
                    shared->consent.emplace(consentSettings, ConsentFreshness::Clock::now(),
                                            [] { return static_cast<double>(RandomU32()) / 4294967296.0; });
                    // The consent timer belongs to the loop, so it is armed there rather than on
                    // this thread. The stun and consent objects are already in place when the task
                    // is posted.
                    loop->post([owner] {
                        if (auto self = owner.lock()) self->startConsent();
                    });
                    continue;
                }
                pollfd wake{shared->wakeFd, POLLIN, 0};
                // The timeout brings the thread back to libnice every 3 ms, since this poll does
                // not watch the socket. The wake event only shortens the wait when the transport
                // stops.
                poll(&wake, 1, kSetUpPollMilliseconds);
                continue;
            }

            const int fd = g_socket_get_fd(socket);
            pollfd fds[2] = {{fd, POLLIN, 0}, {shared->wakeFd, POLLIN, 0}};
            // No timeout is needed here: either a datagram or the wake event ends the wait. An
            // interrupted poll just goes on to the non-blocking reads below.
            if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
            if (shared->stopReceiving) break;
            // Reads until the socket is empty, so one poll can serve a burst. The stop flag is
            // tested for each datagram, so a steady stream cannot delay teardown's join.
            while (!shared->stopReceiving) {
                sockaddr_storage fromStorage{};
                socklen_t fromLength = sizeof fromStorage;
                auto* fromAddress = reinterpret_cast<sockaddr*>(&fromStorage);
                const ssize_t length =
                    recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT, fromAddress, &fromLength);
                if (length < 0) break;
                NiceAddress from;
                nice_address_init(&from);
                nice_address_set_from_sockaddr(&from, fromAddress);
                const std::span<const std::byte> datagram(buffer.data(), static_cast<std::size_t>(length));
                // The source is checked before the content, so STUN and media from any other
                // address or port are only counted, and neither answered nor handed up.
                if (!nice_address_equal(&from, &peer)) {
                    std::lock_guard lock(shared->mutex);
                    ++shared->droppedForeignSource;
                    continue;
                }
                if (!ConsentStun::LooksLikeStun(datagram)) {
                    post(std::vector<std::byte>(datagram.begin(), datagram.end()));
                    continue;
                }
                std::shared_ptr<ConsentStun> stun;
                {
                    std::lock_guard lock(shared->mutex);
                    stun = shared->stun;
                }
                std::vector<std::byte> reply;
                switch (stun->handle(datagram, fromAddress, fromLength, &reply)) {
                    case ConsentStun::Result::Reply: {
                        // The reply leaves through the socket the request came in on, so the peer
                        // sees it come from the address it checked. The counter below goes up
                        // whatever sendto returns.
                        sendto(fd, reply.data(), reply.size(), 0, fromAddress, fromLength);
                        std::lock_guard lock(shared->mutex);
                        ++shared->peerChecksAnswered;
                        break;
                    }
                    case ConsentStun::Result::Answered: {
                        std::lock_guard lock(shared->mutex);
                        ++shared->consentChecksAnswered;
                        // Records when the answer arrived; OnConsentTimer reads this time back
                        // through lastAnswer() and poll().
                        if (shared->consent) shared->consent->answered(ConsentFreshness::Clock::now());
                        break;
                    }
                    // Whatever passed LooksLikeStun ends here at the latest: it is dropped and
                    // never handed up as media, even when the full parse finds it is not STUN.
                    case ConsentStun::Result::NotStun:
                    case ConsentStun::Result::Ignored: break;
                }
            }
            uint64_t wakes = 0;
            // Resets the event so that the next poll can sleep. This cannot lose a stop:
            // stopReceiving is set before the event is written, and the loop tests it right after
            // this read.
            [[maybe_unused]] const ssize_t drained = read(shared->wakeFd, &wakes, sizeof wakes);
        }
        if (socket) g_object_unref(socket);
    });
}

// Loop thread: consent checks run from now on.
void IceTransport::startConsent() {
    if (mClosed) return;
    armConsentTimer();
}

void IceTransport::armConsentTimer() {
    // Keeps at most one timer alive; arming again replaces the one before.
    cancelConsentTimer();
    if (mClosed) return;
    ConsentFreshness::Clock::time_point wake;
    {
        std::lock_guard lock(mShared->mutex);
        // Without consent, or once it has expired, no timer is armed and the checks end.
        if (!mShared->consent || mShared->consent->expired()) return;
        wake = mShared->consent->nextWake();
    }
    // Rounding up keeps the timer from firing before the wake time: 2.3 ms left becomes 3 ms,
    // where truncation would give 2. A time already past gives a negative count, which max turns
    // into 0, so the timer fires at once.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - ConsentFreshness::Clock::now());
    // Two references exist after the attach: the context's and the one held in mConsentTimer. The
    // heap-allocated weak_ptr belongs to the source and is deleted by its destroy callback,
    // whether the timer fired or was cancelled.
    GSource* source = g_timeout_source_new(static_cast<guint>(std::max<long long>(0, wait.count())));
    g_source_set_callback(source, reinterpret_cast<GSourceFunc>(&IceTransport::OnConsentTimer),
                          new std::weak_ptr<IceTransport>(weak_from_this()),
                          [](gpointer data) { delete static_cast<std::weak_ptr<IceTransport>*>(data); });
    g_source_attach(source, mLoop->context());
    mConsentTimer = source;
}

void IceTransport::cancelConsentTimer() {
    if (!mConsentTimer) return;
    // Destroying takes the source out of the context, and the unref then gives up this object's
    // own reference; both are needed to free it.
    g_source_destroy(mConsentTimer);
    g_source_unref(mConsentTimer);
    mConsentTimer = nullptr;
}

int IceTransport::OnConsentTimer(void* data) {
    auto self = static_cast<std::weak_ptr<IceTransport>*>(data)->lock();
    if (!self) return G_SOURCE_REMOVE;
    // Gives up this object's reference to the source that is now running. The context keeps it
    // alive until G_SOURCE_REMOVE, and the cleared member keeps armConsentTimer below from
    // cancelling and releasing it a second time.
    g_source_unref(self->mConsentTimer);
    self->mConsentTimer = nullptr;
    if (self->mClosed) return G_SOURCE_REMOVE;
    ConsentFreshness::Action action = ConsentFreshness::Action::None;
    std::vector<std::byte> check;
    long long silentMs = 0;
    {
        std::lock_guard lock(self->mShared->mutex);
        if (!self->mShared->consent || !self->mShared->stun) return G_SOURCE_REMOVE;
        const auto now = ConsentFreshness::Clock::now();
        // poll() decides what is due; each timer run performs one action and then arms the timer
        // for the next one.
        action = self->mShared->consent->poll(now);
        silentMs = std::chrono::duration_cast<std::chrono::milliseconds>(now - self->mShared->consent->lastAnswer())
                       .count();
        if (action == ConsentFreshness::Action::SendNewCheck) check = self->mShared->stun->newCheck();
        if (action == ConsentFreshness::Action::ResendCheck) check = self->mShared->stun->currentCheck();
        // Counts resends as well as new checks, whatever the send returns: one check sent twice
        // and answered once gives 2 sent and 1 answered.
        if (!check.empty()) ++self->mShared->consentChecksSent;
    }
    if (!check.empty()) {
        // Sent after the lock is released, so the mutex is not held across the libnice call.
        nice_agent_send(self->mAgent, self->mStreamId, kComponent, static_cast<guint>(check.size()),
                        reinterpret_cast<const gchar*>(check.data()));
    }
    if (action == ConsentFreshness::Action::Expired) {
        Log(("ICE consent expired: no check answered for " + std::to_string(silentMs) + " ms").c_str());
        self->postState(State::Failed);
        // Leaves without arming the timer again, so an expiry ends the checks for good.
        return G_SOURCE_REMOVE;
    }
    self->armConsentTimer();
    return G_SOURCE_REMOVE;
}

void IceTransport::deliverDatagram(std::vector<std::byte> datagram) {
    // Runs on the loop. Testing mClosed here, and not when posting, also stops datagrams that were
    // queued before close().
    if (mClosed || !mCallbacks.datagramReceived) return;
    mCallbacks.datagramReceived(std::move(datagram));
}

void IceTransport::postState(State state) {
    {
        std::lock_guard lock(mShared->mutex);
        // The shared state changes at once and the callback follows on the loop, so state() may
        // already show a value whose callback is still to come. Changes that applyLocked refuses
        // are not announced.
        if (!mShared->applyLocked(state)) return;
    }
    mLoop->post([owner = weak_from_this(), state] {
        auto self = owner.lock();
        // Once close() has run, no state callback is delivered, so the owner gets none for Closed
        // either.
        if (self && !self->mClosed && self->mCallbacks.stateChanged) self->mCallbacks.stateChanged(state);
    });
}

void IceTransport::postGatheringComplete() {
    mLoop->post([owner = weak_from_this()] {
        auto self = owner.lock();
        if (self && !self->mClosed && self->mCallbacks.gatheringStateChanged) {
            self->mCallbacks.gatheringStateChanged(GatheringState::Complete);
        }
    });
}

void IceTransport::OnGatheringDone(NiceAgent* agent, unsigned int streamId, void* data) {
    auto* self = static_cast<IceTransport*>(data);
    GSList* candidates = nice_agent_get_local_candidates(agent, streamId, kComponent);
    std::optional<Candidate> local;
    size_t count = 0;
    // The increment is part of the loop header, so candidates skipped by continue are still
    // counted.
    for (GSList* item = candidates; item; item = item->next, ++count) {
        auto* candidate = static_cast<NiceCandidate*>(item->data);
        // The first UDP host candidate wins; once local is set, the rest are only counted.
        if (local || candidate->transport != NICE_CANDIDATE_TRANSPORT_UDP ||
            candidate->type != NICE_CANDIDATE_TYPE_HOST) {
            continue;
        }
        // Goes through libnice's own SDP line, so the candidate is parsed from the text libnice
        // itself would signal.
        GCharPtr line(nice_agent_generate_local_candidate_sdp(agent, candidate));
        if (line) local.emplace(line.get());
    }
    g_slist_free_full(candidates, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
    {
        std::lock_guard lock(self->mShared->mutex);
        self->mShared->localCandidate = local;
        self->mShared->gatheredCount = count;
        self->mShared->gathering = GatheringState::Complete;
    }
    if (!local) {
        Log("ICE gathering found no UDP host candidate on the bind address");
        self->postState(State::Failed);
    }
    // Completion is announced even when no candidate was found, after Failed, so a caller waiting
    // for the end of gathering still gets it.
    self->postGatheringComplete();
}

void IceTransport::OnComponentState(NiceAgent*, unsigned int, unsigned int, unsigned int niceState, void* data) {
    auto* self = static_cast<IceTransport*>(data);
    switch (niceState) {
        // libnice's CONNECTED state, which comes before READY, falls to the default: Connected
        // waits until a nominated pair is ready.
        case NICE_COMPONENT_STATE_CONNECTING: self->postState(State::Checking); break;
        case NICE_COMPONENT_STATE_READY: {
            bool connected = false;
            {
                std::lock_guard lock(self->mShared->mutex);
                self->mShared->componentReady = true;
                connected = self->mShared->becomeConnectedLocked();
            }
            if (connected) self->postState(State::Connected);
            break;
        }
        case NICE_COMPONENT_STATE_FAILED:
            Log("ICE failed");
            self->postState(State::Failed);
            break;
        case NICE_COMPONENT_STATE_DISCONNECTED: {
            std::unique_lock lock(self->mShared->mutex);
            // Read before the lock is released, but postState checks again under its own lock, so
            // a close() in between still wins.
            const bool wasConnected = self->mShared->state == State::Connected;
            self->mShared->componentReady = false;
            lock.unlock();
            if (wasConnected) self->postState(State::Disconnected);
            break;
        }
        default: break;
    }
}

void IceTransport::OnSelectedPair(NiceAgent*, unsigned int, unsigned int, NiceCandidate* local, NiceCandidate* remote,
                                  void* data) {
    auto* self = static_cast<IceTransport*>(data);
    std::vector<std::vector<std::byte>> deliver;
    bool connected = false;
    {
        std::lock_guard lock(self->mShared->mutex);
        Shared& shared = *self->mShared;
        shared.selectedLocal = FromNice(*local);
        shared.selectedRemote = FromNice(*remote);
        // Copied, because the candidates belong to libnice and are only borrowed during the
        // signal.
        shared.selectedRemoteAddress = remote->addr;
        for (auto& [from, datagram] : shared.early) {
            // The address was set just above, so this compares each held datagram with the new
            // pair. Matches keep their order of arrival.
            if (shared.fromSelectedLocked(from)) {
                deliver.push_back(std::move(datagram));
            } else {
                ++shared.droppedForeignSource;
            }
        }
        shared.early.clear();
        connected = shared.becomeConnectedLocked();
    }
    // The pair is recorded before Connected is posted, and held datagrams follow it.
    if (connected) self->postState(State::Connected);
    // Posted outside the lock through the same path as live datagrams.
    for (auto& datagram : deliver) {
        self->mLoop->post([owner = self->weak_from_this(), d = std::move(datagram)]() mutable {
            if (auto transport = owner.lock()) transport->deliverDatagram(std::move(d));
        });
    }
}

IceTransport::GatheringState IceTransport::gatheringState() const {
    std::lock_guard lock(mShared->mutex);
    return mShared->gathering;
}

std::pair<std::string, std::string> IceTransport::localCredentials() const {
    gchar* ufrag = nullptr;
    gchar* pwd = nullptr;
    nice_agent_get_local_credentials(mAgent, mStreamId, &ufrag, &pwd);
    GCharPtr ufragOwner(ufrag), pwdOwner(pwd);
    // The returned strings are built before the GCharPtr owners free the originals. Null becomes
    // an empty string, since building a std::string from null is undefined.
    return {ufrag ? ufrag : "", pwd ? pwd : ""};
}

std::string IceTransport::localUfrag() const { return localCredentials().first; }

std::string IceTransport::localPwd() const { return localCredentials().second; }

std::optional<Candidate> IceTransport::localCandidate() const {
    std::lock_guard lock(mShared->mutex);
    return mShared->localCandidate;
}

size_t IceTransport::gatheredCandidateCount() const {
    std::lock_guard lock(mShared->mutex);
    return mShared->gatheredCount;
}

void IceTransport::setRemote(const std::string& ufrag, const std::string& pwd,
                             const std::vector<Candidate>& candidates) {
    if (mClosed) return;
    // The checks that the remote candidates start rank the bind address again.
    if (!BindAddressRankable(mConfig.bindAddress)) {
        throw std::runtime_error("ICE bind address lies beyond the local addresses libnice can rank");
    }
    if (!nice_agent_set_remote_credentials(mAgent, mStreamId, ufrag.c_str(), pwd.c_str())) {
        throw std::invalid_argument("ICE agent refused the remote credentials");
    }
    {
        std::lock_guard lock(mShared->mutex);
        // Must come before the remote candidates are set, as those start the checks. Once they
        // succeed, the receive thread builds its ConsentStun from these two fields and does not
        // read them again.
        mShared->remoteUfrag = ufrag;
        mShared->remotePwd = pwd;
    }
    CandidateList list;
    for (const auto& candidate : candidates) {
        // Candidates for another component or over TCP have no counterpart in this agent and are
        // skipped, as are lines libnice cannot parse. Only when nothing usable is left does the
        // call throw.
        if (candidate.component() != kComponent || !candidate.isUdp()) continue;
        const std::string line = "a=" + candidate.candidate();
        if (NiceCandidate* parsed = nice_agent_parse_remote_candidate_sdp(mAgent, mStreamId, line.c_str())) {
            list.append(parsed);
        }
    }
    if (!list.get() || nice_agent_set_remote_candidates(mAgent, mStreamId, kComponent, list.get()) <= 0) {
        throw std::invalid_argument("no usable remote ICE candidate");
    }
}

bool IceTransport::send(std::span<const std::byte> datagram) {
    if (mClosed || state() != State::Connected) return false;
    const gint sent = nice_agent_send(mAgent, mStreamId, kComponent, static_cast<guint>(datagram.size()),
                                      reinterpret_cast<const gchar*>(datagram.data()));
    // True only when libnice took the whole datagram; its negative error value never equals the
    // size.
    return sent == static_cast<gint>(datagram.size());
}

IceTransport::State IceTransport::state() const {
    std::lock_guard lock(mShared->mutex);
    return mShared->state;
}

bool IceTransport::isControlling() const {
    gboolean controlling = FALSE;
    g_object_get(mAgent, "controlling-mode", &controlling, nullptr);
    return controlling != FALSE;
}

bool IceTransport::getSelectedCandidatePair(Candidate* local, Candidate* remote) const {
    std::lock_guard lock(mShared->mutex);
    // Either both candidates are returned or neither; on false the outputs stay untouched. A
    // caller may pass null for the one it does not need.
    if (!mShared->selectedLocal || !mShared->selectedRemote) return false;
    if (local) *local = *mShared->selectedLocal;
    if (remote) *remote = *mShared->selectedRemote;
    return true;
}

IceTransport::Counters IceTransport::counters() const {
    // One lock for all four values gives a snapshot taken at a single moment. They are filled by
    // position, so their order must follow the fields of Counters.
    std::lock_guard lock(mShared->mutex);
    return Counters{mShared->droppedForeignSource, mShared->consentChecksSent, mShared->consentChecksAnswered,
                    mShared->peerChecksAnswered};
}

void IceTransport::close() {
    // Only the first call goes on; later or concurrent ones return at once, possibly before
    // teardown has run.
    if (mClosed.exchange(true)) return;
    {
        std::lock_guard lock(mShared->mutex);
        // Written directly, because applyLocked refuses Closed. From here on no other state can
        // replace it.
        mShared->state = State::Closed;
    }
    // The flag is set before the wake, so the receive thread finds it when the event ends its
    // poll.
    mShared->stopReceiving = true;
    mShared->wake();
    mLoop->post([owner = weak_from_this()] {
        if (auto self = owner.lock()) self->teardown();
    });
}

// Loop thread only: after this, no libnice signal reaches the transport and its sockets
// are closed. The agent object itself lives until the destructor.
void IceTransport::teardown() {
    // Reached both from the task that close() posts and from the destructor; whichever comes
    // second finds nothing left to do.
    if (mTornDown) return;
    mTornDown = true;
    cancelConsentTimer();
    mShared->stopReceiving = true;
    mShared->wake();
    // Done first, so that nothing libnice signals while the stream is removed can call back into
    // this object. The join that follows holds no lock, because the thread may need the mutex to
    // finish its current datagram.
    if (mAgent) g_signal_handlers_disconnect_by_data(mAgent, this);
    // The thread must be done with the pair's socket before removing the stream closes it.
    if (mReceiver.joinable()) mReceiver.join();
    if (mAgent && mStreamId != 0) nice_agent_remove_stream(mAgent, mStreamId);
}

}  // namespace rtc
