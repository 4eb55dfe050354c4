// The share manager driving the engine: offers, started shares and the TCP media handshake.
#include <gtest/gtest.h>

#include "ShareManagerFixture.h"
#include "ShareScreen/Engine/ShareScreenManagerTesting.h"
#include "ShareTestPackets.h"

namespace Share::Test {
namespace {

using ShareScreen::ScreenCommandKind;
using Handshake = MediaHandshakeType;

// Reaches the engine's internals through its testing accessor, so that tests can read atomics such
// as incomingStreamArmed and call StartReceiver without a full session.
ShareScreen::ShareScreenManager::Impl& ImplOf(ShareScreen::ShareScreenManager& engine) {
    return ShareScreen::ShareScreenManagerTesting::ImplOf(engine);
}

TEST_F(ShareManagerTest, AnOfferArmsTheEngineForAnIncomingStream) {
    auto control = Connect();
    ASSERT_TRUE(peer.SendHandshake(control, Handshake::Offer, 71));
    ASSERT_TRUE(listener->WaitFor("controlPeer"));
    // The Offer is handled apart from the test's thread and the flag below is read just once, so
    // the test first waits for the bind line. Reading right after the send would race with the
    // handling.
    ASSERT_TRUE(log.WaitFor("RTC bind address=::1"));
    EXPECT_TRUE(ImplOf(Engine()).incomingStreamArmed.load());
}

// This PC sends its screen to the scripted peer, started at once (not negotiated), with
// the share manager's TCP media handshake.
class SendingSessionTest : public ShareManagerTest {
protected:
    // Brings the session all the way to a ready media connection, in the order of the real
    // exchange: Control connection, sender session, engine start, Open from the manager, Ready
    // from the peer. Each test can then assume both connections exist.
    void SetUp() override {
        auto connection = ShareManagerTesting::Network(*manager).Connect("::1", peer.Port(), {});
        ASSERT_TRUE(connection);
        const std::uint64_t session = ShareManagerTesting::OpenSenderSession(*manager, connection);
        ShareScreen::ShareScreenConfig config;
        config.width = 1280;
        config.height = 720;
        config.fps = 30;
        config.negotiated = false;
        const Network::NetworkEndpoint endpoint = peer.Endpoint();
        // The media Offer is sent from the callback given to the engine, not by the fixture. The
        // session is opened beforehand, because the Offer in the callback and the Ready further
        // down must carry the same id.
        ASSERT_TRUE(Engine().StartMirrorSender(config, [this, connection, endpoint, session] {
            return ShareManagerTesting::SendMediaOffer(*manager, connection, endpoint, 0, session);
        }));
        ASSERT_TRUE(Engine().IsSending());
        // Accepted counts the manager's outgoing connections from 0: index 0 is the Control
        // connection made at the top, index 1 the media connection that SendMediaOffer opens.
        peerControl = peer.Accepted(0);
        ASSERT_TRUE(peerControl);
        ASSERT_TRUE(peer.WaitForCommand(peerControl, ScreenCommandKind::StartClient));
        peerMedia = peer.Accepted(1);
        ASSERT_TRUE(peerMedia);
        ASSERT_TRUE(peer.WaitForHandshake(peerMedia, Handshake::Open));
        ASSERT_TRUE(peer.SendHandshake(peerMedia, Handshake::Ready, session));
        ASSERT_TRUE(log.WaitFor("dedicated TCP media ready session=" + std::to_string(session)));
        // Kept so that tests can compare it with Control() later and show that the session still
        // holds the very same connection.
        control = Control();
    }

    std::shared_ptr<Network::TcpConnection> control;
    TestSupport::ScriptedSharePeer::Connection peerControl;
    TestSupport::ScriptedSharePeer::Connection peerMedia;
};

TEST_F(SendingSessionTest, TheStartClientGoesOutOnTheControlConnectionAndIsLogged) {
    const auto sent = log.Matching("Control TCP send type=" + Network::PacketTypeName(kScrc) + " command=Start Client");
    ASSERT_EQ(sent.size(), 1u);
    // This side dialled out, so the logged endpoint carries the peer's listening port, and the
    // whole text can be matched.
    EXPECT_NE(sent[0].find(" endpoint=[::1]:" + std::to_string(peer.Port()) + " result=YES"), std::string::npos)
        << sent[0];
}

// The second connection comes from the same scripted peer and host as the first, so the refusal
// must tell connections apart and not just addresses.
TEST_F(SendingSessionTest, AnOfferFromASecondPeerIsRefusedAndTheSessionIsUntouched) {
    auto second = Connect();
    ASSERT_TRUE(peer.SendHandshake(second, Handshake::Offer, 72));
    EXPECT_TRUE(log.WaitFor("TCP media Offer rejected from different active peer session=72"));
    EXPECT_EQ(Control(), control);
    EXPECT_TRUE(Media());
    EXPECT_TRUE(Engine().IsSending());
}

TEST_F(SendingSessionTest, ClosingTheMediaConnectionWhileTcpMediaIsNotSelectedKeepsTheSession) {
    // States the precondition: the outcome below is claimed only for a session whose engine has
    // not selected TCP media.
    ASSERT_FALSE(Engine().IsTcpMediaSelected());
    peerMedia->Close("media leaves");
    // The zero counts below mean something only after the loss has been handled, so this event has
    // to be awaited first. Events match from their first character, so a sessionPeerDisconnected
    // line cannot satisfy this wait.
    ASSERT_TRUE(listener->WaitFor("peerDisconnected"));
    EXPECT_EQ(log.Count("active socket closed"), 0u);
    EXPECT_EQ(listener->Count("sessionPeerDisconnected"), 0u);
    EXPECT_EQ(Control(), control);
    EXPECT_TRUE(Engine().IsSending());
    // The session survives, but the engine must no longer believe that it has a media connection.
    EXPECT_FALSE(ImplOf(Engine()).mediaConnectionReady.load());
}

TEST_F(SendingSessionTest, ClosingTheControlConnectionQueuesTheEnginesStop) {
    peerControl->Close("control leaves");
    ASSERT_TRUE(listener->WaitFor("peerDisconnected"));
    EXPECT_EQ(log.Count("receiver stop queued reason=\"active socket closed endpoint=[::1]:" +
                        std::to_string(peer.Port()) + "\""),
              1u);
    EXPECT_EQ(listener->Count("sessionPeerDisconnected"), 1u);
}

TEST_F(ShareManagerTest, AControlConnectionClosedWhileReceivingQueuesTheEnginesStop) {
    auto control = Connect();
    auto media = Connect();
    ASSERT_TRUE(peer.SendHandshake(control, Handshake::Offer, 73));
    ASSERT_TRUE(peer.SendHandshake(media, Handshake::Open, 73));
    ASSERT_TRUE(peer.WaitForHandshake(media, Handshake::Ready));
    {
        ShareScreen::ShareScreenManager::Impl& engine = ImplOf(Engine());
        // StartReceiver is called on the internals, so the test takes the lifecycle lock itself.
        // The braces release it before the test goes on to IsReceiving and the close.
        std::lock_guard lifecycle(engine.lifecycleMutex);
        ASSERT_TRUE(engine.StartReceiver(1280, 720));
    }
    ASSERT_TRUE(Engine().IsReceiving());
    control->Close("peer leaves");
    ASSERT_TRUE(listener->WaitFor("peerDisconnected"));
    // The peer dialled in here, so its port is one the system chose. The text stops at the colon,
    // where the sending test can name the port.
    EXPECT_EQ(log.Count("receiver stop queued reason=\"active socket closed endpoint=[::1]:"), 1u);
    EXPECT_EQ(listener->Count("sessionPeerDisconnected"), 1u);
    EXPECT_TRUE(Engine().IsReceiving());  // the engine's monitor tears it down
}

}  // namespace
}  // namespace Share::Test
