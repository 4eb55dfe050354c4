// A peer's request to make this PC send its screen: the user's answer, or this PC's own invitation.
#include "Network/Packet/Packet.h"
#include "Share/ShareEndpoints.h"
#include "Share/ShareLog.h"
#include "Share/ShareManager.h"
#include "Share/ShareRoutingRules.h"

namespace Share {

ShareManager::PendingStart::~PendingStart() {
    if (!begun_) return;
    std::lock_guard lock(owner_.mutex);
    owner_.gate.EndRequest(host_);
}

void ShareManager::PendingStart::BeginLocked(const std::string& host) {
    host_ = host;
    begun_ = true;
    owner_.gate.BeginRequest(host);
}

void ShareManager::NoteMirrorInvitation(const TcpConnectionPtr& connection) {
    std::lock_guard lock(mutex);
    gate.NoteInvitation(connection.get(), HostKey(connection->RemoteHost()), clock->Now());
}

ShareManager::MirrorRequestVerdict ShareManager::ConfirmMirrorRequest(const ScreenPacket& packet,
                                                                      Network::TcpConnection& connection,
                                                                      const Network::NetworkEndpoint& peer,
                                                                      ShareScreen::StartServerConsent& consent,
                                                                      PendingStart& pending) {
    ShareScreen::ScreenCommand command;
    ParseCommand(packet, command);
    MirrorRequestApproval approval;
    Verdict verdict = Verdict::RouteAsBusy;
    {
        std::lock_guard lock(mutex);
        // The sweep closes it: no session may begin on it, and the close would wait for the answer.
        if (IsClosingLocked(&connection)) {
            LogAbout(LineStanding::Stranger, "request on a closing connection",
                     "RequestStartServer dropped: connection closing endpoint=" + EndpointText(peer) +
                         " requestId=" + std::to_string(command.requestId));
            return MirrorRequestVerdict::Dropped;
        }
        verdict = DecideLocked(Claim::Request, connection);
        // Not put to the user while the engine is busy or this PC is held for another host: routed
        // without a consent, it is dropped unanswered, as any control packet from a connection
        // that is not the Control connection is. Only on the Control connection does the engine
        // see it, and answer it Rejected, busy or not, as it carries no consent.
        if (verdict == Verdict::RouteAsBusy) return MirrorRequestVerdict::Route;
        approval = mirrorRequestApproval;
        pending.BeginLocked(HostKey(connection.RemoteHost()));
    }
    TakeUpRequesterOffer(connection);
    if (verdict == Verdict::Invited) {
        consent = ShareScreen::StartServerConsent::InvitedByOwnMirror;
        return MirrorRequestVerdict::Route;
    }
    // A request on another connection than the session's is another host's to repeat at will:
    // one whose question is already open is refused at once.
    const std::string request = "endpoint=" + EndpointText(peer) + " requestId=" + std::to_string(command.requestId);
    LogAbout(Standing(&connection), "request put to the user",
             "RequestStartServer awaiting local confirmation " + request);
    const bool allowed = approval && approval(peer);
    if (!connection.IsConnected()) {
        LogAbout(Standing(&connection), "request closed while put to the user",
                 "RequestStartServer dropped: connection closed while awaiting confirmation " + request);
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
    const LineStanding standing = Standing(&connection);
    LogAbout(standing, "request refused",
             "RequestStartServer refused: not confirmed by the local user endpoint=" + EndpointText(peer) +
                 " requestId=" + std::to_string(requestId));
    std::vector<std::uint8_t> payload = ShareScreen::SerializeScreenCommand(ShareScreen::MakeScreenCommand(
        ShareScreen::ScreenCommandKind::RequestStartRejected, 0, 0, 0, 0, requestId));
    const std::string description = DescribeScreenCommand(kScreenCommandPacket, payload);
    const bool sent = connection.Send(Network::RawPacket(static_cast<int>(kScreenCommandPacket), std::move(payload)));
    LogAbout(standing, "request refusal sent",
             "TCP send " + description + " endpoint=" + EndpointText(peer) + " result=" + YesNo(sent));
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
