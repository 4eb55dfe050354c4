// How a share session ends: heartbeat failures and closed connections.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <utility>

#include "ShareManagerFixture.h"
#include "ShareScreen/Engine/ShareScreenManagerTesting.h"
#include "ShareTestPackets.h"
#include "Support/CaseName.h"
#include "Support/WaitUntil.h"

namespace Share::Test {
namespace {

using namespace std::chrono_literals;
using Handshake = MediaHandshakeType;
using ShareScreen::ScreenCommandKind;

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

// The window's next stop waits until released, as a slow teardown would; later ones do not.
class HeldWindowStop {
public:
    explicit HeldWindowStop(TestSupport::HeadlessRenderWindow& window) {
        window.stopping = [state = state_] {
            if (state->calls.fetch_add(1) > 0) return;
            state->entered.set_value();
            state->released.get_future().wait();
        };
    }
    ~HeldWindowStop() { Release(); }
    HeldWindowStop(const HeldWindowStop&) = delete;
    HeldWindowStop& operator=(const HeldWindowStop&) = delete;

    bool WaitEntered() { return entered_.wait_for(10s) == std::future_status::ready; }
    void Release() {
        if (!std::exchange(releasedOnce_, true)) state_->released.set_value();
    }

private:
    struct State {
        std::atomic<int> calls{0};
        std::promise<void> entered;
        std::promise<void> released;
    };
    // Shared with the hook, which the engine calls again at its end.
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::future<void> entered_ = state_->entered.get_future();
    bool releasedOnce_ = false;
};

enum class NextOrder { OfferThenOpen, OpenThenOffer };

struct NextShareCase {
    const char* name;
    NextOrder order;
};

void PrintTo(const NextShareCase& c, std::ostream* out) {
    *out << c.name;
}

class NextShareTest : public SessionEndTest, public ::testing::WithParamInterface<NextShareCase> {};

// The peer ends its share and at once offers the next one, while this PC's receiver still takes
// its window down: the report that the first share stopped, which comes once the next one's Offer
// and Open have arrived, leaves the next one's Media connection alone; the first one's is closed.
TEST_P(NextShareTest, TheEndOfAShareReportedAfterTheNextOneBeganLeavesTheNextOnesMedia) {
    OpenReceivedSession();
    ASSERT_TRUE(peer.SendCommand(control, ScreenCommandKind::StartClient, 0x10A, 0, 1920, 1080));
    ASSERT_TRUE(listener->WaitFor("running"));
    ASSERT_TRUE(components->window);
    HeldWindowStop held(*components->window);
    ASSERT_TRUE(peer.SendCommand(control, ScreenCommandKind::StopClient, 0, 0));
    ASSERT_TRUE(held.WaitEntered());
    ASSERT_FALSE(Engine().IsReceiving());

    auto nextControl = Connect();
    auto nextMedia = Connect();
    const bool openFirst = GetParam().order == NextOrder::OpenThenOffer;
    const HandshakeOutcomes outcomes(*manager);
    if (openFirst) {
        ASSERT_TRUE(peer.SendHandshake(nextMedia, Handshake::Open, 52));
        ASSERT_EQ(outcomes.WaitFor(Handshake::Open, 52), HandshakeOutcome::OpenWaits);
    } else {
        ASSERT_TRUE(peer.SendHandshake(nextControl, Handshake::Offer, 52));
        ASSERT_TRUE(peer.SendHandshake(nextMedia, Handshake::Open, 52));
        ASSERT_TRUE(peer.WaitForHandshake(nextMedia, Handshake::Ready));
    }
    held.Release();
    ASSERT_TRUE(listener->WaitFor("stopped"));
    if (openFirst) {
        ASSERT_TRUE(peer.SendHandshake(nextControl, Handshake::Offer, 52));
        ASSERT_TRUE(peer.WaitForHandshake(nextMedia, Handshake::Ready));
    }

    // The next share's media goes over its own Media connection.
    ASSERT_TRUE(Media());
    EXPECT_TRUE(ShareManagerTesting::SendMediaPacket(*manager, kScrf, {1, 2, 3}));
    EXPECT_TRUE(peer.WaitFor(nextMedia, [](const ScreenPacket& packet) { return packet.type == kScrf; }));
    // Told once the Ready is sent, which the peer may see first.
    EXPECT_TRUE(TestSupport::WaitUntil(
        [&] { return ShareScreen::ShareScreenManagerTesting::ImplOf(Engine()).mediaConnectionReady.load(); }));
    EXPECT_TRUE(peer.WaitClosed(media)) << "the ended share's Media connection stays open";
    EXPECT_FALSE(peer.IsClosed(nextMedia));
}

INSTANTIATE_TEST_SUITE_P(Orders, NextShareTest,
                         ::testing::Values(NextShareCase{"OfferThenOpen", NextOrder::OfferThenOpen},
                                           NextShareCase{"OpenThenOffer", NextOrder::OpenThenOffer}),
                         TestSupport::ByName());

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
