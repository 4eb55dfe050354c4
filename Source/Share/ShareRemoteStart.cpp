/*
 * Asks a peer to send its screen to this PC, over a Control connection that this PC opens itself.
 * The connect comes first, then the old share is torn down, the new session opened and the cursor
 * endpoint set, and last the Offer and the start request go out. A true result means only that the
 * request was sent: the media channel is still being connected on its own thread.
 */
#include "Share/ShareEndpoints.h"
#include "Share/ShareLog.h"
#include "Share/ShareManager.h"

namespace Share {

bool ShareManager::StartMirrorScreenFrom(const Network::NetworkEndpoint& peer, std::uint16_t port,
                                         const ShareScreen::ShareScreenConfig& config) {
    const std::uint16_t udpPort = networkManager->UdpPort();
    if (udpPort == 0) {
        Log("StartMirrorScreenFrom failed: local cursor UDP port is unavailable");
        return false;
    }
    const std::uint16_t tcpPort = ConnectPort(peer, port);
    Log("StartMirrorScreenFrom endpoint=" + EndpointText(peer) + " tcpPort=" + std::to_string(tcpPort) +
        " localCursorUdpPort=" + std::to_string(udpPort) + " requestResolution=" + std::to_string(config.width) + "x" +
        std::to_string(config.height) + " fps=" + std::to_string(config.fps) +
        " bitrate=" + std::to_string(config.bitrate) + " bitrateCap=" + std::to_string(config.bitrateCap));
    // Connected before anything is stopped, so a peer that can't be reached leaves a running share
    // as it was.
    const TcpConnectionPtr connection = networkManager->Connect(HostWithScope(peer), tcpPort, peer.localAddress);
    if (!connection) {
        Log("StartMirrorScreenFrom failed: TCP connect failed endpoint=" + EndpointText(peer));
        return false;
    }
    engine->StopSender();
    engine->StopReceiver();
    ResetMediaConnection();
    JoinMediaThread();
    // Reset again after the join, to cover what the old media thread did up to its end.
    ResetMediaConnection();
    const std::uint64_t session = OpenSenderSession(connection);
    {
        // The peer's cursor channel listens on the number of its TCP port.
        std::lock_guard lock(mutex);
        ReleaseHeldBackLinesLocked(HostKey(peer.address));
        cursorUdpEndpoint = remoteEndpoint;
        // With tcpPort 5000, cursor packets go to the peer's port 5000, and only datagrams from
        // that port are taken.
        cursorUdpEndpoint.port = tcpPort;
        cursorUdpActive = true;
    }
    // If the Offer fails, the start request is not sent.
    const bool sent = SendMediaHandshake(*connection, MediaHandshakeType::Offer, session) &&
                      engine->RequestRemoteSenderStart(config, udpPort);
    if (!sent) {
        Log("StartMirrorScreenFrom failed: remote sender request was not sent");
        ResetMediaConnection();
        std::lock_guard lock(mutex);
        // Also clears cursorUdpActive, set above.
        ForgetControlLocked();
        return false;
    }
    Log("StartMirrorScreenFrom request sent endpoint=" + EndpointText(RemoteEndpointOf(*connection)));
    // This PC opens the Media connection although it receives; the peer answers Ready.
    StartMediaThread([this, connection, host = HostWithScope(peer), tcpPort, session] {
        if (!ConnectMediaChannel(connection, host, tcpPort, session)) {
            Log("TCP media fallback unavailable; RTP V2 negotiation remains active");
        }
    });
    return true;
}

}  // namespace Share
