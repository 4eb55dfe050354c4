/*
 * Sets up the separate TCP connection that carries a share's media next to the Control connection
 * that negotiates it. The sending side opens a session, sends an Offer on Control, then connects
 * from a worker thread, sends an Open on the new connection and waits for Ready. The receiving
 * side pairs Offer and Open by session number and host, whichever arrives first, and answers Ready
 * on the media connection. Session number, pending Offer, waiting Opens and the weak references to
 * both connections are shared under the mutex, which functions ending in Locked expect to be held.
 * Handshake answers, closes and listener calls happen after it is released.
 */
#include <algorithm>
#include <optional>

#include "Network/Socket/Ipv6Adapters.h"
#include "Network/Packet/PacketHeader.h"
#include "Share/ShareEarlyOpens.h"
#include "Share/ShareEndpoints.h"
#include "Share/ShareLog.h"
#include "Share/ShareManager.h"
#include "Share/ShareRoutingRules.h"

namespace Share {

namespace {
// How long the sender waits for Ready after its Open.
constexpr std::chrono::seconds kReadyTimeout{5};
// How long, and how many, Opens that came before their Offer are kept.
constexpr std::chrono::seconds kPendingOpenLifetime{5};
// Per host, so that one host re-sending Opens leaves room for a requester's Open that came
// before its Offer; the host with the most gives way to a newcomer with fewer.
constexpr EarlyOpenLimits kEarlyOpenLimits{2, 8};
// The Ready wait looks at the (possibly manual) clock this often.
constexpr std::chrono::milliseconds kClockPoll{10};

// An Offer travels on Control; Open and Ready both travel on the media connection, so the type
// alone gives the channel for the log.
const char* HandshakeChannel(MediaHandshakeType type) {
    return type == MediaHandshakeType::Offer ? "Control TCP" : "Media TCP";
}
}  // namespace

// Must come before SendMediaOffer, whose worker gives up unless its session number equals
// sessionId. The mutex is released between the two steps, so attaching the connection runs without
// it.
std::uint64_t ShareManager::OpenSenderSession(const TcpConnectionPtr& connection) {
    {
        std::lock_guard lock(mutex);
        AdoptControlLocked(connection, RemoteEndpointOf(*connection));
    }
    AttachControlConnection(*connection);
    const std::uint64_t session = NewSessionId();
    std::lock_guard lock(mutex);
    // From here a worker still connecting for an earlier session sees a different number and
    // stops. Clearing mediaReady in the same locked step keeps an earlier Ready from satisfying
    // the new session's wait.
    sessionId = session;
    mediaReady = false;
    return session;
}

// True means the Offer was sent and the worker started, not that media is connected; that shows
// later, when Ready sets mediaReady. The call can block while an earlier worker finishes.
bool ShareManager::SendMediaOffer(const TcpConnectionPtr& control, const Network::NetworkEndpoint& endpoint,
                                  std::uint16_t port, std::uint64_t session) {
    {
        // A repeated start of one session must wait for its own Ready.
        std::lock_guard lock(mutex);
        mediaReady = false;
        engine->SetMediaConnectionReady(false);
    }
    if (!control || !SendMediaHandshake(*control, MediaHandshakeType::Offer, session)) return false;
    // The worker holds its own reference to the Control connection and its own copies of host and
    // port, so nothing it uses depends on the caller's arguments. It does use this manager, which
    // therefore has to outlive it.
    StartMediaThread([this, control, host = HostWithScope(endpoint), port = ConnectPort(endpoint, port), session] {
        ConnectMediaChannel(control, host, port, session);
    });
    return true;
}

// Keeps at most one media worker. Assigning to a std::thread that is still joinable terminates the
// program, so the earlier one is joined first; if its Open stays unanswered, that can take the
// whole Ready wait. Don't call it with the main mutex held, which the worker needs to finish, nor
// from the worker itself.
void ShareManager::StartMediaThread(std::function<void()> body) {
    std::lock_guard threadLock(mediaThreadMutex);
    if (mediaThread.joinable()) mediaThread.join();
    mediaThread = std::thread(std::move(body));
}

// Returns true only once Ready has arrived for this session. The connect runs without the mutex
// and may take long, so the session number is compared both before it, to skip useless work, and
// after it.
bool ShareManager::ConnectMediaChannel(TcpConnectionPtr control, const std::string& host, std::uint16_t port,
                                       std::uint64_t session) {
    if (!control || !control->IsConnected()) return false;
    {
        std::lock_guard lock(mutex);
        if (session != sessionId) return false;
    }
    const TcpConnectionPtr media = networkManager->Connect(host, port, control->LocalAddress());
    if (!media) {
        Log("TCP media connection failed session=" + std::to_string(session));
        ResetMediaConnection();
        return false;
    }
    bool current = false;
    {
        std::lock_guard lock(mutex);
        // The session may have ended while the connect ran; its reset has passed, and a
        // connection adopted now would stay open for a session that no longer exists.
        current = session == sessionId;
        if (current) {
            // Adopted before the Open is sent, because HandleReadyLocked accepts a Ready only on
            // the connection known as Media and a quick peer may answer at once.
            mediaConnection = media;
            media->AssignRole(std::string(kMediaRole));
        }
    }
    if (!current) {
        media->Close("media connect outlived its session");
        return false;
    }
    // The Ready wait counts from the Open, so a peer that has seen the Open knows where its five seconds began.
    const TimePoint readyDeadline = clock->Now() + kReadyTimeout;
    if (!SendMediaHandshake(*media, MediaHandshakeType::Open, session)) {
        ResetMediaConnection();
        return false;
    }
    if (!WaitForMediaReady(session, readyDeadline)) {
        Log("TCP media handshake timed out session=" + std::to_string(session));
        ResetMediaConnection();
        return false;
    }
    const std::string local = media->LocalAddress();
    Log("dedicated TCP media ready session=" + std::to_string(session) + " local=" + local +
        " remote=" + media->RemoteHost() + ":" + std::to_string(media->RemotePort()));
    // The local address of the connected socket shows which adapter the media really uses. The
    // receiving side does the same in AnswerReady.
    engine->SetNetworkAdapterKind(Network::AdapterKindForAddress(local), true);
    return true;
}

// Ends on Ready, on a changed session or at the deadline, and returns true only for the first. The
// deadline belongs to the manager's clock while wait_for counts real time, hence the short slices:
// if a manual clock jumps 6 seconds past a 5-second limit, the loop notices after about 10 real
// milliseconds.
bool ShareManager::WaitForMediaReady(std::uint64_t session, TimePoint deadline) {
    std::unique_lock lock(mutex);
    const auto ended = [&] { return sessionId != session || mediaReady; };
    while (!ended() && clock->Now() < deadline) mediaReadyCondition.wait_for(lock, kClockPoll);
    // Checked again after the loop, so a Ready that came during the last slice still counts
    // although the deadline has passed.
    return ended() && sessionId == session && mediaReady;
}

// Returns false when the handshake serializes to nothing or the send fails. It takes no lock on
// the manager's state for the send, and its callers here don't hold the mutex either.
bool ShareManager::SendMediaHandshake(Network::TcpConnection& connection, MediaHandshakeType type,
                                      std::uint64_t session) {
    std::vector<std::uint8_t> payload = SerializeMediaHandshake({type, session});
    if (payload.empty()) return false;
    // Read now because the payload is moved into the packet on the next line, and the log still
    // needs its size.
    const std::size_t size = payload.size();
    const bool sent = connection.Send(Network::RawPacket(static_cast<int>(kMediaHandshakePacket), std::move(payload)));
    // This PC's own Offer and Open, or the Ready of a step taken.
    LogAbout(StandingOfTaken(connection), std::string("handshake ") + MediaHandshakeTypeName(type) + " sent",
             std::string(HandshakeChannel(type)) + " send type=" + Network::PacketTypeName(kMediaHandshakePacket) +
                 " handshake=" + MediaHandshakeTypeName(type) + " session=" + std::to_string(session) +
                 " payloadBytes=" + std::to_string(size) +
                 " endpoint=" + EndpointText(RemoteEndpointOf(connection)) + " result=" + YesNo(sent));
    return sent;
}

// Works in three stages: parse without the lock, decide and change state under it, then close, log
// and answer after releasing it. It returns true on every path, also for malformed or refused
// handshakes. The connection must not be null.
bool ShareManager::HandleMediaHandshake(const std::vector<std::uint8_t>& payload,
                                        Network::TcpConnection* connection) {
    const Network::NetworkEndpoint peer = RemoteEndpointOf(*connection);
    const std::string peerText = EndpointText(peer);
    const std::string typeName = Network::PacketTypeName(kMediaHandshakePacket);
    MediaHandshake handshake;
    if (!ParseMediaHandshake(payload, handshake)) {
        LogAbout(Standing(connection), "malformed handshake",
                 "TCP receive type=" + typeName + " handshake=Malformed payloadBytes=" +
                     std::to_string(payload.size()) + " endpoint=" + peerText);
        RunHandshakeHook({}, HandshakeOutcome::Malformed);
        return true;
    }
    const std::uint64_t session = handshake.sessionId;
    const std::string received = std::string(HandshakeChannel(handshake.type)) + " receive type=" + typeName +
                                 " handshake=" + MediaHandshakeTypeName(handshake.type) +
                                 " session=" + std::to_string(session) +
                                 " payloadBytes=" + std::to_string(payload.size()) + " endpoint=" + peerText;
    const bool offer = handshake.type == MediaHandshakeType::Offer;
    const bool open = handshake.type == MediaHandshakeType::Open;
    // The starting value stands only for a Ready that HandleReadyLocked doesn't accept; Offers and
    // Opens have it replaced on each path.
    HandshakeOutcome outcome = HandshakeOutcome::ReadyIgnored;
    bool newControlPeer = false;
    TcpConnectionPtr answer;
    TcpConnectionPtr endedRunMedia;
    {
        std::lock_guard lock(mutex);
        // Turned away: an Offer or Open on a connection the sweep closes or that the gate refuses,
        // and an Offer on a Media connection, which would make it a new session's Control connection.
        if ((offer || open) && IsClosingLocked(connection)) {
            outcome = HandshakeOutcome::Closing;
        } else if ((offer && (IsMediaRole(*connection) ||
                              DecideLocked(Claim::Offer, *connection) == Verdict::Refuse)) ||
                   (open && DecideLocked(Claim::Open, *connection) == Verdict::Refuse)) {
            outcome = HandshakeOutcome::Refused;
        }
        const bool turnedAway = outcome == HandshakeOutcome::Closing || outcome == HandshakeOutcome::Refused;
        // Received before its outcome's lines: a step of a share as the step's, one turned away or
        // left waiting as its connection's.
        const bool step = !turnedAway && IsShareStepLocked(handshake, *connection);
        const LineStanding standing =
            step && (offer || open) ? TakeStepLocked(*connection) : StandingLocked(connection);
        LogAbout(standing, std::string("handshake ") + MediaHandshakeTypeName(handshake.type) + " received", received);
        if (!turnedAway) {
            // The ended run is cleared before the new handshake takes effect; later, the clearing
            // would wipe what an Offer has just set. An Open triggers it too: left to the
            // following Offer, it would drop the Open queued in the meantime.
            if (offer || open) endedRunMedia = EndIdleRunLocked(standing);
            // Done before matching and queueing, so that dead or expired Opens neither pair with
            // an Offer nor take up a place.
            DropStalePendingOpensLocked();
            if (offer) {
                newControlPeer = HandleOfferLocked(connection, peer, session, answer);
                outcome = HandshakeOutcome::OfferTaken;
            } else if (open) {
                outcome = HandleOpenLocked(connection, session, answer);
            } else if (HandleReadyLocked(connection, session)) {
                outcome = HandshakeOutcome::ReadyTaken;
            }
        }
    }
    // Closed only now that the mutex is free, so anything the close sets off can lock it.
    if (endedRunMedia) endedRunMedia->Close("ResetMediaConnection: session teardown");
    if (outcome == HandshakeOutcome::Closing) {
        LogAbout(LineStanding::Stranger, "handshake on a closing connection",
                 std::string("TCP media ") + MediaHandshakeTypeName(handshake.type) +
                     " rejected: connection closing session=" + std::to_string(session));
    } else if (outcome == HandshakeOutcome::Refused) {
        LogRefusedHandshake(offer, session);
    } else if (offer) {
        FinishOffer(*connection, peer, newControlPeer, answer, session);
    } else if (answer) {
        // Reached for an Open that matched its Offer. A waiting or rejected Open leaves the answer
        // empty, and nothing is sent.
        AnswerReady(answer, session);
    }
    RunHandshakeHook(handshake, outcome);
    return true;
}

// Tells whether a handshake advances a share, which decides how it is logged. With Offer 7
// pending, Open 7 from the Control host on a second connection counts; Open 8, or Open 7 from
// another host, doesn't. The Open case repeats the match test of HandleOpenLocked, so a change to
// one belongs in the other.
bool ShareManager::IsShareStepLocked(const MediaHandshake& handshake,
                                     const Network::TcpConnection& connection) const {
    switch (handshake.type) {
        case MediaHandshakeType::Offer:
            return true;
        case MediaHandshakeType::Open: {
            const TcpConnectionPtr control = controlConnection.lock();
            return handshake.sessionId == pendingOfferSession && control &&
                   control->RemoteHost() == connection.RemoteHost() && !IsControl(&connection);
        }
        case MediaHandshakeType::Ready:
            return handshake.sessionId == sessionId && IsMedia(&connection);
    }
    return false;
}

// The hook is copied under the mutex and run after its release, so it may call functions that lock
// the mutex, and replacing it meanwhile doesn't disturb the running copy.
void ShareManager::RunHandshakeHook(const MediaHandshake& handshake, HandshakeOutcome outcome) {
    std::function<void(const MediaHandshake&, HandshakeOutcome)> hook;
    {
        std::lock_guard lock(mutex);
        hook = handshakeHook;
    }
    if (hook) hook(handshake, outcome);
}

// Pass may return nothing, and then no line is written. Offers and Opens go through separate
// objects, so many refusals of one kind don't use up the other's lines.
void ShareManager::LogRefusedHandshake(bool offer, std::uint64_t session) {
    const std::optional<std::string> line =
        offer ? offerRefusedLines.Pass("TCP media Offer rejected from different active peer session=" +
                                       std::to_string(session))
              : openRefusedLines.Pass("TCP media Open rejected session=" + std::to_string(session));
    if (line) Log(*line);
}

// An Open is stale when its connection object is gone, when it is disconnected, or when it has
// waited longer than the lifetime: at exactly 5 seconds it stays, just after that it goes. Erasing
// an entry also destroys the hold it carries.
void ShareManager::DropStalePendingOpensLocked() {
    const TimePoint now = clock->Now();
    const auto stale = [&](const PendingOpen& entry) {
        const TcpConnectionPtr pending = entry.connection.lock();
        return !pending || !pending->IsConnected() || now - entry.arrived > kPendingOpenLifetime;
    };
    std::erase_if(pendingOpens, stale);
    std::erase_if(displacedOpens, stale);
}

// For callers that don't hold the mutex; code that does calls the Locked form.
void ShareManager::DropStalePendingOpens() {
    std::lock_guard lock(mutex);
    DropStalePendingOpensLocked();
}

// The common end of HandleMediaHandshake and TakeUpRequesterOffer. It runs without the mutex
// because it calls out to the listener and sends on the network.
void ShareManager::FinishOffer(Network::TcpConnection& connection, const Network::NetworkEndpoint& peer,
                               bool newControlPeer, const TcpConnectionPtr& answer, std::uint64_t session) {
    if (newControlPeer) {
        if (auto owner = Listener()) owner->OnControlPeerConnected(peer);
    }
    // Comes before the Ready below, since the peer may start sending media as soon as it has read
    // that.
    engine->ArmReceiver();
    {
        // Any host's Offer while no share runs: what the engine says of it is bounded as the Offer's lines are.
        std::optional<Logging::LineScope> scope;
        OpenLineScope(scope, StandingOfTaken(connection));
        AttachControlConnection(connection);
    }
    if (answer) AnswerReady(answer, session);
}

// Makes the last Offer of a tracked connection current again after another host's Offer took over
// as Control. It does nothing if the connection isn't tracked, never made an Offer, is already
// Control, or shares its host with the present Control connection.
void ShareManager::TakeUpRequesterOffer(Network::TcpConnection& connection) {
    const Network::NetworkEndpoint peer = RemoteEndpointOf(connection);
    std::uint64_t session = 0;
    bool newControlPeer = false;
    TcpConnectionPtr answer;
    TcpConnectionPtr endedRunMedia;
    {
        std::lock_guard lock(mutex);
        const ControlConnectionUse* use = FindControlUseLocked(&connection);
        const TcpConnectionPtr control = controlConnection.lock();
        if (!use || use->lastOfferSession == 0 || IsControl(&connection) ||
            (control && control->RemoteHost() == connection.RemoteHost())) {
            return;
        }
        session = use->lastOfferSession;
        // Fetched before HandleOfferLocked runs, because that resets lastOfferMedia for the Offer
        // it handles.
        const TcpConnectionPtr matched = use->lastOfferMedia.lock();
        const LineStanding standing = TakeStepLocked(connection);
        LogAbout(standing, "requester's Offer taken up again",
                 "TCP media Offer of the requester taken up again session=" + std::to_string(session) +
                     " endpoint=" + EndpointText(peer));
        endedRunMedia = EndIdleRunLocked(standing);
        DropStalePendingOpensLocked();
        newControlPeer = HandleOfferLocked(&connection, peer, session, answer);
        // Its Open matched it before the other Offer came: the same connection serves again.
        if (!answer && matched && matched->IsConnected() && !IsClosingLocked(matched.get())) {
            // HandleOfferLocked found no waiting Open and left the Offer pending, so the pairing
            // is restored here by hand: media set, nothing pending, and the pair remembered for
            // another take-up.
            TakeStepLocked(*matched);
            answer = matched;
            mediaConnection = answer;
            pendingOfferSession = 0;
            FindControlUseLocked(&connection)->lastOfferMedia = answer;
        }
    }
    if (endedRunMedia) endedRunMedia->Close("ResetMediaConnection: session teardown");
    FinishOffer(connection, peer, newControlPeer, answer, session);
}

// Returns whether the Offer comes from another Control peer than before.
bool ShareManager::HandleOfferLocked(Network::TcpConnection* connection, const Network::NetworkEndpoint& peer,
                                     std::uint64_t session, TcpConnectionPtr& answer) {
    // The port counts as well as the address: a host that comes back from port 50001 after 50000
    // is a new Control peer, and the listener is told.
    const bool newControlPeer =
        !controlConnected || remoteEndpoint.address != peer.address || remoteEndpoint.port != peer.port;
    // Until its Open arrives the Offer stays pending and the engine is told that media isn't
    // ready; AnswerReady reverses that after a successful send.
    pendingOfferSession = session;
    engine->SetMediaConnectionReady(false);
    gate.ControlAdopted(connection, HostKey(connection->RemoteHost()));
    controlConnection = connection->weak_from_this();
    ControlConnectionUse& use = TrackControlLocked(connection->shared_from_this());
    use.lastOfferSession = session;
    // The remembered media connection belonged to the Offer before this one.
    use.lastOfferMedia.reset();
    connection->AssignRole("Control");
    mediaConnection.reset();
    remoteEndpoint = peer;
    controlConnected = true;
    // The TCP peer's port isn't used for cursor traffic; the UDP endpoint comes from Discovery. If
    // Discovery hasn't seen the peer, the endpoint stays empty and cursor UDP inactive.
    const std::optional<Network::NetworkEndpoint> found = FindDiscoveredEndpoint(peer, discoveredEndpoints);
    cursorUdpEndpoint = found.value_or(Network::NetworkEndpoint{});
    cursorUdpActive = found.has_value();

    // The Offer's step, as is the Open it matches.
    const LineStanding standing = StandingOfTaken(*connection);
    // The waiting Open's hold is let go only once the session holds its connection, so the
    // network's limits never find it unheld in between.
    Network::ConnectionHold waitingHold;
    // Handles an Open that arrived first. The pair is then complete at once: pendingOfferSession
    // returns to 0, and the filled answer makes the caller send Ready.
    if (const TcpConnectionPtr matched = TakePendingOpenLocked(connection, session, waitingHold)) {
        TakeStepLocked(*matched);
        answer = matched;
        mediaConnection = answer;
        use.lastOfferMedia = answer;
        answer->AssignRole(std::string(kMediaRole));
        pendingOfferSession = 0;
        LogAbout(standing, "pending Open matched",
                 "TCP media pending Open matched Offer session=" + std::to_string(session));
    }
    if (found) {
        LogAbout(standing, "cursor peer resolved",
                 "cursor UDP peer resolved from Discovery endpoint=" + EndpointText(*found));
    } else {
        LogAbout(standing, "cursor peer awaited",
                 "cursor UDP awaiting Discovery port for TCP peer=" + EndpointText(peer));
    }
    return newControlPeer;
}

// Looks through the waiting Opens first, then those that gave up their place. Session and host
// must both match, so an equal number from another host is passed over, and the Offer's own
// connection can't double as its media connection. Returns null if none fits.
ShareManager::TcpConnectionPtr ShareManager::TakePendingOpenLocked(Network::TcpConnection* offer,
                                                                   std::uint64_t session,
                                                                   Network::ConnectionHold& hold) {
    const std::string host = offer->RemoteHost();
    for (std::vector<PendingOpen>* list : {&pendingOpens, &displacedOpens}) {
        const auto match = std::find_if(list->begin(), list->end(), [&](const PendingOpen& entry) {
            const TcpConnectionPtr pending = entry.connection.lock();
            return entry.session == session && pending && pending->IsConnected() && pending.get() != offer &&
                   entry.host == host && !IsClosingLocked(pending.get());
        });
        if (match == list->end()) continue;
        TcpConnectionPtr matched = match->connection.lock();
        recentEarlyOpens.Matched(host);
        // Moved out before the erase, which would otherwise destroy the hold together with its
        // entry.
        hold = std::move(match->hold);
        list->erase(match);
        return matched;
    }
    return nullptr;
}

// Ends in one of three ways: the Open matches the pending Offer, waits for one, or is rejected.
// The answer is filled only on a match.
HandshakeOutcome ShareManager::HandleOpenLocked(Network::TcpConnection* connection, std::uint64_t session,
                                                TcpConnectionPtr& answer) {
    const TcpConnectionPtr control = controlConnection.lock();
    const bool sameHost = control && control->RemoteHost() == connection->RemoteHost();
    const bool onControl = IsControl(connection);
    if (session == pendingOfferSession && sameHost && !onControl) {
        answer = connection->shared_from_this();
        mediaConnection = answer;
        if (ControlConnectionUse* use = FindControlUseLocked(control.get())) use->lastOfferMedia = answer;
        answer->AssignRole(std::string(kMediaRole));
        // The Offer is used up, so a second Open with the same number can't replace the media
        // connection.
        pendingOfferSession = 0;
        return HandshakeOutcome::OpenMatched;
    }
    const auto ofThis = [&](const PendingOpen& entry) { return entry.connection.lock().get() == connection; };
    const bool queued = std::any_of(pendingOpens.begin(), pendingOpens.end(), ofThis) ||
                        std::any_of(displacedOpens.begin(), displacedOpens.end(), ofThis);
    // A waiting Offer is the Control host's. An Open of another host only ever matches an Offer
    // of its own host, so while no session runs it waits too: a host that offered last must not
    // turn a requester's early Open away.
    const bool mayWait = (!control || sameHost) ? pendingOfferSession == 0 : EngineIdle();
    // Queueing changes state, so it is the last condition tried. A connection already waiting in
    // either list isn't queued a second time; its repeated Open is rejected.
    if (mayWait && !onControl && !queued && QueueEarlyOpenLocked(connection, session)) {
        LogAbout(LineStanding::Stranger, "Open waiting",
                 "TCP media Open pending: awaiting matching Offer session=" + std::to_string(session));
        return HandshakeOutcome::OpenWaits;
    }
    if (const auto line =
            openRefusedLines.Pass("TCP media Open rejected session=" + std::to_string(session))) {
        Log(*line);
    }
    return HandshakeOutcome::OpenRejected;
}

// Returns false, leaving both lists as they were, when there is no place or no hold; the attempt
// is still noted for its host. The hosts are collected in the order of pendingOpens, so the
// displaced index fits both vectors. Opens already displaced don't count towards the limits.
bool ShareManager::QueueEarlyOpenLocked(Network::TcpConnection* connection, std::uint64_t session) {
    std::vector<std::string> hosts;
    for (const PendingOpen& entry : pendingOpens) hosts.push_back(entry.host);
    const std::string host = connection->RemoteHost();
    recentEarlyOpens.Note(host, clock->Now());
    const EarlyOpenPlace place = FindEarlyOpenPlace(hosts, host, kEarlyOpenLimits, RecentOpenCountLocked());
    if (!place.taken) return false;
    // Empty when the network's limits are already ending the connection.
    Network::ConnectionHold hold = connection->Hold(Network::HoldPurpose::EarlyOpen);
    if (!hold) return false;
    if (place.displaced) {
        const auto displaced = pendingOpens.begin() + static_cast<std::ptrdiff_t>(*place.displaced);
        // Composed before the entry is moved to the other list, which takes its host string along.
        const std::string text = "TCP media pending Open gave its place to another host session=" +
                                 std::to_string(displaced->session) + " host=" + displaced->host;
        if (const auto line = displacedOpenLines.Pass(text)) Log(*line);
        // Its Offer still finds it, held, until it is stale.
        displacedOpens.push_back(std::move(*displaced));
        pendingOpens.erase(displaced);
    }
    // The entry keeps a weak reference, so each later lookup has to lock it and allow for a
    // connection that is gone.
    pendingOpens.push_back({session, connection->weak_from_this(), clock->Now(), host, std::move(hold)});
    return true;
}

// The returned function reads the counts without locking and refers to this manager, so use it
// only while the mutex is held and don't store it.
RecentOpenCount ShareManager::RecentOpenCountLocked() const {
    return [this](const std::string& host) { return recentEarlyOpens.Count(host); };
}

// Accepts a Ready only for the current session and only on its media connection. A late one for an
// ended session fails the number check and changes nothing.
bool ShareManager::HandleReadyLocked(Network::TcpConnection* connection, std::uint64_t session) {
    if (session != sessionId || !IsMedia(connection)) return false;
    mediaReady = true;
    engine->SetMediaConnectionReady(true);
    mediaReadyCondition.notify_all();
    return true;
}

void ShareManager::AnswerReady(const TcpConnectionPtr& media, std::uint64_t session) {
    engine->SetNetworkAdapterKind(Network::AdapterKindForAddress(media->LocalAddress()), true);
    const bool sent = SendMediaHandshake(*media, MediaHandshakeType::Ready, session);
    // The send ran unlocked, and the media connection may have been replaced meanwhile. Its
    // result, success or failure, is reported only if this connection is still the current one.
    std::lock_guard lock(mutex);
    if (IsMedia(media.get())) engine->SetMediaConnectionReady(sent);
}

// Ends the whole session, not just the connection: the number returns to 0 and waiting Opens are
// dropped. The notification lets a worker in WaitForMediaReady see the change and give up.
void ShareManager::ResetMediaConnection() {
    TcpConnectionPtr media;
    {
        std::lock_guard lock(mutex);
        media = ClearMediaStateLocked();
    }
    mediaReadyCondition.notify_all();
    if (media) media->Close("ResetMediaConnection: session teardown");
}

// Hands the old media connection to the caller, who closes it after releasing the mutex and also
// wakes mediaReadyCondition. The result is null if there was none; the rest is cleared regardless.
ShareManager::TcpConnectionPtr ShareManager::ClearMediaStateLocked() {
    TcpConnectionPtr media = mediaConnection.lock();
    mediaConnection.reset();
    pendingOfferSession = 0;
    pendingOpens.clear();
    displacedOpens.clear();
    sessionId = 0;
    mediaReady = false;
    engine->SetMediaConnectionReady(false);
    return media;
}

// Clears an ended share's state early when a new Offer or Open arrives before the engine's stop
// report. It returns the media connection to close, or null when nothing was cleared or no
// connection was left.
ShareManager::TcpConnectionPtr ShareManager::EndIdleRunLocked(LineStanding standing) {
    // Idle here, the engine has already ended what it ran; its report is on its way.
    if (!engineRunReported || idleRunEnded || !EngineIdle()) return nullptr;
    // Limits the clearing to once per run; without it, the next Offer or Open would wipe the state
    // that this one is about to build up.
    idleRunEnded = true;
    LogAbout(standing, "ended run cleared",
             "TCP media state of the ended share cleared before the engine's stop report");
    TcpConnectionPtr media = ClearMediaStateLocked();
    // HandleOfferLocked sets this again if Discovery knows the new peer.
    cursorUdpActive = false;
    mediaReadyCondition.notify_all();
    return media;
}

// Waits for the worker to finish, and returns at once if there is none. Resetting the session
// first shortens the Ready wait, because the worker then sees another session number. Don't call
// it with the main mutex held, which the worker needs.
void ShareManager::JoinMediaThread() {
    std::lock_guard threadLock(mediaThreadMutex);
    if (mediaThread.joinable()) mediaThread.join();
}

}  // namespace Share
