// Asking a scripted peer to send its screen to this PC.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "RefusingPort.h"
#include "ShareManagerFixture.h"
#include "ShareTestPackets.h"
#include "Support/CaseName.h"

namespace Share::Test {
namespace {

using namespace std::chrono_literals;
using ShareScreen::ScreenCommandKind;
using State = ShareScreen::RemoteSenderStartState;

// The bitrate and its cap differ on purpose, so the first test can tell which of the two goes into
// the request.
ShareScreen::ShareScreenConfig RequestedConfig() {
    ShareScreen::ShareScreenConfig config;
    config.width = 1280;
    config.height = 720;
    config.fps = 30;
    config.bitrate = 8000000;
    config.bitrateCap = 20000000;
    return config;
}

// Builds the text that listener events are matched against: the state as its integer value, then
// the peer's endpoint. Renumbering the enum needs no change here, but a change to the listener's
// wording does.
std::string StateEvent(State state, const std::string& peerText) {
    return "remoteStart " + std::to_string(static_cast<int>(state)) + " " + peerText;
}

// The members are public because the end actions in the EndCase table are lambdas outside the
// class that drive the test through a reference.
class RemoteStartShareTest : public ShareManagerTest {
public:
    std::string PeerText() const { return "[::1]:" + std::to_string(peer.Port()); }

    // Starts the request and returns its id as the peer received it.
    std::uint32_t Start() {
        EXPECT_TRUE(manager->StartMirrorScreenFrom(peer.Endpoint(), 0, RequestedConfig()));
        // The peer numbers its connections in the order it accepts them: 0 is the Control
        // connection, 1 the Media connection opened later.
        control = peer.Accepted(0);
        EXPECT_TRUE(control);
        // ASSERT macros cannot be used in a function that returns a value, so a failure comes back
        // as id 0 and callers assert that the id is not 0.
        if (!control) return 0;
        const auto request = peer.WaitForCommand(control, ScreenCommandKind::RequestStartServer);
        EXPECT_TRUE(request);
        return request ? request->requestId : 0;
    }

    // Counts what has reached the peer so far on the Control connection. It does not wait, so a
    // caller expecting a stop request has to poll.
    std::size_t StopRequests() const {
        std::size_t count = 0;
        for (const ScreenPacket& packet : peer.Received(control)) {
            ShareScreen::ScreenCommand command;
            // The type is tested first, so other packets are not parsed as commands; the whole
            // condition adds 1 or 0.
            count += packet.type == kScrc && ShareScreen::ParseScreenCommand(packet.payload, command) &&
                     command.kind == ScreenCommandKind::RequestStopServer;
        }
        return count;
    }

    // Looks at the manager's own state without waiting, so the end of the session must have been
    // observed before this is called.
    void ExpectSessionForgotten() {
        EXPECT_FALSE(Control());
        EXPECT_FALSE(Media());
        EXPECT_EQ(ShareManagerTesting::SessionId(*manager), 0u);
        EXPECT_FALSE(manager->HasCursorUdpPeer());
    }

    // The id has to be the one Start returned, so that the answer belongs to the pending request.
    // A failed ASSERT leaves just this helper, not the test that called it.
    void Answer(ScreenCommandKind kind, std::uint32_t id) { ASSERT_TRUE(peer.SendCommand(control, kind, 0, id)); }
    void RunOutTheClock() {
        // The engine's monitor and the time-out thread.
        ASSERT_TRUE(clock->WaitForSleepers(2));
        // Advancing before both threads sleep could leave one to start its wait from the new time,
        // and the time-out would then not come.
        clock->Advance(45s);
    }
    void Stop() { manager->StopShareScreen(); }
    bool WaitForState(State state) { return listener->WaitFor(StateEvent(state, PeerText())); }

    // Empty until Start has run; Answer and StopRequests depend on it.
    TestSupport::ScriptedSharePeer::Connection control;
};

TEST_F(RemoteStartShareTest, ARequestOffersTheMediaConnectionAsksThePeerAndOpensTheMediaConnection) {
    const std::uint16_t udpPort = ShareManagerTesting::Network(*manager).UdpPort();
    const std::uint32_t id = Start();
    ASSERT_NE(id, 0u);
    const auto offer = peer.WaitForHandshake(control, MediaHandshakeType::Offer);
    ASSERT_TRUE(offer);
    const auto request = peer.WaitForCommand(control, ScreenCommandKind::RequestStartServer);
    ASSERT_TRUE(request);
    // The low 16 bits are the flags and the high 16 the local cursor UDP port: port 50000 (0xC350)
    // gives 0xC350017A. The cast keeps the shift unsigned for ports from 0x8000 up.
    EXPECT_EQ(request->flags, 0x17Au | (std::uint32_t{udpPort} << 16));
    EXPECT_EQ(request->width, 1280u);
    // The request carries the cap of 20000000, not the bitrate of 8000000; the log line checked
    // below shows both.
    EXPECT_EQ(request->bitrate, 20000000u);
    // The Offer comes first, so the peer knows the session before it is asked to send.
    const auto received = peer.Received(control);
    ASSERT_GE(received.size(), 2u);
    EXPECT_NE(received[0].type, kScrc);

    const auto media = peer.Accepted(1);
    ASSERT_TRUE(media);
    const auto open = peer.WaitForHandshake(media, MediaHandshakeType::Open);
    ASSERT_TRUE(open);
    // The shared session id is what ties the second connection to the Offer made on the first.
    EXPECT_EQ(open->sessionId, offer->sessionId);

    EXPECT_TRUE(WaitForState(State::Pending));
    EXPECT_TRUE(manager->IsRemoteSenderStartPending());
    // The cursor's UDP endpoint takes the address and port number of the peer's TCP endpoint.
    EXPECT_EQ(EndpointText(ShareManagerTesting::CursorUdpEndpoint(*manager)), PeerText());
    EXPECT_EQ(log.Count("StartMirrorScreenFrom endpoint=" + PeerText() + " tcpPort=" + std::to_string(peer.Port()) +
                        " localCursorUdpPort=" + std::to_string(udpPort) +
                        " requestResolution=1280x720 fps=30 bitrate=8000000 bitrateCap=20000000"),
              1u);
    EXPECT_EQ(log.Count("StartMirrorScreenFrom request sent endpoint=" + PeerText()), 1u);
}

// One way for a pending request to end: the action that ends it, the state the listener must then
// report, and the exact number of stop requests the peer must have received.
struct EndCase {
    const char* name;
    State ended;
    std::function<void(RemoteStartShareTest&, std::uint32_t id)> end;
    std::size_t stopRequests;
};

class RemoteStartEndTest : public RemoteStartShareTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(RemoteStartEndTest, EveryEndForgetsTheControlConnectionAndResetsTheMediaState) {
    const EndCase& c = GetParam();
    const std::uint32_t id = Start();
    ASSERT_NE(id, 0u);
    // Waiting for the Media connection and for Pending makes each case end a start that is fully
    // set up, so there is media state to reset.
    ASSERT_TRUE(peer.Accepted(1));
    ASSERT_TRUE(WaitForState(State::Pending));
    c.end(*this, id);
    ASSERT_TRUE(WaitForState(c.ended)) << ::testing::PrintToString(listener->Events());
    // The checks that follow do not wait, so both the event and the log line are awaited first.
    ASSERT_TRUE(log.WaitFor("mirror start state=" + std::string(ShareScreen::RemoteSenderStartStateName(c.ended))));
    ExpectSessionForgotten();
    EXPECT_FALSE(manager->IsRemoteSenderStartPending());
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Stop requests cross the loopback on their own time. The loop leaves once the expected number
    // is there, or after 10 s of real time; the comparison below also catches a surplus that has
    // arrived.
    while (StopRequests() < c.stopRequests && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(StopRequests(), c.stopRequests);
    EXPECT_TRUE(control && !peer.IsClosed(control));  // forgotten, not closed
}

INSTANTIATE_TEST_SUITE_P(Ends, RemoteStartEndTest,
                         ::testing::Values(EndCase{"Rejected", State::Rejected,
                                                   [](RemoteStartShareTest& test, std::uint32_t id) {
                                                       test.Answer(ScreenCommandKind::RequestStartRejected, id);
                                                   },
                                                   0},
                                           EndCase{"StartFailed", State::StartFailed,
                                                   [](RemoteStartShareTest& test, std::uint32_t id) {
                                                       test.Answer(ScreenCommandKind::RequestStartFailed, id);
                                                   },
                                                   0},
                                           EndCase{"TimedOutAfterAnAcceptWithoutAStream", State::TimedOut,
                                                   [](RemoteStartShareTest& test, std::uint32_t id) {
                                                       // Accepted without the negotiation, so only the time-out ends
                                                       // it.
                                                       test.Answer(ScreenCommandKind::RequestStartAccepted, id);
                                                       // Without this wait the clock could run out before
                                                       // the answer is handled, and the case would time out
                                                       // from Pending instead of Accepted.
                                                       ASSERT_TRUE(test.WaitForState(State::Accepted));
                                                       test.RunOutTheClock();
                                                   },
                                                   1},
                                           // Once because a request is in progress, once from its cancellation.
                                           EndCase{"IdleAfterAStopWhilePending", State::Idle,
                                                   [](RemoteStartShareTest& test, std::uint32_t) { test.Stop(); }, 2}),
                         TestSupport::ByName());

TEST_F(RemoteStartShareTest, AStartThatCannotReachThePeerLogsWhyAndHoldsNothing) {
    RefusingPort refusing;
    ASSERT_NE(refusing.Port(), 0);
    Network::NetworkEndpoint nowhere = peer.Endpoint();
    // Only the port changes, so the connect goes to the same loopback address and is refused
    // there.
    nowhere.port = refusing.Port();
    EXPECT_FALSE(manager->StartMirrorScreenFrom(nowhere, 0, RequestedConfig()));
    EXPECT_EQ(
        log.Count("StartMirrorScreenFrom failed: TCP connect failed endpoint=[::1]:" + std::to_string(refusing.Port())),
        1u);
    ExpectSessionForgotten();

    // With the network down there is no local UDP port to put into a request, so this start fails
    // before it connects, even though the peer is listening.
    manager->UninitializeNetwork();
    EXPECT_FALSE(manager->StartMirrorScreenFrom(peer.Endpoint(), 0, RequestedConfig()));
    EXPECT_EQ(log.Count("StartMirrorScreenFrom failed: local cursor UDP port is unavailable"), 1u);
    // Index 0 would be the peer's first connection in this test, so its absence covers both
    // attempts.
    EXPECT_FALSE(peer.Accepted(0, 300ms));
    EXPECT_EQ(listener->Count("remoteStart"), 0u);
}

// A second request while the first is pending is refused by the engine: the new Control
// connection and its media state are undone, and the first request keeps its timer.
TEST_F(RemoteStartShareTest, ARequestThatIsNotSentUndoesTheControlConnectionAndTheMediaState) {
    // This start takes the peer's connections 0 and 1, which makes the second attempt's Control
    // connection number 2.
    ASSERT_NE(Start(), 0u);
    ASSERT_TRUE(peer.Accepted(1));
    EXPECT_FALSE(manager->StartMirrorScreenFrom(peer.Endpoint(), 0, RequestedConfig()));
    EXPECT_EQ(log.Count("StartMirrorScreenFrom failed: remote sender request was not sent"), 1u);
    const auto second = peer.Accepted(2);
    ASSERT_TRUE(second);
    // The Offer goes out before the engine refuses the request, so the peer still sees it.
    EXPECT_TRUE(peer.WaitForHandshake(second, MediaHandshakeType::Offer));
    ExpectSessionForgotten();
    // The manager holds no session at this point, yet the first request is still pending in the
    // engine.
    EXPECT_TRUE(manager->IsRemoteSenderStartPending());
}

}  // namespace
}  // namespace Share::Test
