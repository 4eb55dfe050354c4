#include <algorithm>

#include "Network/Packet/Packet.h"
#include "Share/ShareEndpoints.h"
#include "Share/ShareLog.h"
#include "Share/ShareManager.h"
#include "Share/ShareRoutingRules.h"

namespace Share {

namespace {
// How long after this PC's own Mirror start its peer may ask it to send without asking
// the user: the peer's answer to the invitation comes well within it.
constexpr std::chrono::seconds kInvitationWindow{15};
}  // namespace

ShareManager::PendingStart::~PendingStart() {
    if (!begun_) return;
    std::lock_guard lock(owner_.mutex);
    auto& hosts = owner_.pendingStartHosts;
    const auto found = std::find(hosts.begin(), hosts.end(), host_);
    if (found != hosts.end()) hosts.erase(found);
}

void ShareManager::PendingStart::BeginLocked(const std::string& host) {
    host_ = host;
    begun_ = true;
    owner_.pendingStartHosts.push_back(host);
}

bool ShareManager::InvitationLiveLocked(const TcpConnectionPtr& invited) const {
    return invited && invited->IsConnected() && clock->Now() - invitedAt <= kInvitationWindow;
}

bool ShareManager::OwnStartForOtherHostLocked(const std::string& host) {
    if (ownStartPeerAddress) {
        Network::NetworkEndpoint from;
        from.address = host;
        std::array<std::uint8_t, 16> address{};
        std::uint32_t scope = 0;
        if (!ParseScopedAddress(from, address, scope) || address != *ownStartPeerAddress) return true;
    }
    const TcpConnectionPtr own = ownStartConnection.lock();
    if (!own || !own->IsConnected() || own->RemoteHost() == host) return false;
    // Another Control connection was adopted only once nothing of the start ran any more.
    const TcpConnectionPtr control = controlConnection.lock();
    if (control && control != own) return false;
    // Before the engine is busy the start may still be in its encoder probes, or waiting for
    // the older start's encoder and display; a Mirror's peer may still answer with a request.
    return senderStartsRunning > 0 || engine->IsLocalSenderStartPending() || !EngineIdle() ||
           InvitationLiveLocked(invitedConnection.lock());
}

bool ShareManager::StartPendingForOtherHostLocked(const std::string& host) {
    bool pending = !pendingStartHosts.empty();
    bool fromHost = std::find(pendingStartHosts.begin(), pendingStartHosts.end(), host) != pendingStartHosts.end();
    const TcpConnectionPtr invited = invitedConnection.lock();
    if (InvitationLiveLocked(invited)) {
        pending = true;
        fromHost = fromHost || invited->RemoteHost() == host;
    }
    return (pending && !fromHost) || OwnStartForOtherHostLocked(host);
}

void ShareManager::NoteMirrorInvitation(const TcpConnectionPtr& connection) {
    std::lock_guard lock(mutex);
    invitedConnection = connection;
    invitedAt = clock->Now();
}

void ShareManager::RenewMirrorInvitation(const TcpConnectionPtr& connection) {
    std::lock_guard lock(mutex);
    if (invitedConnection.lock() == connection) invitedAt = clock->Now();
}

ShareManager::MirrorRequestVerdict ShareManager::ConfirmMirrorRequest(const ScreenPacket& packet,
                                                                      Network::TcpConnection& connection,
                                                                      const Network::NetworkEndpoint& peer,
                                                                      ShareScreen::StartServerConsent& consent,
                                                                      PendingStart& pending) {
    ShareScreen::ScreenCommand command;
    ParseCommand(packet, command);
    MirrorRequestApproval approval;
    bool invitation = false;
    {
        std::lock_guard lock(mutex);
        // The sweep closes it: no session may begin on it, and the close would wait for the answer.
        if (IsClosingLocked(&connection)) {
            Log("RequestStartServer dropped: connection closing endpoint=" + EndpointText(peer) +
                " requestId=" + std::to_string(command.requestId));
            return MirrorRequestVerdict::Dropped;
        }
        const TcpConnectionPtr invited = invitedConnection.lock();
        invitation = invited.get() == &connection && clock->Now() - invitedAt <= kInvitationWindow;
        // Not put to the user: a busy engine answers Rejected, and so does one that has gone
        // idle by the time it takes the request, as the request carries no consent.
        // Nor while this PC's own start to another host runs: that start keeps its Control connection.
        if (!invitation && (!EngineIdle() || OwnStartForOtherHostLocked(connection.RemoteHost()))) {
            return MirrorRequestVerdict::Route;
        }
        approval = mirrorRequestApproval;
        pending.BeginLocked(connection.RemoteHost());
    }
    TakeUpRequesterOffer(connection);
    if (invitation) {
        consent = ShareScreen::StartServerConsent::InvitedByOwnMirror;
        return MirrorRequestVerdict::Route;
    }
    const std::string request = "endpoint=" + EndpointText(peer) + " requestId=" + std::to_string(command.requestId);
    Log("RequestStartServer awaiting local confirmation " + request);
    const bool allowed = approval && approval(peer);
    if (!connection.IsConnected()) {
        Log("RequestStartServer dropped: connection closed while awaiting confirmation " + request);
        return MirrorRequestVerdict::Dropped;
    }
    if (allowed) {
        consent = ShareScreen::StartServerConsent::ApprovedByUser;
        return MirrorRequestVerdict::Route;
    }
    RejectMirrorRequest(connection, peer, command.requestId);
    return MirrorRequestVerdict::Refused;
}

// Answered as a busy engine would, on the requesting connection, which stays unassigned.
void ShareManager::RejectMirrorRequest(Network::TcpConnection& connection, const Network::NetworkEndpoint& peer,
                                       std::uint32_t requestId) {
    Log("RequestStartServer refused: not confirmed by the local user endpoint=" + EndpointText(peer) +
        " requestId=" + std::to_string(requestId));
    std::vector<std::uint8_t> payload = ShareScreen::SerializeScreenCommand(ShareScreen::MakeScreenCommand(
        ShareScreen::ScreenCommandKind::RequestStartRejected, 0, 0, 0, 0, requestId));
    const std::string description = DescribeScreenCommand(kScreenCommandPacket, payload);
    const bool sent = connection.Send(Network::RawPacket(static_cast<int>(kScreenCommandPacket), std::move(payload)));
    Log("TCP send " + description + " endpoint=" + EndpointText(peer) + " result=" + YesNo(sent));
}

void ShareManager::ReportMirrorSenderStarted() {
    Network::NetworkEndpoint peer;
    {
        std::lock_guard lock(mutex);
        peer = mirrorRequestPeer;
    }
    Log("mirror screen started as sender endpoint=" + EndpointText(peer));
    if (auto owner = Listener()) owner->OnMirrorSenderStarted(peer);
}

}  // namespace Share
