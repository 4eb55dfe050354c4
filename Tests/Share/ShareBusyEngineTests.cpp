// The share manager while its engine is busy with a first peer's negotiated share.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "ShareManagerFixture.h"
#include "ShareTestPackets.h"
#include "Support/WaitUntil.h"

namespace Share::Test {
namespace {

using ShareScreen::ScreenCommandKind;
using Handshake = MediaHandshakeType;

// A session with a first peer that starts a negotiated share to this PC: the engine has
// answered with its decode capabilities and its negotiation waits for the peer's Offer.
// The manual clock never moves, so that wait does not end during a test.
class BusyEngineTest : public ShareManagerTest {
protected:
    void SetUp() override {
        first = Connect();
        ASSERT_TRUE(peer.Send(first, kScvn, Capabilities(ShareScreen::VideoCapabilityDirection::Encode)));
        ASSERT_TRUE(peer.WaitFor(first, [](const ScreenPacket& packet) {
            ShareScreen::VideoNegotiationMessage message;
            return packet.type == kScvn &&
                   ShareScreen::ParseVideoNegotiationMessage(packet.payload, message, nullptr) &&
                   message.type == ShareScreen::VideoNegotiationMessageType::VideoCapabilities &&
                   message.capabilities.direction == ShareScreen::VideoCapabilityDirection::Decode;
        }));
        firstControl = Control();
        ASSERT_TRUE(firstControl);
        ASSERT_TRUE(Engine().IsNegotiationActive());
        manager->SetMirrorRequestApproval([this](const Network::NetworkEndpoint&) {
            ++questions;
            return true;
        });
        log.Clear();
    }

    TestSupport::ScriptedSharePeer::Connection first;
    std::shared_ptr<Network::TcpConnection> firstControl;
    std::atomic<int> questions{0};
};

// Until the engine has a peer's session opener (it builds its decode list first), it shows
// nothing busy; an Offer on another connection meanwhile finds this PC taken, instead of taking
// the Control connection from under the share just begun.
TEST_F(ShareManagerTest, AnOfferWhileAPeersSessionOpenerIsHandedToTheEngineIsRefused) {
    std::atomic<bool> building{false};
    std::atomic<bool> release{false};
    components->onDecodeCapabilities = [&] {
        building = true;
        TestSupport::WaitUntil([&] { return release.load(); }, std::chrono::seconds(30));
    };
    auto first = Connect();
    ASSERT_TRUE(peer.Send(first, kScvn, Capabilities(ShareScreen::VideoCapabilityDirection::Encode)));
    ASSERT_TRUE(TestSupport::WaitUntil([&] { return building.load(); }, std::chrono::seconds(10)));
    const auto firstControl = Control();
    ASSERT_TRUE(firstControl);

    auto second = Connect();
    ASSERT_TRUE(peer.SendHandshake(second, Handshake::Offer, 61));
    EXPECT_TRUE(log.WaitFor("TCP media Offer rejected from different active peer session=61"));
    EXPECT_EQ(Control(), firstControl);
    release = true;
    EXPECT_TRUE(peer.WaitFor(first, [](const ScreenPacket& packet) { return packet.type == kScvn; }));
    EXPECT_EQ(Control(), firstControl);
}

TEST_F(BusyEngineTest, ASecondPeersSessionOpenerIsDropped) {
    auto second = Connect();
    ASSERT_TRUE(peer.SendCommand(second, ScreenCommandKind::StartClient, 0x8, 2));
    ASSERT_TRUE(log.WaitFor("screen packet ignored: unassigned TCP connection"));
    EXPECT_EQ(log.Count("command=Start Client requestId=2"), 1u);
    EXPECT_NE(log.Matching("command=Start Client requestId=2").front().find("accepted=NO"), std::string::npos);
    EXPECT_EQ(Control(), firstControl);
}

TEST_F(BusyEngineTest, ASecondPeersOfferIsRefused) {
    auto second = Connect();
    ASSERT_TRUE(peer.SendHandshake(second, Handshake::Offer, 61));
    EXPECT_TRUE(log.WaitFor("TCP media Offer rejected from different active peer session=61"));
    EXPECT_EQ(Control(), firstControl);
    EXPECT_EQ(log.Count("cursor UDP"), 0u);
}

TEST_F(BusyEngineTest, RequestsWhileTheEngineIsBusyAreNotPutToTheUser) {
    auto second = Connect();
    ASSERT_TRUE(peer.SendCommand(second, ScreenCommandKind::RequestStartServer, 0x17A, 3));
    ASSERT_TRUE(log.WaitFor("screen packet ignored: unassigned TCP connection"));
    ASSERT_TRUE(peer.SendCommand(first, ScreenCommandKind::RequestStartServer, 0x17A, 4));
    ASSERT_TRUE(log.WaitFor("command=Request Start Server requestId=4"));
    EXPECT_NE(log.Matching("command=Request Start Server requestId=4").front().find("accepted=YES"),
              std::string::npos);
    EXPECT_EQ(questions.load(), 0);
    EXPECT_EQ(log.Count("RequestStartServer awaiting local confirmation"), 0u);
    EXPECT_EQ(log.Count("RequestStartServer refused"), 0u);
    EXPECT_EQ(Control(), firstControl);
}

TEST_F(BusyEngineTest, AClosedControlConnectionQueuesAStopAndLeavesTheTeardownToTheEngine) {
    first->Close("peer leaves");
    ASSERT_TRUE(listener->WaitFor("peerDisconnected [::1]:"));
    EXPECT_EQ(log.Count("receiver stop queued reason=\"active socket closed endpoint=[::1]:"), 1u);
    const auto events = listener->Events();
    const auto session = std::find_if(events.begin(), events.end(),
                                      [](const std::string& e) { return e.rfind("sessionPeerDisconnected", 0) == 0; });
    const auto peerGone = std::find_if(events.begin(), events.end(),
                                       [](const std::string& e) { return e.rfind("peerDisconnected", 0) == 0; });
    ASSERT_NE(session, events.end());
    EXPECT_LT(session - events.begin(), peerGone - events.begin());
    EXPECT_TRUE(Engine().IsNegotiationActive());
}

}  // namespace
}  // namespace Share::Test
