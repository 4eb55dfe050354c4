#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Logging/LineLimit.h"
#include "Logging/LineScope.h"
#include "Network/NetworkConfig.h"
#include "Network/Socket/NetworkEndpoint.h"
#include "Network/NetworkManager.h"
#include "Network/PeriodicSweep.h"
#include "Network/Packet/PacketFactory.h"
#include "Network/Socket/TcpConnection.h"
#include "Protocol/Wire/MediaHandshake.h"
#include "Protocol/Wire/RemoteSenderStartState.h"
#include "Share/HeldBackHosts.h"
#include "Share/ScreenPacket.h"
#include "Share/ShareEarlyOpens.h"
#include "Share/ShareManagerListener.h"
#include "Share/TakeoverGate.h"
#include "Clock/EngineClock.h"
#include "ShareScreen/ShareScreenManager.h"

namespace Share {

// A Media connection whose Open came before its Offer. Held while it waits, on the list of
// waiting Opens or once it gave that place to another (see displacedOpens), so that at the
// network's limits the places of hosts whose connections lately ended unmatched go first
// (HoldPurpose::EarlyOpen); dropping the entry takes the hold off. Move-only.
struct PendingOpen {
    std::uint64_t session = 0;
    std::weak_ptr<Network::TcpConnection> connection;
    ShareScreen::EngineClock::TimePoint arrived;
    std::string host;  // the connection's remote host
    Network::ConnectionHold hold;
};

// What became of a received media handshake.
enum class HandshakeOutcome {
    Malformed,
    Closing,       // an Offer or Open on a connection the unused-Control sweep closes
    Refused,       // an Offer or Open turned away; its connection stays unassigned
    OfferTaken,    // its connection became the Control connection
    OpenMatched,   // its connection became the Media connection of the waiting Offer
    OpenWaits,     // it waits for its Offer
    OpenRejected,  // neither matched nor waiting
    ReadyTaken,    // the Ready of this PC's session on its Media connection
    ReadyIgnored,
};

// A connection that has been the Control connection, and when a session last used it.
struct ControlConnectionUse {
    std::weak_ptr<Network::TcpConnection> connection;
    ShareScreen::EngineClock::TimePoint lastUsed;
    int packetsInHand = 0;  // packets of it being handled now
    std::uint64_t lastOfferSession = 0;  // of the last Offer that came on it
    std::weak_ptr<Network::TcpConnection> lastOfferMedia;  // the Open that matched that Offer
};

// The network side of screen sharing: the network manager, the engine and the Control
// and Media connections to the one peer of the current session. Decides which
// connection is which, routes received packets to the engine, carries the engine's
// packets out and reports to its listener. Public operations come from the UI thread;
// connection events from the network manager's threads.
class ShareManager {
public:
    // Asked, on the requesting connection's receive thread and with no lock held, whether
    // a peer that this PC did not invite may make it send its screen.
    using MirrorRequestApproval = std::function<bool(const Network::NetworkEndpoint& peer)>;

    ShareManager();
    // The engine is made with these options; their clock (the steady one when empty)
    // also times the share manager's own waits.
    explicit ShareManager(ShareScreen::ShareScreenManagerOptions engineOptions);
    ~ShareManager();
    ShareManager(const ShareManager&) = delete;
    ShareManager& operator=(const ShareManager&) = delete;

    void SetListener(std::shared_ptr<ShareManagerListener> listener);
    void SetMirrorRequestApproval(MirrorRequestApproval approval);

    bool InitializeNetwork(const Network::NetworkConfig& config);
    // The owner answers an open approval question first: that question blocks a
    // receive thread that this joins.
    void UninitializeNetwork();
    int NetworkState();
    std::uint16_t ListeningPort();
    void SetDiscoveredEndpoints(const std::vector<Network::NetworkEndpoint>& endpoints);
    bool HasCursorUdpPeer();

    bool ConnectNetwork(const std::string& host, std::uint16_t port);
    bool ConnectNetwork(const Network::NetworkEndpoint& endpoint, std::uint16_t port);
    bool SendNetworkPacket(std::uint32_t type, const std::vector<std::uint8_t>& payload);
    std::shared_ptr<Network::PacketFactory> GetPacketFactory();

    // Start this PC sending its screen to the peer; true once the Control connection is
    // open and the engine has begun the video negotiation. A later failure reaches the listener.
    bool StartMirrorScreenTo(const Network::NetworkEndpoint& peer, std::uint16_t port,
                             const ShareScreen::ShareScreenConfig& config);
    bool StartExtendScreenTo(const Network::NetworkEndpoint& peer, std::uint16_t port,
                             const ShareScreen::ShareScreenConfig& config);
    // Ask the peer to send its screen to this PC; config holds the size, frame rate and bit
    // rates asked for. True once the request is sent; its answers reach the listener.
    bool StartMirrorScreenFrom(const Network::NetworkEndpoint& peer, std::uint16_t port,
                               const ShareScreen::ShareScreenConfig& config);
    // Ends whatever share runs; returns once the engine and the media thread stopped.
    void StopShareScreen();
    // For the program's end: a share start in progress gives up at its next step (its
    // connect, the engine's capability probes) and reports failure; every later one fails
    // at once. Any thread.
    void CancelShareStarts();

    bool IsSending();
    bool IsReceiving();
    bool IsRemoteSenderStartPending();
    bool IsNegotiationActive();
    ShareScreen::VideoInfoStatus GetVideoInfoStatus();
    void SetShowVideoInfo(bool show);
    void SetPerformancePriority(bool enabled);

private:
    class NetworkAdapter;
    friend struct ShareManagerTesting;
    using TcpConnectionPtr = std::shared_ptr<Network::TcpConnection>;
    using TimePoint = ShareScreen::EngineClock::TimePoint;
    enum class MirrorRequestVerdict { Route, Refused, Dropped };
    // Where a test may hold the unused-Control sweep: after it chose the connections to close,
    // and after it marked those it still closes.
    enum class SweepStage { Decided, Marked };

    // A request to make this PC send, from its host, while it waits for the user's answer and
    // the engine's handling: the gate holds this PC for that host meanwhile. It lives while its
    // packet is handled, which holds the requester's connection (OnPacket).
    class PendingStart {
    public:
        explicit PendingStart(ShareManager& owner) : owner_(owner) {}
        ~PendingStart();
        PendingStart(const PendingStart&) = delete;
        PendingStart& operator=(const PendingStart&) = delete;
        void BeginLocked(const std::string& host);  // under the owner's mutex

    private:
        ShareManager& owner_;
        std::string host_;
        bool begun_ = false;
    };

    // A session that a connection's packet opened, as the gate's step in hand, while the packet
    // is handed to the engine. Lives while the packet is handled. (A taken Offer needs none: the
    // engine it arms stays idle, open to another host's Offer.)
    class StepInHand {
    public:
        explicit StepInHand(ShareManager& owner) : owner_(owner) {}
        ~StepInHand();
        StepInHand(const StepInHand&) = delete;
        StepInHand& operator=(const StepInHand&) = delete;
        void BeginLocked(const Network::TcpConnection* connection);  // under the owner's mutex

    private:
        ShareManager& owner_;
        const Network::TcpConnection* connection_ = nullptr;
    };

    // This PC's own Mirror or Extend start as the gate knows it, from the click on: it ends with
    // this scope unless the engine took it on, whose report ends it then.
    class OwnStartScope {
    public:
        OwnStartScope(ShareManager& owner, const Network::NetworkEndpoint& peer, bool mirror);
        ~OwnStartScope();
        OwnStartScope(const OwnStartScope&) = delete;
        OwnStartScope& operator=(const OwnStartScope&) = delete;
        void Connected(const std::shared_ptr<Network::TcpConnection>& connection);
        void TakenOn();

    private:
        ShareManager& owner_;
        TakeoverGate::StartId id_ = 0;
        bool takenOn_ = false;
    };

    void InstallEngineCallbacks();
    bool StartScreenSenderTo(const Network::NetworkEndpoint& peer, std::uint16_t port,
                             const ShareScreen::ShareScreenConfig& config, bool mirror);
    std::shared_ptr<ShareManagerListener> Listener();
    void SetNetworkState(int state, const std::string& message);

    // Send paths the engine calls.
    bool SendControlPacket(std::uint32_t type, const std::vector<std::uint8_t>& payload);
    bool SendMediaPacket(std::uint32_t type, const std::vector<std::uint8_t>& payload);
    bool SendCursorPacket(std::uint32_t type, const std::vector<std::uint8_t>& payload);

    // Engine reports.
    void OnHeartbeatFailure();
    void OnServiceStateChanged(bool running);
    void OnExtendDisplayLost();
    void OnRemoteSenderStartState(ShareScreen::RemoteSenderStartState state);
    void OnLocalSenderStartEnded(ShareScreen::LocalSenderStartEnd how);

    // Connection events.
    void OnConnected(const Network::NetworkEndpoint& endpoint);
    void OnDisconnected(Network::TcpConnection* connection);
    void OnConnectionError(Network::TcpConnection* connection, const std::string& message);
    void OnPacket(const ScreenPacket& packet, Network::TcpConnection* connection);
    void OnUdpPacket(const ScreenPacket& packet, const Network::NetworkEndpoint& from);
    bool IsCursorPeerLocked(const Network::NetworkEndpoint& from) const;
    void OnServerError(const std::string& message);

    // Routing steps.
    bool EngineIdle();
    bool IsControl(const Network::TcpConnection* connection) const;  // under mutex
    bool IsMedia(const Network::TcpConnection* connection) const;    // under mutex
    // The gate's answer for a packet of this kind on the connection.
    Verdict DecideLocked(Claim claim, const Network::TcpConnection& connection);
    bool IsClosingLocked(const Network::TcpConnection* connection) const;
    // Whom a line about a connection concerns, which decides how it is written. The own lines of
    // a share this PC starts or its user consented to are written as they are. A share that
    // another host takes at will, from its first step while no share runs (an Offer taken, an
    // Open matched) through its run to its end, with its connections' lines and the engine's on
    // every thread that works for it, passes the step bounds, whose first lines leave room for a
    // user's shares in a row; any other line another host can cause at will (a packet or
    // connection ignored, refused or rejected) the stranger bounds. Both write the first lines of
    // a kind and then one a minute, so a flood of them fills no log. A line of such a share that
    // its bounds leave out is kept back for its host, and written once this PC consents to a share
    // of that host (ClaimShareLinesLocked, ReleaseHeldBackLinesLocked): a share's own lines are
    // never lost to what other hosts did before it.
    class LineStanding {
    public:
        enum class Kind { Own, AtWill, Stranger };
        static const LineStanding Own;
        static const LineStanding AtWill;
        static const LineStanding Stranger;
        // AtWill or Stranger, about the connection whose lines are kept back when left out: a
        // request on it may yet be consented to.
        static LineStanding AtWillAbout(const Network::TcpConnection& connection) {
            return LineStanding(Kind::AtWill, &connection);
        }
        static LineStanding StrangerAbout(const Network::TcpConnection& connection) {
            return LineStanding(Kind::Stranger, &connection);
        }
        const Network::TcpConnection* About() const { return about_; }
        bool IsOwn() const { return kind_ == Kind::Own; }
        // Whom a line concerns; not which connection.
        bool operator==(const LineStanding& other) const { return kind_ == other.kind_; }

    private:
        explicit LineStanding(Kind kind, const Network::TcpConnection* about = nullptr)
            : kind_(kind), about_(about) {}
        Kind kind_;
        const Network::TcpConnection* about_;
    };
    // The session's Control or Media connection is Own, or AtWill while it carries only what
    // another host began at will; any other connection is a Stranger's.
    LineStanding StandingLocked(const Network::TcpConnection* connection) const;
    LineStanding Standing(const Network::TcpConnection* connection);
    // A connection a share step took: AtWill while its lines are bounded.
    static LineStanding StandingOfTaken(const Network::TcpConnection& connection);
    // A share step on the connection (an Offer or Open taken, a session opener adopting it), before
    // it gives the connection its role: AtWill when another host opened the connection while this
    // PC starts no share and none runs but one that another host took at will (SessionAtWillLocked),
    // which bounds the connection's own lines as well until a share of its host is consented to;
    // else Own.
    LineStanding TakeStepLocked(Network::TcpConnection& connection);
    // The session's Control connection carries a share that its host took at will: no user
    // consented to it, and this PC did not start it.
    bool SessionAtWillLocked() const;
    // A session runs on the Control and Media connections: their lines are its own from now on,
    // unless the share is one another host took at will, whose lines stay bounded.
    void ClaimSessionLinesLocked();
    // This PC consented to the share of the connection's host, or runs it: the connection's
    // lines, and the Media connection's when it is that host's, are its own from now on, and
    // those kept back about them and about that host are written.
    void ClaimShareLinesLocked(Network::TcpConnection& connection);
    // This PC consented to a share of the host (HostKey), or starts one with it: the lines kept
    // back about its shares at will are written.
    void ReleaseHeldBackLinesLocked(const std::string& host);
    void LogAbout(LineStanding standing, std::string_view kind, const std::string& text);
    // Around work for a packet or event whose lines are not a share's own (an engine's handling of
    // it, what it answers, what the engine's threads go on to do for it): every line of that work
    // passes the standing's bounds, and one they leave out is kept back where LogAbout keeps its
    // own. Nothing for Own.
    void OpenLineScope(std::optional<Logging::LineScope>& scope, LineStanding standing);
    // A packet of the connection turned away (refused, or ignored: it took nothing up) while
    // it is not a share's own: a connection that has had kTurnedAwayLimit of them turned away
    // is ended, as the network's limits end abusive connections.
    void TurnAway(Network::TcpConnection& connection);
    // A Media connection of another host than the new Control connection's is dropped.
    void AdoptControlLocked(const TcpConnectionPtr& connection, const Network::NetworkEndpoint& peer);
    void ForgetControlLocked();
    // Also drops the Media connection (without closing it) and the session's TCP media state.
    void ForgetSessionLocked();
    void AttachControlConnection(Network::TcpConnection& connection);
    void RunRoutedHook();
    void NoteCursorPortOfRequest(const ScreenPacket& packet);
    void CountMediaPacket(const ScreenPacket& packet, const Network::NetworkEndpoint& peer);
    void HandOnToEngine(const ScreenPacket& packet, const Network::NetworkEndpoint& peer,
                        ShareScreen::StartServerConsent consent, LineStanding standing);

    // Consent to a peer's request to make this PC send its screen, on this connection for a while.
    void NoteMirrorInvitation(const TcpConnectionPtr& connection);
    // Route with `consent` set when the user approved or the request answers this PC's
    // own invitation; Route without a consent when the gate routes it as busy. A request that
    // is put to the user or answers the invitation begins `pending`.
    MirrorRequestVerdict ConfirmMirrorRequest(const ScreenPacket& packet, Network::TcpConnection& connection,
                                              const Network::NetworkEndpoint& peer,
                                              ShareScreen::StartServerConsent& consent, PendingStart& pending);
    void RejectMirrorRequest(Network::TcpConnection& connection, const Network::NetworkEndpoint& peer,
                             std::uint32_t requestId);
    // The engine began sending for a peer's request.
    void ReportMirrorSenderStarted();

    // The TCP media connection. OpenSenderSession makes the connection that this PC
    // opened the Control connection and gives the session its new id.
    std::uint64_t OpenSenderSession(const TcpConnectionPtr& connection);
    bool SendMediaOffer(const TcpConnectionPtr& control, const Network::NetworkEndpoint& endpoint,
                        std::uint16_t port, std::uint64_t session);
    bool ConnectMediaChannel(TcpConnectionPtr control, const std::string& host, std::uint16_t port,
                             std::uint64_t session);
    bool WaitForMediaReady(std::uint64_t session, TimePoint deadline);
    bool HandleMediaHandshake(const std::vector<std::uint8_t>& payload, Network::TcpConnection* connection);
    // Whether a handshake that the gate lets through is a step of a share: an Offer, an Open
    // that matches the waiting Offer, the Ready of this PC's session on its Media connection.
    bool IsShareStepLocked(const MediaHandshake& handshake, const Network::TcpConnection& connection) const;
    void RunHandshakeHook(const MediaHandshake& handshake, HandshakeOutcome outcome);
    // An Offer or Open that the gate turned away, on a connection that stays unassigned.
    void LogRefusedHandshake(bool offer, std::uint64_t session);
    bool HandleOfferLocked(Network::TcpConnection* connection, const Network::NetworkEndpoint& peer,
                           std::uint64_t session, TcpConnectionPtr& answer);
    void DropStalePendingOpensLocked();
    // Also from the sweep: a waiting Open holds its connection, so it must not outlive its
    // five seconds when no handshake follows.
    void DropStalePendingOpens();
    // What follows an Offer taken, after the mutex.
    void FinishOffer(Network::TcpConnection& connection, const Network::NetworkEndpoint& peer, bool newControlPeer,
                     const TcpConnectionPtr& answer, std::uint64_t session);
    // The requester's Offer again, when another host's Offer came after it and before its
    // request: that one must not keep the session's media.
    void TakeUpRequesterOffer(Network::TcpConnection& connection);
    HandshakeOutcome HandleOpenLocked(Network::TcpConnection* connection, std::uint64_t session,
                                      TcpConnectionPtr& answer);
    // Puts an Open that came before its Offer on the list (see FindEarlyOpenPlace), held;
    // false when it has no place there.
    bool QueueEarlyOpenLocked(Network::TcpConnection* connection, std::uint64_t session);
    // How many early Opens a host sent lately (recentEarlyOpens), for FindEarlyOpenPlace; used
    // under the mutex.
    RecentOpenCount RecentOpenCountLocked() const;
    // The waiting Open of this Offer's session and host, taken off its list with its hold;
    // empty when none.
    TcpConnectionPtr TakePendingOpenLocked(Network::TcpConnection* offer, std::uint64_t session,
                                           Network::ConnectionHold& hold);
    bool HandleReadyLocked(Network::TcpConnection* connection, std::uint64_t session);
    void AnswerReady(const TcpConnectionPtr& media, std::uint64_t session);
    bool SendMediaHandshake(Network::TcpConnection& connection, MediaHandshakeType type, std::uint64_t session);
    void ResetMediaConnection();
    // Under the mutex, as an Offer or Open is taken: when the engine has gone idle but not yet
    // reported the end of its run, the run's media state ends now, as that report would end it,
    // and the report, which may come after the new session's Offer and Open were matched, leaves
    // the new session's alone. Returns the run's Media connection, to close after the mutex.
    // `standing`: the Offer's or Open's, which may come at its host's will.
    TcpConnectionPtr EndIdleRunLocked(LineStanding standing);
    // The TCP media state of a session, under the mutex; returns the Media connection it had.
    TcpConnectionPtr ClearMediaStateLocked();
    void StartMediaThread(std::function<void()> body);
    void JoinMediaThread();

    // Control connections that no session uses any more are closed after a while, so that
    // a peer that never closes them cannot pile up sockets and receive threads.
    ControlConnectionUse& TrackControlLocked(const TcpConnectionPtr& connection);
    ControlConnectionUse* FindControlUseLocked(const Network::TcpConnection* connection);
    void NotePacketInHand(const Network::TcpConnection* connection, bool begins);
    // Decides which Control connections are unused, marks those still unused as closing, and
    // closes them: a packet that reached one in between keeps it, and from the mark on no
    // session can adopt it.
    void CloseUnusedControlConnections();
    std::vector<TcpConnectionPtr> FindUnusedControlConnections();
    std::vector<TcpConnectionPtr> MarkClosing(const std::vector<TcpConnectionPtr>& candidates);
    bool IsUnusedLocked(const ControlConnectionUse& use, const TcpConnectionPtr& connection, TimePoint now,
                        bool engineIdle) const;
    void RunSweepHook(SweepStage stage);
    void StartUnusedControlSweep();
    void StopUnusedControlSweep();

    std::shared_ptr<Network::PacketFactory> packetFactory;
    std::unique_ptr<Network::NetworkManager> networkManager;
    std::shared_ptr<ShareScreen::EngineClock> clock;
    // The engine's components; the primary display's size comes from them.
    std::shared_ptr<ShareScreen::IEngineComponents> components;
    std::unique_ptr<ShareScreen::ShareScreenManager> engine;
    std::shared_ptr<NetworkAdapter> adapter;

    mutable std::mutex mutex;  // guards what follows up to mediaReadyCondition
    // Held while they are the session's, so the network's limits never end them.
    Network::HeldConnection controlConnection{Network::HoldPurpose::Session};
    Network::HeldConnection mediaConnection{Network::HoldPurpose::SessionMedia};
    std::vector<PendingOpen> pendingOpens;
    // Entries whose place on pendingOpens went to another host's: an Offer still finds them
    // until they are stale, so a flood of Opens from many addresses cannot make a requester's
    // early Open miss its Offer. Each keeps its hold meanwhile: at the network's connection
    // limit the flood's, whose connections end unmatched, give way first. Bounded by the
    // connections served.
    std::vector<PendingOpen> displacedOpens;
    Logging::LineLimit displacedOpenLines;
    // The early Opens of each host that no Offer matched lately: of hosts with as many waiting,
    // the one that sent the most gives way. 8192 cover seconds of the fastest flood.
    RecentEarlyOpens recentEarlyOpens{std::chrono::seconds(10), 8192};
    Network::NetworkEndpoint remoteEndpoint;
    Network::NetworkEndpoint cursorUdpEndpoint;
    std::vector<Network::NetworkEndpoint> discoveredEndpoints;
    std::weak_ptr<ShareManagerListener> listener;
    MirrorRequestApproval mirrorRequestApproval;
    int networkState = 0;
    std::uint64_t mediaPacketCount = 0;
    std::uint64_t pendingOfferSession = 0;
    std::uint64_t sessionId = 0;
    bool mediaReady = false;
    bool controlConnected = false;
    bool cursorUdpActive = false;
    // The engine's last service-state report said it runs, and whether an Offer or Open came
    // since it went idle, which ended the run's media state before that report (EndIdleRunLocked).
    bool engineRunReported = false;
    bool idleRunEnded = false;
    // Who may take this PC now: this PC's own start, its invitation, the requests that wait, the
    // step in hand and the session's Control connection.
    TakeoverGate gate;
    // The peer of the last request handed to the engine with a consent.
    Network::NetworkEndpoint mirrorRequestPeer;
    std::vector<ControlConnectionUse> controlUses;
    // Connections the sweep closes now; an entry lives only while the sweep holds the connection.
    std::vector<const Network::TcpConnection*> closingConnections;
    std::stop_source startsCancelled;
    std::condition_variable mediaReadyCondition;

    // Moved, started and joined only under mediaThreadMutex, which the thread never takes.
    std::mutex mediaThreadMutex;
    std::thread mediaThread;

    Network::PeriodicSweep unusedControlSweep;

    // Lines that other hosts' Offers and Opens cause at will while the gate refuses them.
    Logging::LineLimit offerRefusedLines;
    Logging::LineLimit openRefusedLines;
    // The lines about cursor datagrams turned down: any host can send them, as many as it likes.
    Logging::LineLimit udpCursorInvalidLines;
    Logging::LineLimit udpCursorUnexpectedLines;
    // The other kinds of lines that other hosts cause at will (LogAbout, OpenLineScope).
    const std::shared_ptr<Logging::LineLimits> strangerLines = std::make_shared<Logging::LineLimits>();
    // A share's line per so many media packets: its peer sends them as fast as it likes.
    Logging::LineLimit mediaPacketLines;
    // Packets a connection that is no share's own may have turned away (TurnAway) before it ends.
    static constexpr std::uint64_t kTurnedAwayLimit = 32;
    // A user's shares in a row, each writing a line or two of a kind, keep every line.
    static constexpr std::size_t kStepLineBurst = 20;
    // Lines of share steps and shares that other hosts take at will (LogAbout, OpenLineScope), and
    // the own lines of the connections those steps took, by kind.
    const std::shared_ptr<Logging::LineLimits> stepLines =
        std::make_shared<Logging::LineLimits>(kStepLineBurst);
    // Where what those bounds leave out is kept, per host (under mutex).
    HeldBackHosts heldBackHosts;

    // Tests only: runs on the receive thread once a peer's Request Start Server has its
    // consent (or none), before the share manager adopts its connection and the engine takes it.
    std::function<void()> routedHook;  // guarded by mutex
    // Tests only: runs on the sweep's thread at each stage, with no lock held.
    std::function<void(SweepStage)> sweepHook;  // guarded by mutex
    // Tests only: runs on the receive thread once a media handshake was handled, with no lock
    // held; a malformed one comes with a default handshake.
    std::function<void(const MediaHandshake&, HandshakeOutcome)> handshakeHook;  // guarded by mutex
};

}  // namespace Share
