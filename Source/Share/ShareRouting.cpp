// Routing received packets to the engine, adopting the Control connection, and the three send paths.
#include <algorithm>

#include "Logging/Logger.h"
#include "Network/Socket/Ipv6Adapters.h"
#include "Network/Packet/PacketHeader.h"
#include "Protocol/Wire/CursorMessages.h"
#include "Protocol/Wire/ScreenCommand.h"
#include "Protocol/Negotiation/VideoNegotiationJson.h"
#include "Share/ShareEndpoints.h"
#include "Share/ShareLog.h"
#include "Share/ShareManager.h"
#include "Share/ShareRoutingRules.h"

namespace Share {

bool ShareManager::EngineIdle() {
    return !engine->IsSending() && !engine->IsReceiving() && !engine->IsRemoteSenderStartPending() &&
           !engine->IsNegotiationActive();
}

bool ShareManager::IsControl(const Network::TcpConnection* connection) const {
    const TcpConnectionPtr control = controlConnection.lock();
    return control && control.get() == connection;
}

bool ShareManager::IsMedia(const Network::TcpConnection* connection) const {
    const TcpConnectionPtr media = mediaConnection.lock();
    return media && media.get() == connection;
}

Verdict ShareManager::DecideLocked(Claim claim, const Network::TcpConnection& connection) {
    return gate.Decide(claim, HostKey(connection.RemoteHost()), &connection, {clock->Now(), !EngineIdle()});
}

ShareManager::StepInHand::~StepInHand() {
    if (connection_ == nullptr) return;
    std::lock_guard lock(owner_.mutex);
    owner_.gate.EndStep(connection_);
}

void ShareManager::StepInHand::BeginLocked(const Network::TcpConnection* connection) {
    connection_ = connection;
    owner_.gate.BeginStep(connection);
}

bool ShareManager::IsClosingLocked(const Network::TcpConnection* connection) const {
    return std::find(closingConnections.begin(), closingConnections.end(), connection) != closingConnections.end();
}

ShareManager::LineStanding ShareManager::StandingLocked(const Network::TcpConnection* connection) const {
    if (!IsControl(connection) && !IsMedia(connection)) return LineStanding::StrangerAbout(*connection);
    return StandingOfTaken(*connection);
}

ShareManager::LineStanding ShareManager::Standing(const Network::TcpConnection* connection) {
    std::lock_guard lock(mutex);
    return StandingLocked(connection);
}

ShareManager::LineStanding ShareManager::StandingOfTaken(const Network::TcpConnection& connection) {
    return connection.LinesBounded() ? LineStanding::AtWillAbout(connection) : LineStanding::Own;
}

ShareManager::LineStanding ShareManager::TakeStepLocked(Network::TcpConnection& connection) {
    // While a share runs that its host took at will, its further steps (an Offer again on its
    // Control connection, an Open) are no more consented to than its first.
    const bool atWill = !gate.OwnStartRuns() && (EngineIdle() || SessionAtWillLocked());
    // A connection this PC opened takes no such word: its lines stay whole.
    connection.SetAtWillLineLimits(atWill ? stepLines : nullptr,
                                   atWill ? heldBackHosts.Of(HostKey(connection.RemoteHost())) : nullptr);
    return atWill && connection.LinesBounded() ? LineStanding::AtWillAbout(connection) : LineStanding::Own;
}

bool ShareManager::SessionAtWillLocked() const {
    // Held for the session, the Control connection's lines are bounded only by the word, which
    // only a consent or this PC's own start takes back.
    const TcpConnectionPtr control = controlConnection.lock();
    return control && control->LinesBounded();
}

void ShareManager::ClaimSessionLinesLocked() {
    const TcpConnectionPtr control = controlConnection.lock();
    if (!control || control->LinesBounded()) return;
    ClaimShareLinesLocked(*control);
    if (const TcpConnectionPtr media = mediaConnection.lock()) media->SetAtWillLineLimits(nullptr);
}

void ShareManager::ClaimShareLinesLocked(Network::TcpConnection& connection) {
    const TcpConnectionPtr media = mediaConnection.lock();
    for (Network::TcpConnection* own : {&connection, media.get()}) {
        if (!own || (own != &connection && own->RemoteHost() != connection.RemoteHost())) continue;
        own->SetAtWillLineLimits(nullptr);
        own->WriteHeldBackLines();
    }
    ReleaseHeldBackLinesLocked(HostKey(connection.RemoteHost()));
}

void ShareManager::ReleaseHeldBackLinesLocked(const std::string& host) {
    for (const std::string& line : heldBackHosts.Take(host)) Logging::Log(line);
}

void ShareManager::AdoptControlLocked(const TcpConnectionPtr& connection, const Network::NetworkEndpoint& peer) {
    const LineStanding standing = TakeStepLocked(*connection);
    // The media of a session goes only to the host of its Control connection: another host's
    // Media connection, taken while this one's request waited, is let go.
    const TcpConnectionPtr media = mediaConnection.lock();
    if (media && media->RemoteHost() != connection->RemoteHost()) {
        LogAbout(standing, "Media connection of another host dropped",
                 "TCP media connection dropped: another host than the Control peer endpoint=" +
                     EndpointText(RemoteEndpointOf(*media)));
        mediaConnection.reset();
        mediaReady = false;
        engine->SetMediaConnectionReady(false);
    }
    gate.ControlAdopted(connection.get(), HostKey(connection->RemoteHost()));
    controlConnection = connection;
    TrackControlLocked(connection);
    connection->AssignRole("Control");
    remoteEndpoint = peer;
    controlConnected = true;
}

void ShareManager::ForgetControlLocked() {
    controlConnection.reset();
    controlConnected = false;
    cursorUdpActive = false;
    gate.ControlForgotten();
}

void ShareManager::ForgetSessionLocked() {
    ForgetControlLocked();
    mediaConnection.reset();
    pendingOfferSession = 0;
    sessionId = 0;
    mediaReady = false;
}

void ShareManager::AttachControlConnection(Network::TcpConnection& connection) {
    const std::string local = connection.LocalAddress();
    engine->SetNetworkAdapterKind(Network::AdapterKindForAddress(local), false);
    engine->SetRtcAddresses(local, connection.RemoteHost());
}

void ShareManager::OnPacket(const ScreenPacket& packet, Network::TcpConnection* connection) {
    if (!connection) return;
    const PacketClass kind = ClassifyPacket(packet.type);
    // A Media connection carries only the media of the session it was opened for, and the end
    // of that session closes it from a thread that may hold the engine: a command or request on
    // it is not taken up, so its receive thread never waits on the engine or on the user.
    if (kind == PacketClass::Control && IsMediaRole(*connection)) {
        LogAbout(Standing(connection), "command on a Media connection",
                 "screen packet ignored: Media TCP connection type=" + Network::PacketTypeName(packet.type) +
                     " endpoint=" + EndpointText(RemoteEndpointOf(*connection)));
        TurnAway(*connection);
        return;
    }
    // Held while this packet is handled, as it may adopt its connection or begin a start that
    // waits for its answer (the user's, for a request); one the network's limits are ending is
    // not taken up again.
    Network::ConnectionHold inHand;
    if (ClaimsConnection(packet) && !(inHand = connection->Hold(Network::HoldPurpose::Pending))) return;
    if (kind != PacketClass::Media && !IsRequiredMirrorRequest(packet)) {
        // Before the engine sees it, which may end this PC's own start for it.
        std::lock_guard lock(mutex);
        gate.NoteAnswer(connection);
    }
    const Network::NetworkEndpoint peer = RemoteEndpointOf(*connection);
    if (packet.type == kMediaHandshakePacket) {
        HandleMediaHandshake(packet.payload, connection);
        return;
    }
    ShareScreen::StartServerConsent consent = ShareScreen::StartServerConsent::Absent;
    // Lasts until the engine has taken the request.
    PendingStart pending(*this);
    if (IsRequiredMirrorRequest(packet)) {
        const MirrorRequestVerdict verdict = ConfirmMirrorRequest(packet, *connection, peer, consent, pending);
        if (verdict == MirrorRequestVerdict::Refused) TurnAway(*connection);
        if (verdict != MirrorRequestVerdict::Route) return;
        if (consent != ShareScreen::StartServerConsent::Absent) {
            // The user's Yes, or this PC's own invitation: the share's steps so far are its own.
            std::lock_guard lock(mutex);
            ClaimShareLinesLocked(*connection);
        }
        RunRoutedHook();
    }

    bool adopted = false;
    bool accepted = false;
    bool refused = false;
    LineStanding standing = LineStanding::Stranger;
    StepInHand step(*this);
    {
        std::lock_guard lock(mutex);
        if (OpensSession(packet) && !IsClosingLocked(connection)) {
            const Verdict verdict = DecideLocked(Claim::SessionOpener, *connection);
            refused = verdict == Verdict::Refuse;
            if (verdict == Verdict::Take) {
                AdoptControlLocked(connection->shared_from_this(), peer);
                step.BeginLocked(connection);
                adopted = true;
            }
        }
        // The adoption took the request's step as any other; the user's Yes or the invitation
        // still holds for it.
        if (adopted && consent != ShareScreen::StartServerConsent::Absent) ClaimShareLinesLocked(*connection);
        accepted = !refused && ((kind == PacketClass::Control && IsControl(connection)) ||
                                (kind == PacketClass::Media && IsMedia(connection)));
        standing = StandingLocked(connection);
    }
    if (refused) {
        // Another host's request waits for the user: this one must not take the engine meanwhile,
        // even on a connection that was the Control connection of an earlier session.
        LogAbout(LineStanding::Stranger, "session opener refused",
                 "session opener refused: another host's request awaits local confirmation " +
                     DescribeScreenCommand(packet.type, packet.payload) + " endpoint=" + EndpointText(peer));
        TurnAway(*connection);
        return;
    }
    if (adopted) {
        {
            std::optional<Logging::LineScope> scope;
            OpenLineScope(scope, standing);
            AttachControlConnection(*connection);
        }
        if (auto owner = Listener()) owner->OnControlPeerConnected(peer);
    }
    if (kind == PacketClass::Control && !IsQuietControlPacket(packet.type, packet.payload)) {
        const std::string text = "Control TCP receive " + DescribeScreenCommand(packet.type, packet.payload) +
                                 " endpoint=" + EndpointText(peer) + " accepted=" + YesNo(accepted);
        LogAbout(accepted ? standing : LineStanding::Stranger,
                 accepted ? "control packet accepted" : "control packet not accepted", text);
    }
    if (kind != PacketClass::Other && !accepted) {
        LogAbout(standing, "packet on an unassigned connection",
                 "screen packet ignored: unassigned TCP connection type=" + Network::PacketTypeName(packet.type) +
                     " endpoint=" + EndpointText(peer));
        TurnAway(*connection);
        return;
    }
    if (kind == PacketClass::Control && consent != ShareScreen::StartServerConsent::Absent) {
        NoteCursorPortOfRequest(packet);
    }
    if (kind == PacketClass::Media) CountMediaPacket(packet, peer);
    const bool idleBefore = EngineIdle();
    HandOnToEngine(packet, peer, consent, standing);
    // Another host's command that took nothing up (a stop while nothing runs, a size for no
    // share): ignored. One that took a share up leaves its lines bounded all the same: no user
    // consented to it.
    if (kind == PacketClass::Control && standing == LineStanding::AtWill && idleBefore && EngineIdle()) {
        TurnAway(*connection);
    }
}

void ShareManager::RunRoutedHook() {
    std::function<void()> hook;
    {
        std::lock_guard lock(mutex);
        hook = routedHook;
    }
    if (hook) hook();
}

void ShareManager::NoteCursorPortOfRequest(const ScreenPacket& packet) {
    ShareScreen::ScreenCommand command;
    if (!ParseCommand(packet, command) || command.kind != ShareScreen::ScreenCommandKind::RequestStartServer ||
        command.requestId == 0 || (command.flags & kSessionRequiredFlag) == 0) {
        return;
    }
    const std::uint32_t port = ShareScreen::CommandFlagsHigh(command.flags);
    if (port == 0) return;
    std::lock_guard lock(mutex);
    cursorUdpEndpoint = remoteEndpoint;
    cursorUdpEndpoint.port = static_cast<std::uint16_t>(port);
    cursorUdpActive = true;
    Log("mirror requester cursor UDP destination=" + EndpointText(cursorUdpEndpoint));
}

void ShareManager::CountMediaPacket(const ScreenPacket& packet, const Network::NetworkEndpoint& peer) {
    std::uint64_t count = 0;
    {
        std::lock_guard lock(mutex);
        count = ++mediaPacketCount;
    }
    if (count != 1 && count % 60 != 0) return;
    // The peer decides how fast they come: a flood of cursor states would write one every 60.
    if (const auto line = mediaPacketLines.Pass(
            "screen packet received count=" + std::to_string(count) + " type=" + Network::PacketTypeName(packet.type) +
            " payloadBytes=" + std::to_string(packet.payload.size()) + " endpoint=" + EndpointText(peer))) {
        Log(*line);
    }
}

void ShareManager::HandOnToEngine(const ScreenPacket& packet, const Network::NetworkEndpoint& peer,
                                  ShareScreen::StartServerConsent consent, LineStanding standing) {
    if (consent != ShareScreen::StartServerConsent::Absent) {
        // The engine reports the start this request may lead to, now or after its negotiation.
        std::lock_guard lock(mutex);
        mirrorRequestPeer = peer;
    }
    // What the engine writes for another host's packet, and what it answers, passes the bounds of
    // that host's lines until a share runs on the connection.
    std::optional<Logging::LineScope> scope;
    OpenLineScope(scope, standing);
    if (!engine->HandlePacket(packet.type, packet.payload, consent)) {
        if (auto owner = Listener()) owner->OnUnhandledPacket(packet, peer);
    }
}

void ShareManager::OnUdpPacket(const ScreenPacket& packet, const Network::NetworkEndpoint& from) {
    if (packet.type != kCursorPacket) return;
    ShareScreen::ShareScreenCursorState state;
    if (!ShareScreen::ParseCursorState(packet.payload, state)) {
        const auto line = udpCursorInvalidLines.Pass("UDP cursor packet ignored: invalid state endpoint=" +
                                                     EndpointText(from) +
                                                     " payloadBytes=" + std::to_string(packet.payload.size()));
        if (line) Log(*line);
        return;
    }
    bool accepted = false;
    {
        std::lock_guard lock(mutex);
        accepted = IsCursorPeerLocked(from);
    }
    if (!accepted) {
        if (const auto line = udpCursorUnexpectedLines.Pass("UDP cursor packet ignored: unexpected endpoint=" +
                                                            EndpointText(from))) {
            Log(*line);
        }
        return;
    }
    engine->HandleCursorDatagram(packet.payload);
}

// Any host can send a datagram with the peer's address: where the peer has said which port
// its cursor channel uses, only that port is taken.
bool ShareManager::IsCursorPeerLocked(const Network::NetworkEndpoint& from) const {
    if (from.port == 0) return false;
    if (cursorUdpActive) return SameAddress(cursorUdpEndpoint, from) && from.port == cursorUdpEndpoint.port;
    return controlConnected && SameAddress(remoteEndpoint, from);
}

bool ShareManager::SendControlPacket(std::uint32_t type, const std::vector<std::uint8_t>& payload) {
    const Network::RawPacket packet(static_cast<int>(type), std::vector<std::uint8_t>(payload));
    TcpConnectionPtr control;
    std::string peerText = "[unavailable]:0";
    {
        std::lock_guard lock(mutex);
        control = controlConnection.lock();
        if (control) peerText = EndpointText(remoteEndpoint);
    }
    const bool sent = control && control->IsConnected() && control->Send(packet);
    if (!IsQuietControlPacket(type, payload)) {
        Log("Control TCP send " + DescribeScreenCommand(type, payload) + " endpoint=" + peerText +
            " result=" + YesNo(sent));
    }
    return sent;
}

bool ShareManager::SendMediaPacket(std::uint32_t type, const std::vector<std::uint8_t>& payload) {
    TcpConnectionPtr media;
    TcpConnectionPtr control;
    {
        std::lock_guard lock(mutex);
        media = mediaConnection.lock();
        control = controlConnection.lock();
    }
    // Only to the peer of the session: its Control connection's host.
    if (!media || !control || media->RemoteHost() != control->RemoteHost() || !media->IsConnected()) return false;
    return media->Send(Network::RawPacket(static_cast<int>(type), std::vector<std::uint8_t>(payload)));
}

bool ShareManager::SendCursorPacket(std::uint32_t type, const std::vector<std::uint8_t>& payload) {
    bool active = false;
    Network::NetworkEndpoint endpoint;
    {
        std::lock_guard lock(mutex);
        active = cursorUdpActive;
        endpoint = cursorUdpEndpoint;
    }
    bool sent = false;
    if (active && endpoint.port != 0) {
        sent = networkManager->SendUdp(HostWithScope(endpoint), endpoint.port, static_cast<int>(type), payload);
    }
    const bool sentOnMedia = SendMediaPacket(type, payload);
    return sent || sentOnMedia;
}

}  // namespace Share
