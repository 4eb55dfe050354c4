// The share manager listener's calls that a listener does not override do nothing.
#include <gtest/gtest.h>

#include <memory>

#include "Share/ShareManagerListener.h"

namespace Share {
namespace {

// The tray overrides only some calls; the rest must be harmless through the base.
class StateOnlyListener final : public ShareManagerListener {
public:
    void OnServiceStateChanged(bool running) override { lastRunning = running; }
    bool lastRunning = false;
};

TEST(ShareManagerListener, CallsThatAreNotOverriddenDoNothing) {
    auto listener = std::make_unique<StateOnlyListener>();
    ShareManagerListener& base = *listener;
    const Network::NetworkEndpoint peer{"fe80::1", 15040, 2, "eth0", ""};
    base.OnNetworkStateChanged(2, "ready");
    base.OnPeerConnected(peer);
    base.OnPeerDisconnected(peer);
    base.OnPeerError(peer, "reset");
    base.OnUnhandledPacket(ScreenPacket{0x53435243, {1, 2}}, peer);
    base.OnControlPeerConnected(peer);
    base.OnSessionPeerDisconnected(peer);
    base.OnMirrorSenderStarted(peer);
    base.OnRemoteSenderStartStateChanged(ShareScreen::RemoteSenderStartState::Pending, peer);
    base.OnServiceStateChanged(true);
    base.OnExtendDisplayLost();
    EXPECT_TRUE(listener->lastRunning);
}

}  // namespace
}  // namespace Share
