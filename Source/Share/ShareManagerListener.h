#pragma once

#include <string>

#include "Network/Socket/NetworkEndpoint.h"
#include "Protocol/Wire/RemoteSenderStartState.h"
#include "Share/ScreenPacket.h"

namespace Share {

// What the share manager reports to its owner. Called on whichever thread raised the
// event (UI, receive, server, media-connection, monitor or time-out thread), never under
// the share manager's lock: keep overrides short and thread-safe. Every operation does
// nothing unless overridden.
class ShareManagerListener {
public:
    virtual ~ShareManagerListener();

    // state: 0 Stopped, 1 Starting, 2 Ready, 3 Failed.
    virtual void OnNetworkStateChanged(int state, const std::string& message);
    virtual void OnPeerConnected(const Network::NetworkEndpoint& peer);
    virtual void OnPeerDisconnected(const Network::NetworkEndpoint& peer);
    virtual void OnPeerError(const Network::NetworkEndpoint& peer, const std::string& message);
    virtual void OnUnhandledPacket(const ScreenPacket& packet, const Network::NetworkEndpoint& peer);
    virtual void OnControlPeerConnected(const Network::NetworkEndpoint& peer);
    virtual void OnSessionPeerDisconnected(const Network::NetworkEndpoint& peer);
    virtual void OnMirrorSenderStarted(const Network::NetworkEndpoint& peer);
    virtual void OnRemoteSenderStartStateChanged(ShareScreen::RemoteSenderStartState state,
                                                 const Network::NetworkEndpoint& peer);
    // running: sending, receiving or a remote start in progress.
    virtual void OnServiceStateChanged(bool running);
    // A running Extend ended because its virtual display left the screen; the share is over
    // (OnServiceStateChanged tells that too) and the screen's layout given back.
    virtual void OnExtendDisplayLost();
};

}  // namespace Share
