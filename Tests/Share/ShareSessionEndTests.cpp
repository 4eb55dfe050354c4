// How a share session ends: heartbeat failures and closed connections.
#include <gtest/gtest.h>

#include "ShareManagerFixture.h"
#include "ShareTestPackets.h"

namespace Share::Test {
namespace {

using Handshake = MediaHandshakeType;

class SessionEndTest : public ShareManagerTest {
protected:
    // A received share's two connections: Offer on one, Open on the other.
    void OpenReceivedSession() {
        control = Connect();
        media = Connect();
        ASSERT_TRUE(peer.SendHandshake(control, Handshake::Offer, 51));
        ASSERT_TRUE(peer.SendHandshake(media, Handshake::Open, 51));
        ASSERT_TRUE(peer.WaitForHandshake(media, Handshake::Ready));
    }

    TestSupport::ScriptedSharePeer::Connection control;
    TestSupport::ScriptedSharePeer::Connection media;
};

TEST_F(SessionEndTest, HeartbeatFailureClosesMediaThenControl) {
    OpenReceivedSession();
    ShareManagerTesting::OnHeartbeatFailure(*manager);
    EXPECT_EQ(log.Count("heartbeat actively disconnecting Control/Media endpoint=[::1]:"), 1u);
    EXPECT_TRUE(peer.WaitClosed(media));
    EXPECT_TRUE(peer.WaitClosed(control));
    const auto lines = log.Matching("close requested reason=\"heartbeat failure\"");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("[Media][TCP]"), std::string::npos);
    EXPECT_NE(lines[1].find("[Control][TCP]"), std::string::npos);
    EXPECT_TRUE(listener->WaitFor("sessionPeerDisconnected [::1]:"));
    EXPECT_FALSE(Control());
    EXPECT_FALSE(Media());
}

TEST_F(SessionEndTest, AControlConnectionClosedWhileIdleIsForgotten) {
    OpenReceivedSession();
    control->Close("peer leaves");
    ASSERT_TRUE(listener->WaitFor("sessionPeerDisconnected [::1]:"));
    EXPECT_TRUE(listener->WaitFor("peerDisconnected [::1]:"));
    EXPECT_FALSE(Control());
    EXPECT_FALSE(Media());
    EXPECT_EQ(log.Count("active socket closed"), 0u);
    // The Media connection was forgotten, not closed.
    EXPECT_FALSE(peer.IsClosed(media));
}

TEST_F(SessionEndTest, ClosingAConnectionOutsideTheSessionOnlyReportsThePeer) {
    OpenReceivedSession();
    auto stray = Connect();
    ASSERT_TRUE(listener->WaitFor("peerConnected", 3));
    stray->Close("stray leaves");
    ASSERT_TRUE(listener->WaitFor("peerDisconnected [::1]:"));
    EXPECT_EQ(listener->Count("sessionPeerDisconnected"), 0u);
    EXPECT_TRUE(Control());
    EXPECT_TRUE(Media());
}

TEST_F(SessionEndTest, StoppingTheEngineEndsTheTcpMediaState) {
    OpenReceivedSession();
    Network::NetworkEndpoint discovered;
    discovered.address = "::1";
    discovered.port = 15050;
    manager->SetDiscoveredEndpoints({discovered});
    ASSERT_TRUE(manager->HasCursorUdpPeer());
    Engine().StopReceiver();  // an engine that was not running reports nothing
    EXPECT_TRUE(Media());
    // What the engine's service-state handler does when it reports "stopped".
    ShareManagerTesting::OnServiceStateChanged(*manager, false);
    EXPECT_TRUE(peer.WaitClosed(media));
    EXPECT_FALSE(Media());
    EXPECT_FALSE(manager->HasCursorUdpPeer());
    EXPECT_TRUE(listener->WaitFor("stopped"));
    EXPECT_TRUE(log.WaitFor("[Media][TCP] close requested reason=\"ResetMediaConnection: session teardown\""));
}

}  // namespace
}  // namespace Share::Test
