/*
 * Gives each listener callback an empty body, so an owner overrides the events it needs and the
 * others pass without effect. Since no callback is pure virtual, a plain instance works as a
 * listener that ignores everything. The virtual destructor lets an owner's derived object be
 * destroyed correctly through a base pointer.
 */
#include "Share/ShareManagerListener.h"

namespace Share {

ShareManagerListener::~ShareManagerListener() = default;

void ShareManagerListener::OnNetworkStateChanged(int, const std::string&) {}
void ShareManagerListener::OnPeerConnected(const Network::NetworkEndpoint&) {}
void ShareManagerListener::OnPeerDisconnected(const Network::NetworkEndpoint&) {}
void ShareManagerListener::OnPeerError(const Network::NetworkEndpoint&, const std::string&) {}
void ShareManagerListener::OnUnhandledPacket(const ScreenPacket&, const Network::NetworkEndpoint&) {}
void ShareManagerListener::OnControlPeerConnected(const Network::NetworkEndpoint&) {}
void ShareManagerListener::OnSessionPeerDisconnected(const Network::NetworkEndpoint&) {}
void ShareManagerListener::OnMirrorSenderStarted(const Network::NetworkEndpoint&) {}
void ShareManagerListener::OnRemoteSenderStartStateChanged(ShareScreen::RemoteSenderStartState,
                                                           const Network::NetworkEndpoint&) {}
void ShareManagerListener::OnServiceStateChanged(bool) {}
void ShareManagerListener::OnExtendDisplayLost() {}

}  // namespace Share
